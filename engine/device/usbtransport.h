// A thin seam over the few libusb calls the microphone's flash access uses, so
// that a simulated bus can stand in for the hardware.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tervik
{
// Opaque references handed out by a transport; each backend casts them to its
// own objects. A device stays valid while the transport's device list lives,
// a handle until it is closed.
struct UsbDevice;
struct UsbDeviceHandle;

// One USB session (one libusb context) with at most one device list at a time.
// Every call mirrors the libusb call of the same name: same arguments, same
// return values (0 or a negative LIBUSB_ERROR_* code). Used by one thread at a
// time; any thread. Calls may block for their timeout; they may allocate.
class UsbTransport
{
public:
    virtual ~UsbTransport() = default;

    // libusb_init. Nothing else may be called when this fails.
    virtual int init() = 0;
    // libusb_exit: ends the session; the device list must be freed and every
    // handle closed first.
    virtual void exit() = 0;

    // libusb_get_device_list: replaces `devices` with the devices on the bus and
    // holds a reference to each until freeDeviceList. Returns the count or an
    // error code.
    virtual long getDeviceList(std::vector<UsbDevice*>& devices) = 0;
    // libusb_free_device_list with unreferencing; does nothing without a list.
    virtual void freeDeviceList() = 0;

    virtual int getDeviceDescriptor(UsbDevice* device, libusb_device_descriptor& descriptor) = 0;
    virtual int open(UsbDevice* device, UsbDeviceHandle** handle) = 0;
    virtual void close(UsbDeviceHandle* handle) = 0;
    // libusb_get_string_descriptor_ascii: writes at most length - 1 characters
    // and a terminating zero into data; returns the character count or an error.
    virtual int getStringDescriptorAscii(UsbDeviceHandle* handle, std::uint8_t index, unsigned char* data,
                                         int length) = 0;
    virtual int claimInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    // libusb_bulk_transfer: the endpoint's direction bit (0x80) tells IN from
    // OUT; *transferred receives the bytes moved, also when an error is returned.
    virtual int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int timeoutMs) = 0;
    // libusb_error_name: a static text for any code, never null.
    virtual const char* errorName(int code) const = 0;
};

// The transport over the real libusb (one context per object). Its destructor
// frees a device list still held and ends the context.
class LibusbTransport final : public UsbTransport
{
public:
    LibusbTransport() = default;
    LibusbTransport(const LibusbTransport&) = delete;
    LibusbTransport& operator=(const LibusbTransport&) = delete;
    ~LibusbTransport() override;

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
    libusb_context* context = nullptr;
    libusb_device** list = nullptr;
};

// Makes the transport of the simulated bus; installed by the simulator library.
using UsbTransportFactory = std::unique_ptr<UsbTransport> (*)();

// Installs (or, with null, removes) the simulated bus's transport factory.
// Called once at start-up by a program that links the simulator; any thread.
void setSimulatedUsbTransportFactory(UsbTransportFactory factory);

// The transport for a new USB scan: the simulated bus when the environment
// variable TERVIK_SIMULATOR is set and not empty and a simulator is installed,
// else libusb. Any thread; allocates.
std::unique_ptr<UsbTransport> makeUsbTransport();
} // namespace tervik
