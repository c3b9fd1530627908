// The firmware panel end to end, headless: a server of the test's own on
// 127.0.0.1 and the simulated USB microphone. The boxes from the version list
// and the bus, the downloads and their failures, the confirmation, the
// progress window following the worker, and the flash afterwards.
#include "firmware/firmwarecomponent.h"
#include "simhttp.h"
#include "app/stall_fixture.h"
#include "widget_fixture.h"

#include "sim/simusb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace firmwarepanel_tests
{

using tervik::sim::HttpServer;
using tervik::sim::SimUsbBus;
using tervik::sim::SimUsbDevice;
using tervik::sim::SimUsbFault;
using tervik::sim::SimUsbTransport;
using tervik::test::onUi;
using tervik::test::settle;
namespace flashmap = tervik::flashmap;
using Bytes = std::vector<std::uint8_t>;

namespace
{
// Runs at static initialization and clears every proxy variable of the environment, so that no
// proxy configured on the machine lies between the panel and the server on 127.0.0.1.
const bool noProxy = []
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    return true;
}();

// Gives n bytes that differ by position and seed: byte i is (29i + 11·seed + i/128) mod 256, so
// for seed 1 byte 0 is 11 and byte 1 is 40, and from byte 128 on each byte gains one more. Two
// seeds give different images, which lets a test tell a new download from an old one.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 29 + seed * 11 + (i >> 7)) & 0xFF);
    return s;
}

// Turns an answer body into the byte vector that the simulated flash is compared with.
Bytes bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// What the server answers; the test changes it between requests.
struct Site
{
    // The body the version box is built from; BoxesFromTheBusAndTheVersionList expects its order
    // kept, with 258 first and selected by default.
    std::string versions = R"([{"version": 258}, {"version": 257}])";
    // The four-byte tag in front is taken off: the panel keeps, and the microphone receives, only
    // the 0x2003 bytes after it. An answer without the tag, or with nothing after it, is refused.
    std::string image = "FRMW" + pattern(0x2003, 1);
    // The first two bytes are the calibration marker; a block without them, or of one byte, is
    // refused.
    std::string calibration = "\xF1\xC0" + pattern(0x300, 2);
};

class FirmwarePanel : public ::testing::Test
{
protected:
    Site site;
    // The route depends on the path and on listversions: the firmware script with listversions
    // present and empty answers the list, the same script without it the image, the userdata
    // script the calibration, anything else 404. Site is read at each request, so a test can
    // change the answers between clicks.
    HttpServer http{[this](const HttpServer::Request& r)
                    {
                        HttpServer::Response response;
                        if (r.path == "/tervik/firmware_download2.php" && r.param("listversions") == "")
                            response.body = site.versions;
                        else if (r.path == "/tervik/firmware_download2.php")
                            response.body = site.image;
                        else if (r.path == "/tervik/userdata_download.php")
                            response.body = site.calibration;
                        else
                            response.status = 404;
                        return response;
                    }};
    // Shared with every manager that host.scan makes, so the microphones added to or removed from
    // it are what the panel finds when it is made.
    std::shared_ptr<SimUsbBus> bus = std::make_shared<SimUsbBus>();
    std::shared_ptr<SimUsbDevice> mic;
    std::unique_ptr<FirmwareComponent> panel;
    juce::StringArray messages;
    // The answer callbacks host.confirm received, in order; a test calls one on the message thread
    // with 0 for Cancel or 1 to go on.
    std::vector<std::function<void(int)>> confirmations;
    // Counts host.close calls, which the progress window's OK leads to.
    int closes = 0;
    // The device record as it was before the test; every update, failed or not, must leave it byte
    // for byte the same.
    Bytes recordBefore;
    // A snapshot taken on the message thread, written off it (a file write
    // would stall it on a busy disk).
    juce::Image picture;

    void SetUp() override
    {
        // Added before the panel is made, so the panel's scan finds this microphone first.
        mic = bus->addMicrophone("00A1B2");
        recordBefore = mic->flash(flashmap::record, flashmap::recordLength);
    }

    void make()
    {
        // Most tests need the version list in place before they click Update, hence the wait.
        makeWithoutWaiting();
        waitForDownload();
    }

    void makeWithoutWaiting()
    {
        // Built on the message thread; the Host routes messages, confirmations and close requests
        // into this fixture's members instead of dialogs.
        onUi(
            [this]
            {
                FirmwareComponent::Host host;
                host.server = FirmwareServer(http.base());
                host.message = [this](const juce::String& text) { messages.add(text); };
                host.confirm = [this](const juce::String& text, std::function<void(int)> answer)
                {
                    EXPECT_EQ(text,
                              "Firmware will be updated. Please do not disconnect or use the Velmora until "
                              "the process is done.");
                    confirmations.push_back(std::move(answer));
                };
                // Each scan makes a new manager over the shared bus, so the devices it reports are
                // those on the bus at that moment.
                host.scan = [this] {
                    return std::make_unique<tervik::TervikFlashDeviceManager>(
                        std::make_unique<SimUsbTransport>(bus));
                };
                host.close = [this] { ++closes; };
                // Keeps the progress window off the desktop, so the tests run headless.
                host.windowsOnDesktop = false;
                panel = std::make_unique<FirmwareComponent>(std::move(host));
            });
        settle(); // the device box's change message
    }

    // Waits (in real time, without a verdict on speed) until the panel's
    // download has ended and the panel has taken its outcome.
    void waitForDownload()
    {
        // Polls every 10 ms for up to 3000 rounds, about 30 s; it returns as soon as there is no
        // panel or the panel is not downloading.
        for (int i = 0; i < 3000; ++i)
        {
            if (!onUi([this] { return panel != nullptr && panel->isDownloading(); })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the download did not end";
    }

    void TearDown() override
    {
        // The panel goes on the message thread before the bus is asked, so any handle it opened is
        // closed by the time handles are counted.
        onUi([this] { panel.reset(); });
        EXPECT_EQ(bus->openHandles(), 0);
        EXPECT_EQ(bus->violations(), 0);
    }

    // Counts the requests to path that carry no listversions parameter (param answers "<absent>"
    // for them), so requests for the version list are left out and only image or calibration
    // downloads count.
    int requestsTo(const std::string& path)
    {
        int n = 0;
        for (const auto& r : http.requests())
            n += r.path == path && r.param("listversions") == "<absent>";
        return n;
    }

    // Waits (in real time, without a verdict on speed) until the progress
    // window shows its outcome.
    void waitForOutcome()
    {
        // Polls up to 6000 rounds of 10 ms, about 60 s; the OK button shows only once the update
        // has an outcome.
        for (int i = 0; i < 6000; ++i)
        {
            if (onUi([this] { return panel->pgmWindow->okButton.isVisible(); })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the update did not end";
    }
};
} // namespace

TEST_F(FirmwarePanel, BoxesFromTheBusAndTheVersionList)
{
    // A second microphone, added before make, must appear second in the device box, after the one
    // from SetUp.
    bus->addMicrophone("01C0FFEE");
    make();
    onUi(
        [this]
        {
            ASSERT_EQ(panel->deviceBox.getNumItems(), 2);
            EXPECT_EQ(panel->deviceBox.getItemText(0), "Velmora 00A1B2");
            EXPECT_EQ(panel->deviceBox.getItemText(1), "Tervik 01C0FFEE");
            EXPECT_EQ(panel->deviceBox.getSelectedId(), 1);
            EXPECT_EQ(panel->currentVersion.getText(), "1.133");
            ASSERT_EQ(panel->versionBox.getNumItems(), 2);
            EXPECT_EQ(panel->versionBox.getItemText(0), "1.2");
            EXPECT_EQ(panel->versionBox.getItemId(0), 258);
            EXPECT_EQ(panel->versionBox.getItemText(1), "1.1");
            EXPECT_EQ(panel->versionBox.getItemId(1), 257);
            EXPECT_EQ(panel->versionBox.getText(), "1.2");
            EXPECT_TRUE(panel->updateButton.isEnabled());
            EXPECT_TRUE(messages.isEmpty());
            EXPECT_EQ(panel->getWidth(), 600);
            EXPECT_EQ(panel->getHeight(), 400);
            // Rows at h/2 - 104, 52 apart; buttons at the bottom right.
            EXPECT_EQ(panel->microphoneLabel.getBounds(), juce::Rectangle<int>(26, 96, 200, 26));
            EXPECT_EQ(panel->deviceBox.getBounds(), juce::Rectangle<int>(226, 96, 200, 26));
            EXPECT_EQ(panel->currentFirmwareLabel.getBounds(), juce::Rectangle<int>(26, 148, 200, 26));
            EXPECT_EQ(panel->versionBox.getBounds(), juce::Rectangle<int>(226, 200, 200, 26));
            EXPECT_EQ(panel->updateButton.getBounds(), juce::Rectangle<int>(476, 348, 98, 26));
            EXPECT_EQ(panel->cancelButton.getBounds(), juce::Rectangle<int>(352, 348, 98, 26));
            // The selection's change message is delivered by settle, before the label is read
            // again.
            panel->deviceBox.setSelectedId(2);
        });
    settle();
    onUi([this] { EXPECT_EQ(panel->currentVersion.getText(), "1.133"); });
}

TEST_F(FirmwarePanel, VersionListThatIsNotAList)
{
    // Markup, a JSON object and an empty body all get the same refusal, since only a JSON array is
    // taken as a list.
    const char* lists[] = {"<html>Service unavailable</html>", R"({"version": 258})", ""};
    for (const char* list : lists)
    {
        SCOPED_TRACE(list);
        site.versions = list;
        messages.clear();
        make();
        onUi(
            [this]
            {
                EXPECT_EQ(panel->versionBox.getNumItems(), 0);
                EXPECT_FALSE(panel->updateButton.isEnabled());
                // The reason reaches the user in the box, not only the terminal.
                const juce::String text = "Unable to download firmware: the version list is not a JSON array";
                EXPECT_EQ(messages, juce::StringArray({text}));
                EXPECT_EQ(panel->statusLabel.getText(), text);
                // Reset here so that the next round's make builds a fresh panel that downloads the
                // list again.
                panel.reset();
            });
    }
}

TEST_F(FirmwarePanel, NoMicrophoneLeavesUpdateDisabled)
{
    bus->removeAll();
    make();
    onUi(
        [this]
        {
            EXPECT_EQ(panel->deviceBox.getNumItems(), 0);
            // The version list is downloaded even with no microphone; only Update stays off.
            EXPECT_EQ(panel->versionBox.getNumItems(), 2);
            EXPECT_FALSE(panel->updateButton.isEnabled());
            panel->update(); // does nothing
        });
    // No image request went out, so update() with no device did not start a download.
    EXPECT_EQ(requestsTo("/tervik/firmware_download2.php"), 0);
}

TEST_F(FirmwarePanel, DownloadsThatAreRefused)
{
    struct Case
    {
        const char* what;
        std::string image;
        std::string calibration;
        const char* message;
        const char* reason; // shown after the message in the box and the status line
    };
    // Worked limit: the image may be 1 to 434176 bytes, and the answer also holds the four-byte
    // tag, so the largest answer is 434180 bytes; maxImage + 1 bytes after the tag are one past
    // it.
    const Case cases[] = {
        {"3-byte image", "FRM", site.calibration, "Unable to download firmware", "the answer is not a firmware image"},
        {"untagged image", "XXXX" + pattern(100, 3), site.calibration, "Unable to download firmware",
         "the answer is not a firmware image"},
        {"empty image", "FRMW", site.calibration, "Unable to download firmware",
         "the image is 0 bytes long; it must be 1 to 434176"},
        {"image beyond the staging area", "FRMW" + pattern(firmwarelimits::maxImage + 1, 4), site.calibration,
         "Unable to download firmware", "the answer is longer than 434180 bytes"},
        {"no calibration marker", site.image, pattern(64, 5), "Unable to download calibration",
         "the answer is not a calibration block"},
        {"one byte of calibration", site.image, "\xF1", "Unable to download calibration",
         "the answer is not a calibration block"},
    };
    // One panel serves all cases; each click downloads again from the site as the case has set it.
    // With logging on, the empty log at the end shows no refused download sent anything to the
    // microphone.
    make();
    mic->setLogging(true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        site.image = c.image;
        site.calibration = c.calibration;
        messages.clear();
        onUi([this] { panel->updateButton.triggerClick(); });
        waitForDownload();
        EXPECT_EQ(messages, juce::StringArray({juce::String(c.message) + ": " + c.reason}));
        EXPECT_TRUE(confirmations.empty());
        onUi(
            [this, &c]
            {
                EXPECT_TRUE(panel->firmwareData.isEmpty());
                EXPECT_TRUE(panel->calibrationData.isEmpty());
                EXPECT_EQ(panel->statusLabel.getText(), juce::String(c.message) + ": " + c.reason);
                // Taken on the message thread; keep writes it after the lambda, off that thread.
                picture = tervik::test::snapshot(*panel);
                EXPECT_FALSE(panel->downloadBar.isVisible());
                // Update can be tried again.
                EXPECT_TRUE(panel->updateButton.isEnabled());
            });
        tervik::test::keep(picture, "firmware-refused.png");
    }
    // Nothing reached the microphone.
    EXPECT_TRUE(mic->log().empty());
}

TEST_F(FirmwarePanel, UpdateCancelledThenUpdatedAgainDownloadsAnew)
{
    make();
    onUi([this] { panel->updateButton.triggerClick(); });
    waitForDownload();
    ASSERT_EQ(confirmations.size(), 1u);
    // Request 0 is the version list; the image request asks for 258, selected by default, and the
    // calibration request names this microphone's serial number and the uid the manager read from
    // it.
    const auto seen = http.requests();
    EXPECT_EQ(seen[1].target, "/tervik/firmware_download2.php?version=258");
    EXPECT_EQ(seen[2].path, "/tervik/userdata_download.php");
    EXPECT_EQ(seen[2].param("serialno"), "00A1B2");
    EXPECT_EQ(seen[2].param("uid"), onUi([this] { return panel->manager->devices[0].uid; }));
    // Cancel leaves no progress window.
    onUi([this] { confirmations[0](0); }); // Cancel
    EXPECT_EQ(onUi([this] { return panel->pgmWindow == nullptr; }), true);

    // A different image shows that the second click downloads again rather than reusing the first
    // data.
    site.image = "FRMW" + pattern(0x1001, 6);
    onUi([this] { panel->updateButton.triggerClick(); });
    waitForDownload();
    ASSERT_EQ(confirmations.size(), 2u);
    // requestsTo leaves out the version list, so these are one image and one calibration request
    // per click.
    EXPECT_EQ(requestsTo("/tervik/firmware_download2.php"), 2);
    EXPECT_EQ(requestsTo("/tervik/userdata_download.php"), 2);
    onUi(
        [this]
        {
            EXPECT_EQ(panel->firmwareData.getSize(), 0x1001u);
            EXPECT_EQ(panel->calibrationData.getSize(), site.calibration.size());
            EXPECT_EQ(panel->firmwareData, juce::MemoryBlock(site.image.data() + 4, site.image.size() - 4));
        });
    // Neither confirmation was answered with 1, so nothing was flashed.
    EXPECT_EQ(mic->flashWordsWritten(), 0);
}

TEST_F(FirmwarePanel, UpdateProgramsTheMicrophone)
{
    make();
    // Selecting 257 makes the image request ask for that version, as request 1 shows.
    onUi([this] { panel->versionBox.setSelectedId(257); });
    onUi([this] { panel->updateButton.triggerClick(); });
    waitForDownload();
    EXPECT_EQ(http.requests()[1].target, "/tervik/firmware_download2.php?version=257");
    ASSERT_EQ(confirmations.size(), 1u);
    // The microphone stalls, so the worker is surely still running when the
    // second update is tried, however slow the machine.
    mic->stall();
    onUi(
        [this]
        {
            // Answering 1 starts the worker and opens the progress window at once, while the
            // stalled microphone holds the worker.
            confirmations[0](1);
            ASSERT_NE(panel->pgmWindow, nullptr);
            auto& w = *panel->pgmWindow;
            EXPECT_EQ(w.getName(), "Program");
            EXPECT_EQ(w.getContentComponent()->getWidth(), 400);
            EXPECT_EQ(w.getContentComponent()->getHeight(), 200);
            EXPECT_EQ(w.progressBar.getBounds(), juce::Rectangle<int>(20, 70, 360, 20));
            EXPECT_TRUE(w.progressBar.isVisible());
            EXPECT_FALSE(w.statusLabel.isVisible());
            EXPECT_FALSE(w.okButton.isVisible());
            EXPECT_EQ(w.okButton.getBounds(), juce::Rectangle<int>(150, 130, 100, 25));
            EXPECT_EQ(w.getCloseButton(), nullptr);
            EXPECT_EQ(w.getMinimiseButton(), nullptr);
            EXPECT_EQ(w.getMaximiseButton(), nullptr);
            // It cannot be dragged smaller than its content (the framework's
            // default minimum is 128 x 128).
            const auto* limits = w.getConstrainer();
            ASSERT_NE(limits, nullptr);
            const auto border = w.getContentComponentBorder();
            EXPECT_GE(limits->getMinimumWidth(), 400 + border.getLeftAndRight());
            EXPECT_GE(limits->getMinimumHeight(), 200 + border.getTopAndBottom());
            // While the worker runs a second update cannot start.
            EXPECT_TRUE(panel->isUpdating());
            // Refused while the worker runs; the single image request counted at the end shows it
            // started no new download.
            panel->update();
        });
    mic->resume();
    waitForOutcome();
    onUi(
        [this]
        {
            auto& w = *panel->pgmWindow;
            EXPECT_FALSE(panel->isUpdating());
            EXPECT_TRUE(w.programmer->success);
            EXPECT_EQ(w.statusLabel.getText(),
                      "Update complete.\nPlease disconnect the Velmora and close this app.");
            EXPECT_TRUE(w.statusLabel.isVisible());
            EXPECT_FALSE(w.progressBar.isVisible());
            EXPECT_DOUBLE_EQ(w.shownProgress, 1.0);
            picture = tervik::test::snapshot(w);
            w.okButton.triggerClick();
        });
    tervik::test::keep(picture, "program-done.png");
    // closes is read only after settle has let pending messages run.
    settle();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(requestsTo("/tervik/firmware_download2.php"), 1);
    // The flash holds the image without its four-byte tag, the calibration whole, and the record
    // as before.
    EXPECT_EQ(mic->flash(flashmap::firmware, site.image.size() - 4), bytes(site.image.substr(4)));
    EXPECT_EQ(mic->flash(flashmap::calibration, site.calibration.size()), bytes(site.calibration));
    EXPECT_EQ(mic->flash(flashmap::record, flashmap::recordLength), recordBefore);
}

TEST_F(FirmwarePanel, FailedProgrammingShowsUpdateFailed)
{
    make();
    SimUsbFault fault;
    fault.kind = SimUsbFault::Kind::Error;
    fault.after = 5000;
    // The simulator's Error fault makes the run end failed, which the window must report with the
    // worker's own reason.
    mic->addFault(fault);
    onUi([this] { panel->updateButton.triggerClick(); });
    waitForDownload();
    ASSERT_EQ(confirmations.size(), 1u);
    onUi([this] { confirmations[0](1); });
    waitForOutcome();
    onUi(
        [this]
        {
            auto& w = *panel->pgmWindow;
            EXPECT_FALSE(w.programmer->success);
            // The worker's reason follows.
            EXPECT_EQ(w.statusLabel.getText(), "Update failed. " + juce::String(w.programmer->failure()));
            EXPECT_FALSE(w.programmer->failure().empty());
            EXPECT_TRUE(w.okButton.isVisible());
            picture = tervik::test::snapshot(w);
        });
    tervik::test::keep(picture, "program-failed.png");
    // Even a failed run leaves the device record as it was.
    EXPECT_EQ(mic->flash(flashmap::record, flashmap::recordLength), recordBefore);
}

TEST_F(FirmwarePanel, ConfirmationAnsweredAfterThePanelHasGone)
{
    make();
    onUi([this] { panel->updateButton.triggerClick(); });
    waitForDownload();
    ASSERT_EQ(confirmations.size(), 1u);
    // The panel goes while its confirmation callback is still held here; calling it afterwards
    // must start nothing, and no word reaches the flash.
    onUi([this] { panel.reset(); });
    onUi([this] { confirmations[0](1); }); // nothing to start
    EXPECT_EQ(mic->flashWordsWritten(), 0);
}

// A server that trickles one byte a second: the message thread never waits for
// it. The panel shows the running request and its advance; Cancel stops the
// version list's download and leaves the window open; closing the window during
// the image's download ends it. The message thread's longest stall over all of
// it is measured by the test program's watchdog (its own time: a busy machine's
// waits for a CPU do not count) and must stay under 100 ms.
TEST_F(FirmwarePanel, TricklingServerNeverHoldsTheMessageThread)
{
    auto& watch = *tervik::test::StallWatchEnvironment::watch;
    const auto pingsBefore = watch.pings();
    watch.resetLongest();
    // Chooses which answers the handler trickles: the version list while false, the image and the
    // calibration while true.
    std::atomic<bool> trickleImage{false};
    http.setHandler(
        [this, &trickleImage](const HttpServer::Request& r)
        {
            HttpServer::Response response;
            const bool list = r.param("listversions") == "";
            response.body = list ? site.versions : r.path == "/tervik/firmware_download2.php" ? site.image
                                                                                               : site.calibration;
            // Worked: in the first half trickleImage is false, so only the list (list true) is
            // sent at one byte a second; in the second half it is true, so the list comes at once
            // and the image and calibration trickle.
            if (list != trickleImage.load()) response.bytesPerSecond = 1;
            return response;
        });

    // Without waiting, since the trickled list would take many seconds.
    makeWithoutWaiting();
    // The list (38 bytes at one a second) is still on its way once the bar has
    // shown its first byte.
    for (int i = 0; i < 3000 && onUi([this] { return panel->shownDownload; }) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Half a second more, with the list still far from its end, before the panel is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    onUi(
        [this]
        {
            EXPECT_TRUE(panel->isDownloading());
            EXPECT_EQ(panel->statusLabel.getText(), "Downloading the version list...");
            EXPECT_TRUE(panel->downloadBar.isVisible());
            EXPECT_FALSE(panel->updateButton.isEnabled());
            // The answer's length is announced, so the bar shows a fraction.
            EXPECT_GT(panel->shownDownload, 0.0);
            EXPECT_LT(panel->shownDownload, 1.0);
            picture = tervik::test::snapshot(*panel);
            // Cancel during the list's download; the window stays open, so closes stays 0 and no
            // message is raised.
            panel->cancelButton.triggerClick();
        });
    tervik::test::keep(picture, "firmware-downloading.png");
    waitForDownload();
    onUi(
        [this]
        {
            EXPECT_EQ(panel->statusLabel.getText(), "Download cancelled.");
            EXPECT_FALSE(panel->downloadBar.isVisible());
            // The cancelled list leaves the version box empty.
            EXPECT_EQ(panel->versionBox.getNumItems(), 0);
        });
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(messages.isEmpty());

    // Again with a list at once and the image trickled; the panel goes while it loads.
    onUi([this] { panel.reset(); });
    trickleImage = true;
    make();
    onUi([this] { panel->updateButton.triggerClick(); });
    // Waits up to about 30 s for the image request to arrive, then a second so that the image is
    // partly on its way.
    for (int i = 0; i < 3000 && requestsTo("/tervik/firmware_download2.php") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    onUi(
        [this]
        {
            EXPECT_TRUE(panel->isDownloading());
            EXPECT_EQ(panel->statusLabel.getText(), "Downloading the firmware...");
            // Destroying the panel mid-download must end the download without any confirmation
            // being asked.
            panel.reset();
        });
    EXPECT_TRUE(confirmations.empty());

    const auto pings = watch.pings() - pingsBefore;
    // Too few pings mean the watchdog's thread hardly ran, so the longest stall it reports would
    // say nothing and the check is skipped.
    if (pings < 20) GTEST_SKIP() << "the watchdog's thread ran only " << pings << " pings";
    std::printf("message thread's longest stall: %.1f ms of its own time (%.1f ms wall), over %llu pings\n",
                watch.longestOwnMs(), watch.longestWallMs(), static_cast<unsigned long long>(pings));
    EXPECT_LT(watch.longestOwnMs(), 100.0);
}
} // namespace firmwarepanel_tests
