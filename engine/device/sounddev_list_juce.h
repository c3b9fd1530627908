// Discovery of the microphones among the audio devices.
#pragma once

#include "device/sounddev_juce.h"

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace tervik
{
// The serial number in a microphone's device name: the name must match
// "^[vV]elmora ([0-9a-fA-F]*)$" as a whole (UTF-8); the result is the group,
// possibly empty. Nothing for any other name. Any thread; allocates.
std::optional<std::string> microphoneSerial(const std::string& deviceName);

// The microphones found. The first call in a process scans the audio devices of
// a tervik::AudioDeviceManager (the platform's types and the installed extra
// ones) and makes one capture object per serial number, in the order found;
// every later call returns the capture objects made then, in ascending byte
// order of their serial numbers, and never scans again. When the first scan finds
// no microphone, the USB bus is scanned; a microphone there in flash mode raises
// the firmware notice (below). Serialised by a lock; any thread; allocates; the
// first call may take as long as the devices' scan and the USB scan.
std::list<std::shared_ptr<SoundDev>> getDeviceList();

// Stops and closes every microphone that discovery made (SoundDev::shutdown), so
// that no device thread outlives the code it runs. For the program's shut-down,
// before the simulator or any device type is gone; the capture objects stay
// listed but cannot be opened again. Any thread but a device's; waits for the
// devices to stop.
void closeAllMicrophones();

// A message for the user, shown by the program as an asynchronous message box
// with an information icon, this title, text and one button.
struct UserNotice
{
    juce::String title;
    juce::String message;
    juce::String button;
};
using NoticeHandler = std::function<void(const UserNotice&)>;

// Installs the handler that shows notices (the programs install a message box;
// null restores the default, which writes the notice to juce::Logger). Any thread.
// The handler is called on the message thread only: discovery posts the notice
// with juce::MessageManager::callAsync, so without a message manager it is dropped.
void setNoticeHandler(NoticeHandler handler);

// The firmware notice: "Note", "The connected microphone requires a firmware
// update", "OK".
UserNotice firmwareNotice();
} // namespace tervik
