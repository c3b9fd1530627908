// Discovery in a process of its own: no microphone among the audio devices and
// one in flash mode on the USB bus.
#include "device/sounddev_list_juce.h"

#include "sim/simaudio.h"
#include "sim/simusb.h"

#include "message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

TEST(Discovery, FlashModeMicrophoneRaisesTheNoteOnceOnTheMessageThread)
{
    tervik::test::MessageThread messages;
    std::mutex mutex;
    std::vector<tervik::UserNotice> notices;
    std::atomic<bool> onMessageThread{true};
    tervik::setNoticeHandler(
        [&](const tervik::UserNotice& n)
        {
            onMessageThread =
                onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            std::lock_guard lock(mutex);
            notices.push_back(n);
        });
    // In flash mode the microphone has no audio interface, only the USB one.
    setenv("TERVIK_SIMULATOR", "usb=flash;mic=00A1B2", 1);
    tervik::sim::installSimulator();

    EXPECT_TRUE(tervik::getDeviceList().empty());
    ASSERT_TRUE(messages.drain());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, "Note");
        EXPECT_EQ(notices[0].message, "The connected microphone requires a firmware update");
        EXPECT_EQ(notices[0].button, "OK");
    }
    EXPECT_TRUE(onMessageThread.load());

    // Later calls neither scan nor raise it again.
    EXPECT_TRUE(tervik::getDeviceList().empty());
    ASSERT_TRUE(messages.drain());
    std::lock_guard lock(mutex);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(tervik::sim::SimUsbBus::shared()->violations(), 0);
    EXPECT_EQ(tervik::sim::SimUsbBus::shared()->openSessions(), 0);
}
