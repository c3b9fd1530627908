// Discovery in a process of its own: the first call scans, later calls never do.
#include "device/sounddev_list_juce.h"

#include "sim/simaudio.h"
#include "sim/simusb.h"

#include "message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace
{
std::vector<std::string> serials(const std::list<std::shared_ptr<tervik::SoundDev>>& list)
{
    std::vector<std::string> out;
    for (const auto& dev : list)
        out.push_back(dev->serialNumber());
    return out;
}
} // namespace

TEST(Discovery, FirstScanInDeviceOrderThenSortedAndNeverAgain)
{
    tervik::test::MessageThread messages;
    std::atomic<int> notices{0};
    tervik::setNoticeHandler([&](const tervik::UserNotice&) { ++notices; });
    setenv("TERVIK_SIMULATOR",
           "mic=2F,1A,0123456789ABCDEF0123;device=Line In;device=velmora 2f;device=Velmora 2F;"
           "pace=manual;temp=23.5",
           1);
    tervik::sim::installSimulator();

    const auto first = tervik::getDeviceList();
    // The device order of the scan; the same serial number listed twice gives the
    // same capture object twice; "velmora 2f" is another key than "Velmora 2F".
    EXPECT_EQ(serials(first), (std::vector<std::string>{"2F", "1A", "0123456789ABCDEF", "2f", "2F"}));
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first.front(), first.back());

    // A later change of the devices is not seen: the list is made once per process.
    setenv("TERVIK_SIMULATOR", "mic=3C;pace=manual", 1);
    for (int call = 0; call < 2; ++call)
    {
        const auto later = tervik::getDeviceList();
        // Ascending byte order of the full serial numbers (the 20-digit one first).
        EXPECT_EQ(serials(later), (std::vector<std::string>{"0123456789ABCDEF", "1A", "2F", "2f"}));
        for (const auto& dev : later)
            EXPECT_NE(std::find(first.begin(), first.end(), dev), first.end());
    }
    ASSERT_TRUE(messages.drain());
    EXPECT_EQ(notices.load(), 0); // microphones were found: no USB scan, no notice
    EXPECT_EQ(tervik::sim::SimUsbBus::shared()->violations(), 0);

    // The capture object runs on its simulated device.
    const auto dev = *std::next(tervik::getDeviceList().begin()); // 1A
    dev->open(4096);
    dev->addStart();
    auto& device = dynamic_cast<tervik::sim::SimAudioDevice&>(*dev->device);
    EXPECT_EQ(device.pump(10), 10);
    EXPECT_EQ(dev->capturedFrames(), 1920);
    EXPECT_EQ(dev->temperature.load(), 23.5f);
    EXPECT_EQ(dev->product.load(), 2);

    // Shut-down closes every microphone, running or not, for good.
    tervik::closeAllMicrophones();
    for (const auto& d : tervik::getDeviceList())
    {
        EXPECT_EQ(d->device, nullptr);
        EXPECT_THROW(d->open(4096), std::error_code);
    }
}
