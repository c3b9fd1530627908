// The microphone's vendor protocol over USB bulk transfers: its firmware
// version, unique identifier and flash memory.
#pragma once

#include "device/usbtransport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervik
{
// Transfers: every command word, address and data word is a bulk transfer of
// its own to usbEndpointOut, every answer one transfer from usbEndpointIn.
constexpr unsigned char usbEndpointOut = 0x01;
constexpr unsigned char usbEndpointIn = 0x82;
constexpr unsigned int usbTimeoutMs = 100;
// A microphone without working firmware enumerates with this vendor id and
// answers only the flash commands ("TVKU", "TVKR", "TVKW").
constexpr std::uint16_t flashModeVendorId = 0x6666;
// The version a record carries until the microphone reports its own; also the
// version of every microphone in flash mode.
constexpr std::uint16_t unknownFirmwareVersion = 0x0100;

// The microphone's flash memory map (byte addresses).
namespace flashmap
{
constexpr std::uint32_t firmware = 0x000000;
constexpr std::uint32_t staging = 0x096000;
// The device record: 76 bytes, the serial number at serialOffset, serialLength
// bytes padded with zero bytes.
constexpr std::uint32_t record = 0x100000;
constexpr std::size_t recordLength = 76;
constexpr std::size_t serialOffset = 18;
constexpr std::size_t serialLength = 16;
// The calibration block; it begins with the bytes F1 C0.
constexpr std::uint32_t calibration = 0x12C000;
} // namespace flashmap

// The serial number as the rest of the program may use it (it goes into web
// requests): text of hexadecimal digits only, at most flashmap::serialLength of
// them; anything else gives an empty text (serial number unknown). Longer runs
// of digits keep their first flashmap::serialLength. Any thread; allocates.
std::string validSerial(const std::string& text);

// One microphone found on the USB bus. Closed between uses: a user of read,
// write, readmem or writemem opens it first and closes it afterwards (or holds
// an OpenScope). Used by one thread at a time; every transfer blocks for at most
// usbTimeoutMs. Errors are thrown as texts: a std::string with libusb's error
// name, or the character arrays "libusb_open", "Read error", "Write error" and
// "Device not open".
class TervikFlashDevice
{
public:
    // Normal operation: the product string after its first blank; flash mode:
    // the serial number of the flash device record. Validated by validSerial.
    std::string serial;
    // The 8 bytes of the "TVKU" answer as lower-case hexadecimal digits, two per
    // byte in the order received (fewer when the answer was short).
    std::string uid;
    // Firmware version, major in the high byte: the "TVKV" answer, or
    // unknownFirmwareVersion when never asked (flash mode).
    std::uint16_t version = unknownFirmwareVersion;
    // Second word of the "TVKV" answer; stored, not interpreted.
    std::uint16_t versionWord2 = 0;

    // The record of a device of the manager's list, closed.
    TervikFlashDevice(UsbTransport& transport, UsbDevice* device);
    TervikFlashDevice(TervikFlashDevice&& other) noexcept;
    TervikFlashDevice& operator=(TervikFlashDevice&& other) noexcept;
    TervikFlashDevice(const TervikFlashDevice&) = delete;
    TervikFlashDevice& operator=(const TervikFlashDevice&) = delete;
    // Releases the claimed interface and closes the handle when open.
    ~TervikFlashDevice();

    // Opens the device and claims its interface (0, else 1). Does nothing when
    // already open. Throws "libusb_open" when the device cannot be opened.
    void open();
    // Releases the interface and closes the handle; does nothing when closed.
    void close();
    bool isOpen() const { return handle != nullptr; }
    // The claimed interface number, -1 when closed.
    int claimedInterface() const { return interfaceNumber; }

    // One IN transfer of at most n bytes; returns the bytes received (at least 1).
    std::vector<std::uint8_t> read(int n);
    // One OUT transfer of all bytes; returns the bytes sent (at least 1).
    int write(const std::vector<std::uint8_t>& bytes);
    int write(const std::string& text);

    // Reads `length` bytes of flash from `address` on, 4 bytes per "TVKR"
    // exchange (a shorter answer is used as it is and the next exchange goes on
    // from where it ended). `progress`, when not null, receives the fraction
    // done after every word and 1 at the end. Worker or message thread;
    // allocates the result.
    std::vector<std::uint8_t> readmem(std::size_t length, std::uint32_t address,
                                      std::atomic<float>* progress = nullptr);
    // Writes `data` into flash from `address` on, one "TVKW" exchange per 4-byte
    // word; a last word shorter than 4 bytes is filled up with FF bytes.
    // `progress` as for readmem.
    void writemem(const std::vector<std::uint8_t>& data, std::uint32_t address,
                  std::atomic<float>* progress = nullptr);

    // Keeps a record open for the life of the scope.
    class OpenScope
    {
    public:
        explicit OpenScope(TervikFlashDevice& record) : record(record) { record.open(); }
        ~OpenScope() { record.close(); }
        OpenScope(const OpenScope&) = delete;
        OpenScope& operator=(const OpenScope&) = delete;

    private:
        TervikFlashDevice& record;
    };

private:
    friend class TervikFlashDeviceManager;

    // Claims interface 0, else interface 1 (whose result is not checked: a
    // transfer on an unclaimed interface fails by itself).
    void claim();
    // Sends a command word, an address or a data word; anything short of all 4
    // bytes throws "Write error", since the exchange would be out of step.
    void sendWord(const std::uint8_t (&word)[4]);
    void sendCommand(const char (&command)[5]);
    void sendAddress(std::uint32_t address);

    UsbTransport* transport;
    UsbDevice* device;
    UsbDeviceHandle* handle = nullptr;
    int interfaceNumber = -1;
};

// The USB scan that finds the microphones; lives for one use (discovery, the
// firmware panel). Not copyable or movable. Used by one thread at a time.
class TervikFlashDeviceManager
{
public:
    // The microphones found, closed, in the order of the bus's device list.
    std::vector<TervikFlashDevice> devices;

    // Scans the bus through makeUsbTransport(). Message thread; blocks for the
    // transfers of the scan (100 ms per timeout); never throws for a device or
    // a bus that fails: no bus (libusb_init failing) means no microphone.
    TervikFlashDeviceManager();
    // Scans the bus through the given transport.
    explicit TervikFlashDeviceManager(std::unique_ptr<UsbTransport> transport);
    // Destroys the records, then frees the device list, then ends the session.
    ~TervikFlashDeviceManager();
    TervikFlashDeviceManager(const TervikFlashDeviceManager&) = delete;
    TervikFlashDeviceManager& operator=(const TervikFlashDeviceManager&) = delete;

private:
    void scan();

    std::unique_ptr<UsbTransport> transport;
    bool sessionOpen = false;
};
} // namespace tervik
