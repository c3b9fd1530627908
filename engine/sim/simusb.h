// The simulated USB side of the microphone: a bus of simulated devices behind
// the same transport interface as libusb. A microphone answers the vendor
// protocol ("TVKV", "TVKU", "TVKR", "TVKW") from a flash image laid out as the
// real one, in normal operation or in flash mode, and faults can be injected
// into its transfers and flash writes.
#pragma once

#include "device/tervikflash.h"
#include "device/usbtransport.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tervik::sim
{
// A fault injected into a simulated device. Faults are checked in the order
// they were added; the first one that strikes decides the transfer.
struct SimUsbFault
{
    enum class Kind
    {
        Timeout,    // the transfer moves nothing and returns LIBUSB_ERROR_TIMEOUT
        Short,      // the transfer moves only `bytes` bytes (0: a zero-length packet)
        Error,      // the transfer moves nothing and returns `error`
        FlashWrite, // a flash word write is acknowledged but leaves the flash as it was
    };
    enum class Direction
    {
        Out,
        In,
        Any,
    };
    Kind kind = Kind::Timeout;
    // Which transfers count (ignored by FlashWrite, which counts flash words).
    Direction direction = Direction::Any;
    // Counted events that pass before the fault strikes.
    int after = 0;
    // Events it strikes; -1: every one from then on.
    int times = 1;
    int bytes = 0;
    int error = LIBUSB_ERROR_IO;
};

// One bulk transfer as the device saw it (for tests of the protocol).
struct SimUsbTransfer
{
    unsigned char endpoint = 0;
    std::vector<std::uint8_t> data; // bytes moved
    unsigned int timeoutMs = 0;
    int result = 0;
};

// One device on the simulated bus. Thread-safe: every member locks the device.
class SimUsbDevice
{
public:
    // The flash is 2 MiB, erased to FF bytes.
    static constexpr std::size_t flashSize = 0x200000;
    // String descriptor index of the product string.
    static constexpr std::uint8_t productIndex = 2;
    // Normal-operation vendor and product ids of the simulated microphone.
    static constexpr std::uint16_t normalVendorId = 0x5456;
    static constexpr std::uint16_t microphoneProductId = 0x0054;

    struct Settings
    {
        std::uint16_t vendorId = normalVendorId;
        std::uint16_t productId = microphoneProductId;
        std::string product;
        // The serial number written into the flash device record.
        std::string serial;
        // A device that is not a microphone answers no bulk transfer.
        bool microphone = true;
        // Flash mode: answers only "TVKU", "TVKR" and "TVKW".
        bool flashMode = false;
        // The interface with the bulk endpoints; the other of 0 and 1 is held by
        // the system's audio driver (claiming it gives LIBUSB_ERROR_BUSY) in
        // normal operation and does not exist in flash mode.
        int vendorInterface = 0;
        std::uint16_t version = 0x0185;
        std::uint16_t versionWord2 = 0x0007;
        std::array<std::uint8_t, 8> uid{};
        // libusb codes that open and the product string read return (0: work).
        int openError = 0;
        int stringError = 0;
    };

    // A microphone with the given serial number: product string "Velmora " and
    // the serial in normal operation (vendorInterface 1), "Velmora flash loader"
    // with vendor id 0x6666 in flash mode (vendorInterface 0); a unique id
    // derived from the serial; a flash image with a firmware image (none in flash
    // mode), the device record holding the serial and a calibration block.
    static Settings microphoneSettings(const std::string& serial, bool flashMode = false);
    // Some other device: never opened by the scan's protocol.
    static Settings otherDeviceSettings(const std::string& product);

    // Length of the firmware image and of the calibration block that a new
    // microphone holds.
    static constexpr std::size_t defaultFirmwareLength = 0x4000;
    static constexpr std::size_t defaultCalibrationLength = 0x400;

    explicit SimUsbDevice(Settings settings);

    Settings settings() const;
    libusb_device_descriptor descriptor() const;

    // The flash image, read and written directly (outside the protocol).
    std::vector<std::uint8_t> flash(std::uint32_t address, std::size_t length) const;
    void setFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

    // Makes every later open return `code` (0: opens again).
    void setOpenError(int code);

    void addFault(const SimUsbFault& fault);
    void clearFaults();

    // Starts (and clears) or stops the log of bulk transfers.
    void setLogging(bool on);
    std::vector<SimUsbTransfer> log() const;
    // Flash words that "TVKW" exchanges changed, since creation.
    long flashWordsWritten() const;
    // Times a host opened the device, since creation.
    int opens() const;

    // While stalled, every bulk transfer waits (a microphone that stops mid-way,
    // for tests of what happens during a long transfer); resume lets them go on.
    void stall();
    void resume();

    // Called by the simulated transport only.
    int open();
    int readProductString(std::uint8_t index, unsigned char* data, int length) const;
    // Claiming the vendor interface starts a fresh exchange: a command is
    // expected and no answer is queued.
    int claim(const void* owner, int interfaceNumber);
    int release(const void* owner, int interfaceNumber);
    void releaseAll(const void* owner);
    int bulkTransfer(const void* owner, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs);

private:
    enum class State
    {
        Command,
        ReadAddress,
        WriteAddress,
        WriteData,
    };
    struct ActiveFault
    {
        SimUsbFault fault;
        int seen = 0;
        int struck = 0;
    };

    // Counts the event against the faults of its class and returns the first
    // that strikes, or null.
    ActiveFault* strike(bool flashWrite, bool in);
    void receive(const std::uint8_t* data, int length);
    void writeFlashWord(std::uint32_t address, const std::uint8_t* word);

    mutable std::mutex mutex;
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool held = false;
    std::atomic<int> openCount{0};
    Settings config;
    std::vector<std::uint8_t> image;
    std::map<int, const void*> claims;
    std::vector<ActiveFault> faults;
    bool logging = false;
    std::vector<SimUsbTransfer> transfers;
    long wordsWritten = 0;
    State state = State::Command;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> answer;
};

// The simulated bus: its devices in plug-in order and the checks on how hosts
// use it. Thread-safe.
class SimUsbBus
{
public:
    std::shared_ptr<SimUsbDevice> addMicrophone(const std::string& serial, bool flashMode = false);
    std::shared_ptr<SimUsbDevice> addDevice(const SimUsbDevice::Settings& settings);
    void removeAll();
    std::vector<std::shared_ptr<SimUsbDevice>> devices() const;

    // libusb codes that init and the device list return (0: work).
    void setInitError(int code);
    void setListError(int code);
    int initError() const;
    int listError() const;

    // Misuse by a host: calls outside a session, unknown handles or devices, a
    // session ended with handles open or a device list held, bad endpoints.
    int violations() const { return misuse.load(); }
    // Sessions begun and not ended, and handles open, over all transports.
    int openSessions() const { return sessions.load(); }
    int openHandles() const { return handles.load(); }

    // The bus that the product's transport uses under TERVIK_SIMULATOR: one
    // microphone "Velmora 00A1B2" in normal operation until a caller changes it.
    static std::shared_ptr<SimUsbBus> shared();

private:
    friend class SimUsbTransport;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<SimUsbDevice>> plugged;
    int initCode = 0;
    int listCode = 0;
    std::atomic<int> misuse{0};
    std::atomic<int> sessions{0};
    std::atomic<int> handles{0};
};

// A host's session on a simulated bus; checks that the host follows libusb's
// rules and counts every breach on the bus.
class SimUsbTransport final : public UsbTransport
{
public:
    explicit SimUsbTransport(std::shared_ptr<SimUsbBus> bus);
    ~SimUsbTransport() override;
    SimUsbTransport(const SimUsbTransport&) = delete;
    SimUsbTransport& operator=(const SimUsbTransport&) = delete;

    int init() override;
    void exit() override;
    long getDeviceList(std::vector<UsbDevice*>& devices) override;
    void freeDeviceList() override;
    int getDeviceDescriptor(UsbDevice* device, libusb_device_descriptor& descriptor) override;
    int open(UsbDevice* device, UsbDeviceHandle** handle) override;
    void close(UsbDeviceHandle* handle) override;
    int getStringDescriptorAscii(UsbDeviceHandle* handle, std::uint8_t index, unsigned char* data,
                                 int length) override;
    int claimInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int releaseInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override;
    const char* errorName(int code) const override;

private:
    struct Handle
    {
        std::shared_ptr<SimUsbDevice> device;
    };

    bool inSession();
    SimUsbDevice* listed(UsbDevice* device);
    Handle* known(UsbDeviceHandle* handle);
    void closeAll();

    std::shared_ptr<SimUsbBus> bus;
    bool session = false;
    bool listHeld = false;
    std::vector<std::shared_ptr<SimUsbDevice>> list;
    std::map<Handle*, std::unique_ptr<Handle>> opened;
};

// Makes the product's USB manager use SimUsbBus::shared() whenever
// TERVIK_SIMULATOR is set and not empty. Call once at start-up; any thread.
void installSimulatedUsb();
} // namespace tervik::sim
