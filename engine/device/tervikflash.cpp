/*
 * Finds microphones on the USB bus through a UsbTransport and exchanges bulk transfers with them.
 * The manager's constructor scans: it opens each device and reads its product string. It keeps
 * those whose product names the microphone, claims an interface and reads the serial number,
 * version and unique id with four-byte commands. A device whose exchange fails is dropped.
 * TervikFlashDevice owns its handle and claimed interface, releases them in close and hands them
 * over on move. Errors travel as thrown C strings or std::string.
 */
#include "device/tervikflash.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tervik
{
namespace
{
// The transport's name for a negative libusb result; read and write throw it as a std::string.
std::string libusbError(const UsbTransport& transport, int code)
{
    return transport.errorName(code);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isMicrophone(const std::string& product)
{
    // A case-sensitive substring test, so only the three spellings listed match.
    return product.find("tervik") != std::string::npos || product.find("velmora") != std::string::npos ||
           product.find("Velmora") != std::string::npos;
}

// Two lowercase hex digits per byte, high nibble first; bytes {0x0A, 0xFF} give "0aff".
std::string hexBytes(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes)
    {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}
} // namespace

std::string validSerial(const std::string& text)
{
    // Any non-hex character yields an empty string; otherwise the text is cut to
    // flashmap::serialLength characters.
    if (!std::all_of(text.begin(), text.end(), isHexDigit)) return {};
    return text.substr(0, flashmap::serialLength);
}

TervikFlashDevice::TervikFlashDevice(UsbTransport& transport, UsbDevice* device)
    : transport(&transport), device(device)
{
}

// The source gives up its handle and interface (null, -1), so its destructor's close does nothing
// and the handle is closed once.
TervikFlashDevice::TervikFlashDevice(TervikFlashDevice&& other) noexcept
    : serial(std::move(other.serial)), uid(std::move(other.uid)), version(other.version),
      versionWord2(other.versionWord2), transport(other.transport), device(other.device),
      handle(std::exchange(other.handle, nullptr)), interfaceNumber(std::exchange(other.interfaceNumber, -1))
{
}

TervikFlashDevice& TervikFlashDevice::operator=(TervikFlashDevice&& other) noexcept
{
    if (this != &other)
    {
        // This object's own handle is closed before it takes the other's, so the old one is not
        // left open.
        close();
        serial = std::move(other.serial);
        uid = std::move(other.uid);
        version = other.version;
        versionWord2 = other.versionWord2;
        transport = other.transport;
        device = other.device;
        handle = std::exchange(other.handle, nullptr);
        interfaceNumber = std::exchange(other.interfaceNumber, -1);
    }
    return *this;
}

TervikFlashDevice::~TervikFlashDevice()
{
    close();
}

void TervikFlashDevice::open()
{
    // While a handle is held, opening again does nothing.
    if (handle != nullptr) return;
    UsbDeviceHandle* opened = nullptr;
    // A non-success result and a null handle both count as failure.
    if (transport->open(device, &opened) != LIBUSB_SUCCESS || opened == nullptr) throw "libusb_open";
    handle = opened;
    claim();
}

void TervikFlashDevice::claim()
{
    // Interface 0 is tried first, then 1; interfaceNumber records which one close releases.
    interfaceNumber = 0;
    if (transport->claimInterface(handle, 0) != LIBUSB_SUCCESS)
    {
        interfaceNumber = 1;
        transport->claimInterface(handle, 1);
    }
}

void TervikFlashDevice::close()
{
    if (handle == nullptr) return;
    // -1 means no interface is claimed, so nothing is released.
    if (interfaceNumber != -1) transport->releaseInterface(handle, interfaceNumber);
    interfaceNumber = -1;
    transport->close(handle);
    handle = nullptr;
}

std::vector<std::uint8_t> TervikFlashDevice::read(int n)
{
    if (handle == nullptr) throw "Device not open";
    if (n < 1) throw "Read error";
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    int received = 0;
    const int result =
        transport->bulkTransfer(handle, usbEndpointIn, bytes.data(), n, &received, usbTimeoutMs);
    // A libusb error throws its name (std::string), and a transfer that moved no bytes throws a C
    // string; callers catch both types.
    if (result < 0) throw libusbError(*transport, result);
    if (received <= 0) throw "Read error";
    // The buffer shrinks to the bytes received, so the result may be shorter than n.
    bytes.resize(static_cast<std::size_t>(std::min(received, n)));
    return bytes;
}

int TervikFlashDevice::write(const std::vector<std::uint8_t>& bytes)
{
    if (handle == nullptr) throw "Device not open";
    if (bytes.empty()) throw "Write error";
    // libusb takes a mutable buffer even for OUT transfers.
    std::vector<std::uint8_t> buffer(bytes);
    int sent = 0;
    const int result = transport->bulkTransfer(handle, usbEndpointOut, buffer.data(),
                                               static_cast<int>(buffer.size()), &sent, usbTimeoutMs);
    if (result < 0) throw libusbError(*transport, result);
    // The returned count is the number of bytes actually sent, which sendWord checks against 4.
    if (sent <= 0) throw "Write error";
    return sent;
}

int TervikFlashDevice::write(const std::string& text)
{
    return write(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void TervikFlashDevice::sendWord(const std::uint8_t (&word)[4])
{
    if (write(std::vector<std::uint8_t>(std::begin(word), std::end(word))) != 4) throw "Write error";
}

void TervikFlashDevice::sendCommand(const char (&command)[5])
{
    // The first four characters of the literal go out in order; the fifth is its terminating zero
    // and is not sent.
    const std::uint8_t word[4] = {
        static_cast<std::uint8_t>(command[0]), static_cast<std::uint8_t>(command[1]),
        static_cast<std::uint8_t>(command[2]), static_cast<std::uint8_t>(command[3])};
    sendWord(word);
}

void TervikFlashDevice::sendAddress(std::uint32_t address)
{
    // Most significant byte first: 0x12345678 goes out as 12 34 56 78.
    const std::uint8_t word[4] = {
        static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    sendWord(word);
}

std::vector<std::uint8_t> TervikFlashDevice::readmem(std::size_t length, std::uint32_t address,
                                                     std::atomic<float>* progress)
{
    std::vector<std::uint8_t> result(length, 0);
    std::size_t done = 0;
    // One round trip per answer: command, address, then a read of up to four bytes. The copy is
    // clipped to what is still wanted, so a 10-byte read takes 4, 4 and then 2 bytes, and a short
    // answer advances the address only by what arrived.
    while (done < length)
    {
        sendCommand("TVKR");
        sendAddress(address);
        const std::vector<std::uint8_t> answer = read(4);
        const std::size_t n = std::min(answer.size(), length - done);
        std::copy_n(answer.begin(), n, result.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
        address += static_cast<std::uint32_t>(n);
        if (progress != nullptr)
            progress->store(static_cast<float>(static_cast<double>(done) / static_cast<double>(length)));
    }
    if (progress != nullptr) progress->store(1.0f);
    return result;
}

void TervikFlashDevice::writemem(const std::vector<std::uint8_t>& data, std::uint32_t address,
                                 std::atomic<float>* progress)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        sendCommand("TVKW");
        sendAddress(address);
        // A final partial word is padded with 0xFF; six bytes of data go out as one full word and
        // one of two data bytes and two 0xFF.
        std::uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        const std::size_t n = std::min<std::size_t>(4, data.size() - done);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n, word);
        sendWord(word);
        read(1); // the acknowledgement; its value carries nothing
        // Advances by a full word even when padded, so done can pass data.size(), which ends the
        // loop.
        done += 4;
        address += 4;
        if (progress != nullptr)
        {
            // The padded last word would count past the end.
            const std::size_t counted = std::min(done, data.size());
            progress->store(
                static_cast<float>(static_cast<double>(counted) / static_cast<double>(data.size())));
        }
    }
    if (progress != nullptr) progress->store(1.0f);
}

// The default transport comes from makeUsbTransport; the other constructor takes any transport
// given.
TervikFlashDeviceManager::TervikFlashDeviceManager() : TervikFlashDeviceManager(makeUsbTransport()) {}

TervikFlashDeviceManager::TervikFlashDeviceManager(std::unique_ptr<UsbTransport> usb)
    : transport(std::move(usb))
{
    // A null transport leaves devices empty and no session open.
    if (transport) scan();
}

TervikFlashDeviceManager::~TervikFlashDeviceManager()
{
    // The records go first, so their handles are closed while the libusb session still exists.
    devices.clear();
    if (!sessionOpen) return;
    transport->freeDeviceList();
    transport->exit();
}

void TervikFlashDeviceManager::scan()
{
    // No USB bus (libusb_init failing) simply means no microphone over USB.
    if (transport->init() != LIBUSB_SUCCESS) return;
    // Set before listing, so the destructor ends the session even when getDeviceList fails.
    sessionOpen = true;
    std::vector<UsbDevice*> list;
    if (transport->getDeviceList(list) < 0) return;

    for (UsbDevice* device : list)
    {
        libusb_device_descriptor descriptor{};
        if (transport->getDeviceDescriptor(device, descriptor) != LIBUSB_SUCCESS) continue;
        // The record is made before opening so that its destructor closes the handle on each
        // continue below.
        TervikFlashDevice record(*transport, device);
        UsbDeviceHandle* opened = nullptr;
        if (transport->open(device, &opened) != LIBUSB_SUCCESS || opened == nullptr) continue;
        record.handle = opened; // from here on the record closes it

        unsigned char text[80] = {};
        const int length =
            transport->getStringDescriptorAscii(opened, descriptor.iProduct, text, sizeof text);
        if (length < 0) continue;
        // At most 79 characters are taken from the 80-byte buffer, and a longer reported length is
        // clipped.
        const std::string product(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(std::min<int>(length, sizeof text - 1)));
        if (!isMicrophone(product)) continue;

        record.claim();
        try
        {
            // In flash mode the serial number comes from the device record in flash, ending at the
            // first zero byte or after serialLength bytes. Otherwise it is the product string
            // after its first blank, and the version is read.
            if (descriptor.idVendor == flashModeVendorId)
            {
                const std::vector<std::uint8_t> deviceRecord =
                    record.readmem(flashmap::recordLength, flashmap::record);
                const auto first = deviceRecord.begin() + flashmap::serialOffset;
                const auto last = std::find(first, first + flashmap::serialLength, std::uint8_t{0});
                record.serial = validSerial(std::string(first, last));
            }
            else
            {
                const std::size_t blank = product.find(' ');
                record.serial =
                    validSerial(blank == std::string::npos ? std::string() : product.substr(blank + 1));
                record.sendCommand("TVKV");
                std::vector<std::uint8_t> answer = record.read(4);
                answer.resize(4, 0); // bytes that did not arrive count as 0
                // Little-endian pairs: an answer starting 0x02, 0x01 gives version 0x0102 = 258.
                record.version = static_cast<std::uint16_t>(answer[0] + 256 * answer[1]);
                record.versionWord2 = static_cast<std::uint16_t>(answer[2] + 256 * answer[3]);
            }
            // Both paths then read up to eight bytes of unique id, kept as hex text.
            record.sendCommand("TVKU");
            record.uid = hexBytes(record.read(8));
        }
        catch (const std::string&)
        {
            // Any failed exchange drops the device, and the record's destructor closes its handle.
            continue;
        }
        catch (const char*)
        {
            continue;
        }
        // Closed before it is kept, so the kept records hold no open handle or claimed interface
        // until open is called.
        record.close();
        devices.push_back(std::move(record));
    }
}
} // namespace tervik
