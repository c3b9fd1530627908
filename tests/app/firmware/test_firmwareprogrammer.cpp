// The programming worker against the simulated USB microphone: the phases and
// their places on the bar, staging when flash does not hold this microphone's
// calibration, read-back mismatches retried once, transfer faults ending the
// run, sizes refused before anything is written, and the flash afterwards
// (new image and calibration, device record untouched).
#include "firmware/firmwareprogrammer.h"
#include "firmware/firmwareserver.h"

#include "sim/simusb.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using tervik::TervikFlashDeviceManager;
using tervik::sim::SimUsbBus;
using tervik::sim::SimUsbDevice;
using tervik::sim::SimUsbFault;
using tervik::sim::SimUsbTransport;
using Bytes = std::vector<std::uint8_t>;
using Steps = std::vector<std::pair<double, double>>;
namespace flashmap = tervik::flashmap;

namespace
{
// Byte i is (131i + 17·seed + i/256) mod 256; seed 1 gives 17 and 148 for the first two bytes.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

// pattern with seed 9 whose first two bytes are replaced by the calibration marker the programmer
// requires.
Bytes calibrationBlock(std::size_t n)
{
    Bytes b = pattern(n, 9);
    b[0] = 0xF1;
    b[1] = 0xC0;
    return b;
}

// Each pair is the start and span on the 0..1 bar that one onStep call announces. Without staging
// four phases fill the whole bar: 0.48 + 0.02 + 0.48 + 0.02 = 1.
const Steps withoutStaging{{0.0, 0.48}, {0.48, 0.02}, {0.5, 0.48}, {0.98, 0.02}};
// Staging takes the first half in two steps of 0.25; afterStaging then fits the same four phases
// into the second half at half their size (0.48 becomes 0.24, 0.02 becomes 0.01), ending at 1.
const Steps staging{{0.0, 0.25}, {0.25, 0.25}};
const Steps afterStaging{{0.5, 0.24}, {0.74, 0.01}, {0.75, 0.24}, {0.99, 0.01}};

// Concatenates step lists in order, as a run that repeats or follows phases announces them.
Steps join(std::initializer_list<Steps> parts)
{
    Steps all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Programming : public ::testing::Test
{
protected:
    std::shared_ptr<SimUsbBus> bus = std::make_shared<SimUsbBus>();
    std::shared_ptr<SimUsbDevice> mic;
    std::unique_ptr<TervikFlashDeviceManager> manager;
    // A new image, unlike the one the microphone holds, and a new calibration.
    Bytes image = pattern(0x3001, 1); // not a whole number of words
    // 0x402 = 1026 bytes, so the calibration too ends in a part word.
    Bytes calibration = calibrationBlock(0x402);
    Bytes recordBefore;

    // Each call scans the bus with a new manager, which must find exactly one microphone, so loops
    // call removeAll first; flashMode plugs the microphone in that mode.
    void plug(bool flashMode = false)
    {
        mic = bus->addMicrophone("00A1B2", flashMode);
        manager = std::make_unique<TervikFlashDeviceManager>(std::make_unique<SimUsbTransport>(bus));
        ASSERT_EQ(manager->devices.size(), 1u);
        recordBefore = mic->flash(flashmap::record, flashmap::recordLength);
    }

    // Runs the update on this thread; returns the steps it announced.
    Steps program(FirmwareProgrammer& p)
    {
        Steps steps;
        // run() executes on this thread, so steps is complete when it returns.
        p.onStep = [&steps](double start, double span) { steps.emplace_back(start, span); };
        p.run();
        return steps;
    }

    static void expectSteps(const Steps& got, const Steps& want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
        {
            // The tolerance covers rounding of computed starts such as 0.48 + 0.02.
            EXPECT_NEAR(got[i].first, want[i].first, 1e-12) << i;
            EXPECT_NEAR(got[i].second, want[i].second, 1e-12) << i;
        }
    }

    void expectProgrammed()
    {
        EXPECT_EQ(mic->flash(flashmap::firmware, image.size()), image);
        EXPECT_EQ(mic->flash(flashmap::calibration, calibration.size()), calibration);
        EXPECT_EQ(mic->flash(flashmap::record, flashmap::recordLength), recordBefore);
    }

    void TearDown() override
    {
        // The manager goes first, so the counts of open handles and sessions show whether
        // everything opened was closed.
        manager.reset();
        EXPECT_EQ(bus->openHandles(), 0);
        EXPECT_EQ(bus->openSessions(), 0);
        EXPECT_EQ(bus->violations(), 0);
    }
};
} // namespace

TEST_F(Programming, CalibratedMicrophoneSkipsStaging)
{
    plug();
    // Read before the run; the flash already holds this microphone's calibration, so staging must
    // stay untouched.
    const Bytes stagingBefore = mic->flash(flashmap::staging, image.size());
    FirmwareProgrammer p(manager->devices[0], image, calibration);
    expectSteps(program(p), withoutStaging);
    EXPECT_TRUE(p.done);
    EXPECT_TRUE(p.success);
    EXPECT_EQ(p.failure(), "");
    EXPECT_DOUBLE_EQ(p.shownProgress(), 1.0);
    expectProgrammed();
    EXPECT_EQ(mic->flash(flashmap::staging, image.size()), stagingBefore);
    // What follows the image (its last word's padding) is FF.
    EXPECT_EQ(mic->flash(flashmap::firmware + 0x3001, 3), Bytes(3, 0xFF));
}

TEST_F(Programming, StagesFirstUnlessFlashHoldsThisMicrophonesCalibration)
{
    struct Case
    {
        const char* what;
        std::uint32_t address;
        Bytes bytes;
    };
    // Each case breaks the match between flash and this microphone: the marker erased or half
    // erased, or the record's serial number changed. "00A1B2" is six characters, so a byte at
    // serialOffset + 6 lengthens it, and a zero at its start empties it.
    const Case cases[] = {
        {"no calibration marker", flashmap::calibration, {0xFF, 0xFF}},
        {"half a marker", flashmap::calibration + 1, {0x00}},
        {"another serial number", flashmap::record + flashmap::serialOffset, {'0', '0', 'F', 'F'}},
        {"a longer serial number", flashmap::record + flashmap::serialOffset + 6, {'7'}},
        {"no serial number", flashmap::record + flashmap::serialOffset, {0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bus->removeAll();
        plug();
        mic->setFlash(c.address, c.bytes);
        // Read again because some cases wrote into the record itself.
        recordBefore = mic->flash(flashmap::record, flashmap::recordLength);
        FirmwareProgrammer p(manager->devices[0], image, calibration);
        expectSteps(program(p), join({staging, afterStaging}));
        EXPECT_TRUE(p.success);
        EXPECT_DOUBLE_EQ(p.shownProgress(), 1.0);
        expectProgrammed();
        EXPECT_EQ(mic->flash(flashmap::staging, image.size()), image);
    }
}

TEST_F(Programming, MicrophoneInFlashModeIsProgrammed)
{
    plug(true);
    mic->setFlash(flashmap::calibration, {0xFF, 0xFF}); // never calibrated
    FirmwareProgrammer p(manager->devices[0], image, calibration);
    expectSteps(program(p), join({staging, afterStaging}));
    EXPECT_TRUE(p.success);
    expectProgrammed();
}

// A word that is acknowledged but not programmed shows only in the read-back.
TEST_F(Programming, ReadBackMismatchIsRetriedOnce)
{
    // With 0x3001 = 12289 image bytes imageWords is 3073; 1026 calibration bytes give 257 words,
    // so mainWords is 3330 for image and calibration together.
    const int imageWords = static_cast<int>((image.size() + 3) / 4);
    const int calibrationWords = static_cast<int>((calibration.size() + 3) / 4);
    const int mainWords = imageWords + calibrationWords;
    struct Case
    {
        const char* what;
        bool stage;
        // Flash writes before each lost word; a word lost twice must be lost in
        // both attempts (a word that is right from the first stays right).
        std::vector<int> lostWordAfter;
        bool success;
        Steps steps;
    };
    // Counts assume each attempt writes every word of its area again: in "main twice" word 0 is
    // lost at write 0 and the retry's first word is write mainWords, so it is lost again. A
    // staging pass that fails twice ends the run with no afterStaging steps.
    const Case cases[] = {
        {"main once", false, {0}, true, join({withoutStaging, withoutStaging})},
        {"main, the calibration's last word",
         false,
         {mainWords - 1},
         true,
         join({withoutStaging, withoutStaging})},
        {"main twice", false, {0, mainWords}, false, join({withoutStaging, withoutStaging})},
        {"staging once", true, {5}, true, join({staging, staging, afterStaging})},
        {"staging twice", true, {5, imageWords + 5}, false, join({staging, staging})},
        {"after staging, main twice",
         true,
         {imageWords, imageWords + mainWords},
         false,
         join({staging, afterStaging, afterStaging})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bus->removeAll();
        plug();
        // Erasing the marker makes the run stage first.
        if (c.stage) mic->setFlash(flashmap::calibration, {0xFF, 0xFF});
        for (int after : c.lostWordAfter)
        {
            SimUsbFault lost;
            lost.kind = SimUsbFault::Kind::FlashWrite;
            lost.after = after;
            mic->addFault(lost);
        }
        FirmwareProgrammer p(manager->devices[0], image, calibration);
        expectSteps(program(p), c.steps);
        EXPECT_TRUE(p.done);
        EXPECT_EQ(p.success, c.success);
        EXPECT_EQ(p.failure().empty(), c.success) << p.failure();
        if (c.success) expectProgrammed();
        EXPECT_EQ(mic->flash(flashmap::record, flashmap::recordLength), recordBefore);
    }
}

TEST_F(Programming, TransferFaultEndsTheRunFailed)
{
    struct Case
    {
        const char* what;
        SimUsbFault fault;
        int openError;
        const char* reason;
    };
    // Builds a fault of the given kind, direction and count.
    auto fault = [](SimUsbFault::Kind kind, SimUsbFault::Direction direction, int after)
    {
        SimUsbFault f;
        f.kind = kind;
        f.direction = direction;
        f.after = after;
        return f;
    };
    using K = SimUsbFault::Kind;
    using D = SimUsbFault::Direction;
    // The last case's fault is set at 1 << 30, far past any run, so only the open error ends it.
    const Case cases[] = {
        {"timeout mid-way", fault(K::Timeout, D::Out, 9000), 0, "LIBUSB_ERROR_TIMEOUT"},
        {"libusb error mid-way", fault(K::Error, D::Any, 20000), 0, "LIBUSB_ERROR_IO"},
        {"short write", fault(K::Short, D::Out, 3000), 0, "Write error"},
        {"zero-length answer", fault(K::Short, D::In, 100), 0, "Read error"},
        {"no microphone to open", fault(K::FlashWrite, D::Any, 1 << 30), LIBUSB_ERROR_NO_DEVICE,
         "libusb_open"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bus->removeAll();
        plug();
        mic->addFault(c.fault);
        if (c.openError != 0) mic->setOpenError(c.openError);
        FirmwareProgrammer p(manager->devices[0], image, calibration);
        program(p);
        EXPECT_TRUE(p.done);
        EXPECT_FALSE(p.success);
        EXPECT_EQ(p.failure(), c.reason);
        // The device must be closed again after every kind of failure.
        EXPECT_FALSE(manager->devices[0].isOpen());
        EXPECT_EQ(mic->flash(flashmap::record, flashmap::recordLength), recordBefore);
    }
}

TEST_F(Programming, UnusableDataIsRefusedBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* what;
        Bytes image;
        Bytes calibration;
    };
    // Each case breaks one limit: the image empty or past maxImage, the calibration without its
    // marker, of one byte, or past maxCalibration.
    const Case cases[] = {
        {"empty image", {}, calibrationBlock(16)},
        {"image beyond the staging area", pattern(firmwarelimits::maxImage + 1, 2), calibrationBlock(16)},
        {"calibration without marker", pattern(64, 3), pattern(16, 4)},
        {"calibration of one byte", pattern(64, 3), {0xF1}},
        {"calibration beyond its area", pattern(64, 3), calibrationBlock(firmwarelimits::maxCalibration + 1)},
    };
    // One microphone with logging on for all cases; its empty log at the end shows no refused case
    // sent it anything.
    plug();
    mic->setLogging(true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FirmwareProgrammer p(manager->devices[0], c.image, c.calibration);
        // Refused before the first step, so no step is announced.
        EXPECT_TRUE(program(p).empty());
        EXPECT_TRUE(p.done);
        EXPECT_FALSE(p.success);
        EXPECT_NE(p.failure(), "");
    }
    EXPECT_TRUE(mic->log().empty());
    EXPECT_EQ(mic->flashWordsWritten(), 0);
}

// The largest image the staging area holds goes through whole.
TEST_F(Programming, ImageFillingTheStagingArea)
{
    plug();
    // Erasing the marker forces staging, so the largest image passes through the staging area,
    // which must hold it whole.
    mic->setFlash(flashmap::calibration, {0xFF, 0xFF});
    image = pattern(firmwarelimits::maxImage, 5);
    FirmwareProgrammer p(manager->devices[0], image, calibration);
    program(p);
    EXPECT_TRUE(p.success) << p.failure();
    expectProgrammed();
    EXPECT_EQ(mic->flash(flashmap::staging, image.size()), image);
}

// The message thread's view of a running worker: the bar read from another
// thread while the worker programs never goes back and ends at 1.
TEST_F(Programming, ConcurrentProgressReading)
{
    plug();
    mic->setFlash(flashmap::calibration, {0xFF, 0xFF});
    FirmwareProgrammer p(manager->devices[0], image, calibration);
    p.start();
    std::vector<double> seen;
    // Reads from this thread while the worker updates progress on its own.
    while (!p.done)
        seen.push_back(p.shownProgress());
    // Read once more after wait(), so the last value is the finished one.
    p.wait();
    seen.push_back(p.shownProgress());
    for (std::size_t i = 1; i < seen.size(); ++i)
        ASSERT_GE(seen[i], seen[i - 1]) << i;
    EXPECT_GE(seen.front(), 0.0);
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
    EXPECT_TRUE(p.success);
    expectProgrammed();
}

// Destroying a programmer waits for its worker (the progress window goes with
// the application or the panel while the worker may still run).
TEST_F(Programming, ConcurrentDestructionWaitsForTheWorker)
{
    // The marker is intact, so this run does not stage.
    plug();
    {
        FirmwareProgrammer p(manager->devices[0], image, calibration);
        p.start();
        p.start(); // a second start does nothing
    }              // destroyed while the worker is still programming
    // The destructor returned only after the whole update: the device is closed and the flash
    // programmed.
    EXPECT_FALSE(manager->devices[0].isOpen());
    expectProgrammed();
}
