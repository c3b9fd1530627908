/*
 * Implements the libusb-backed transport: each method forwards to the libusb call of the same
 * name, casting the opaque device and handle pointers back to libusb's types. The object owns one
 * context, created by init, and at most one device list. The destructor frees that list before
 * ending the context. makeUsbTransport chooses between an installed simulator factory and this
 * real transport.
 */
#include "device/usbtransport.h"

#include <atomic>
#include <cstdlib>

namespace tervik
{
namespace
{
// UsbDevice and UsbDeviceHandle pointers are libusb's own objects reinterpreted; these casts undo
// the ones made in getDeviceList and open.
libusb_device* toLibusb(UsbDevice* device)
{
    return reinterpret_cast<libusb_device*>(device);
}

libusb_device_handle* toLibusb(UsbDeviceHandle* handle)
{
    return reinterpret_cast<libusb_device_handle*>(handle);
}

// Atomic so that installing a factory and making a transport may happen on different threads; null
// means no simulator is installed.
std::atomic<UsbTransportFactory> simulatedFactory{nullptr};
} // namespace

LibusbTransport::~LibusbTransport()
{
    // The list must be freed first, because it belongs to the context that exit ends.
    freeDeviceList();
    exit();
}

int LibusbTransport::init()
{
    // A second init keeps the existing context instead of creating another one.
    if (context != nullptr) return LIBUSB_SUCCESS;
    libusb_context* created = nullptr;
    const int result = libusb_init(&created);
    // On failure context stays null, so exit then does nothing and getDeviceList returns
    // LIBUSB_ERROR_INVALID_PARAM.
    if (result == LIBUSB_SUCCESS) context = created;
    return result;
}

void LibusbTransport::exit()
{
    // Without a context libusb_exit would end the process-wide default one.
    if (context == nullptr) return;
    libusb_exit(context);
    context = nullptr;
}

long LibusbTransport::getDeviceList(std::vector<UsbDevice*>& devices)
{
    devices.clear();
    // A null context would make libusb use its process-wide default one.
    if (context == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    // Only one list is held at a time, so UsbDevice pointers from an earlier call become invalid
    // here.
    freeDeviceList();
    libusb_device** created = nullptr;
    const ssize_t count = libusb_get_device_list(context, &created);
    if (count < 0) return static_cast<long>(count);
    list = created;
    devices.reserve(static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i)
        devices.push_back(reinterpret_cast<UsbDevice*>(list[i]));
    return static_cast<long>(count);
}

void LibusbTransport::freeDeviceList()
{
    if (list == nullptr) return;
    // The argument 1 also unreferences each device, as the header promises.
    libusb_free_device_list(list, 1);
    list = nullptr;
}

int LibusbTransport::getDeviceDescriptor(UsbDevice* device, libusb_device_descriptor& descriptor)
{
    return libusb_get_device_descriptor(toLibusb(device), &descriptor);
}

int LibusbTransport::open(UsbDevice* device, UsbDeviceHandle** handle)
{
    libusb_device_handle* opened = nullptr;
    const int result = libusb_open(toLibusb(device), &opened);
    *handle = result == LIBUSB_SUCCESS ? reinterpret_cast<UsbDeviceHandle*>(opened) : nullptr;
    return result;
}

void LibusbTransport::close(UsbDeviceHandle* handle)
{
    libusb_close(toLibusb(handle));
}

int LibusbTransport::getStringDescriptorAscii(UsbDeviceHandle* handle, std::uint8_t index,
                                              unsigned char* data, int length)
{
    return libusb_get_string_descriptor_ascii(toLibusb(handle), index, data, length);
}

int LibusbTransport::claimInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    return libusb_claim_interface(toLibusb(handle), interfaceNumber);
}

int LibusbTransport::releaseInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    return libusb_release_interface(toLibusb(handle), interfaceNumber);
}

int LibusbTransport::bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                                  int length, int* transferred, unsigned int timeoutMs)
{
    return libusb_bulk_transfer(toLibusb(handle), endpoint, data, length, transferred, timeoutMs);
}

const char* LibusbTransport::errorName(int code) const
{
    return libusb_error_name(code);
}

void setSimulatedUsbTransportFactory(UsbTransportFactory factory)
{
    simulatedFactory.store(factory);
}

std::unique_ptr<UsbTransport> makeUsbTransport()
{
    const char* simulator = std::getenv("TERVIK_SIMULATOR");
    // With the variable set but no factory installed, the code falls back to libusb.
    if (simulator != nullptr && *simulator != '\0')
        if (const UsbTransportFactory factory = simulatedFactory.load()) return factory();
    return std::make_unique<LibusbTransport>();
}
} // namespace tervik
