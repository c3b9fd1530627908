#include "device/sounddev_list_juce.h"

#include "device/devicemanager_juce.h"
#include "device/tervikflash.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

namespace tervik
{
namespace
{
// The discovery state: made once, kept for the life of the process.
std::mutex listLock;
std::map<std::string, std::shared_ptr<SoundDev>> oldList; // by serial number
bool oldListInited = false;

std::mutex noticeMutex;
NoticeHandler noticeHandler;

void showNotice(const UserNotice& notice)
{
    NoticeHandler handler;
    {
        std::lock_guard lock(noticeMutex);
        handler = noticeHandler;
    }
    if (handler)
        handler(notice);
    else
        juce::Logger::writeToLog(notice.title + ": " + notice.message);
}

// Message thread only ever shows it; the scan may run anywhere.
void postNotice(UserNotice notice)
{
    juce::MessageManager::callAsync([notice = std::move(notice)] { showNotice(notice); });
}

// A microphone that only answers in flash mode carries no working firmware.
bool flashModeMicrophoneOnUsb()
{
    const TervikFlashDeviceManager usb;
    return !usb.devices.empty() && usb.devices.front().version == unknownFirmwareVersion;
}

std::list<std::shared_ptr<SoundDev>> scanAudioDevices()
{
    std::list<std::shared_ptr<SoundDev>> result;
    AudioDeviceManager manager;
    // The text is of no use here: the devices are listed whatever it says.
    manager.initialise(SoundDev::kChannels, 0, nullptr, false);
    for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes())
    {
        type->scanForDevices();
        for (const juce::String& name : type->getDeviceNames(true))
        {
            const std::optional<std::string> serial = microphoneSerial(name.toStdString());
            if (!serial) continue;
            if (const auto known = oldList.find(*serial); known != oldList.end())
            {
                result.push_back(known->second);
                continue;
            }
            std::unique_ptr<juce::AudioIODevice> device(type->createDevice({}, name));
            if (device == nullptr) continue;
            auto dev = std::make_shared<SoundDev>(std::move(device), *serial);
            result.push_back(dev);
            oldList.emplace(*serial, std::move(dev));
        }
    }
    return result;
}
} // namespace

std::optional<std::string> microphoneSerial(const std::string& deviceName)
{
    // The pattern "^[vV]elmora ([0-9a-fA-F]*)$", matched by hand: the long name
    // with either case of its first letter, one blank, then hexadecimal digits
    // to the end.
    constexpr std::string_view rest = "elmora ";
    if (deviceName.size() < 1 + rest.size() || (deviceName[0] != 'V' && deviceName[0] != 'v') ||
        std::string_view(deviceName).substr(1, rest.size()) != rest)
        return std::nullopt;
    std::string serial = deviceName.substr(1 + rest.size());
    const auto hex = [](char c)
    { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (!std::all_of(serial.begin(), serial.end(), hex)) return std::nullopt;
    return serial;
}

std::list<std::shared_ptr<SoundDev>> getDeviceList()
{
    std::lock_guard lock(listLock);
    if (oldListInited)
    {
        std::list<std::shared_ptr<SoundDev>> result;
        for (const auto& entry : oldList)
            result.push_back(entry.second);
        return result;
    }
    std::list<std::shared_ptr<SoundDev>> result = scanAudioDevices();
    if (result.empty() && flashModeMicrophoneOnUsb()) postNotice(firmwareNotice());
    oldListInited = true;
    return result;
}

void closeAllMicrophones()
{
    std::lock_guard lock(listLock);
    for (const auto& entry : oldList)
        entry.second->shutdown();
}

void setNoticeHandler(NoticeHandler handler)
{
    std::lock_guard lock(noticeMutex);
    noticeHandler = std::move(handler);
}

UserNotice firmwareNotice()
{
    return {"Note", "The connected microphone requires a firmware update", "OK"};
}
} // namespace tervik
