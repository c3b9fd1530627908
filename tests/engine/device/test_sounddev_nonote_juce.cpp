// Discovery in a process of its own: no microphone among the audio devices and
// one in normal operation on the USB bus (its audio interface not yet listed).
#include "device/sounddev_list_juce.h"

#include "sim/simaudio.h"
#include "sim/simusb.h"

#include "message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

TEST(Discovery, MicrophoneInNormalOperationOnUsbRaisesNoNote)
{
    tervik::test::MessageThread messages;
    std::atomic<int> notices{0};
    tervik::setNoticeHandler([&](const tervik::UserNotice&) { ++notices; });
    setenv("TERVIK_SIMULATOR", "mic=none", 1);
    tervik::sim::installSimulator();
    const auto bus = tervik::sim::SimUsbBus::shared();
    bus->addMicrophone("00A1B2", false);

    EXPECT_TRUE(tervik::getDeviceList().empty());
    ASSERT_TRUE(messages.drain());
    EXPECT_EQ(notices.load(), 0);
    EXPECT_EQ(bus->violations(), 0);
}
