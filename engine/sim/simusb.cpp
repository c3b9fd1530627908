/*
 * Implements a simulated USB bus whose microphones answer a four-byte vendor protocol from an
 * in-memory flash image, plus a transport that gives hosts libusb-style calls onto that bus.
 * SimUsbTransport checks the session, device list and handles a host passes, then forwards opens,
 * interface claims and bulk transfers to the SimUsbDevice behind each handle. Each device guards
 * its settings, flash, claims, faults and protocol state with one mutex, while a separate hold
 * mutex lets tests stall transfers before they take it. An OUT transfer feeds receive(), which
 * steps a command/address/data state machine and queues at most one answer for the next IN
 * transfer. Misuse, open sessions and open handles are counted on the shared bus.
 */
#include "sim/simusb.h"

#include <algorithm>
#include <cstring>

namespace tervik::sim
{
namespace
{
// Bulk OUT endpoint 1 and bulk IN endpoint 2 (bit 7 marks IN); these two are the only endpoints a
// microphone accepts.
constexpr unsigned char endpointOut = 0x01;
constexpr unsigned char endpointIn = 0x82;

// Turns the serial into a 64-bit seed, so the same serial always yields the same uid and flash
// contents.
std::uint64_t hashText(const std::string& text)
{
    std::uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
    for (unsigned char c : text)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// One splitmix64 step: state is advanced by reference, so repeated calls give a sequence.
std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Deterministic bytes standing in for a firmware image or calibration data.
void fillPattern(std::vector<std::uint8_t>& image, std::size_t start, std::size_t length, std::uint64_t seed)
{
    // seed is a by-value copy, so the caller's seed is untouched and equal seeds give equal bytes;
    // each byte is the low 8 bits of one output. The caller must keep start + length within image.
    for (std::size_t i = 0; i < length; ++i)
        image[start + i] = static_cast<std::uint8_t>(splitmix(seed));
}

// Compares exactly four bytes; data must hold at least four.
bool isWord(const std::uint8_t* data, const char* word)
{
    return std::memcmp(data, word, 4) == 0;
}
} // namespace

SimUsbDevice::Settings SimUsbDevice::microphoneSettings(const std::string& serial, bool flashMode)
{
    Settings s;
    s.serial = serial;
    s.flashMode = flashMode;
    s.vendorId = flashMode ? flashModeVendorId : normalVendorId;
    s.product = flashMode ? "Velmora flash loader" : "Velmora " + serial;
    // In flash mode there is no audio interface, so the bulk endpoints sit on interface 0; in
    // normal operation they are on interface 1.
    s.vendorInterface = flashMode ? 0 : 1;
    std::uint64_t seed = hashText(serial);
    const std::uint64_t id = splitmix(seed);
    // Stores the first generator output big-endian: uid[0] gets bits 63..56 and uid[7] gets bits
    // 7..0.
    for (std::size_t i = 0; i < s.uid.size(); ++i)
        s.uid[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    return s;
}

SimUsbDevice::Settings SimUsbDevice::otherDeviceSettings(const std::string& product)
{
    Settings s;
    s.vendorId = 0x0001;
    s.productId = 0x0001;
    s.product = product;
    // With microphone false, the constructor leaves the flash all FF and bulkTransfer answers
    // every transfer with LIBUSB_ERROR_PIPE.
    s.microphone = false;
    return s;
}

// The image starts as flashSize bytes of 0xFF, so any region not written below reads as erased.
SimUsbDevice::SimUsbDevice(Settings settings) : config(std::move(settings)), image(flashSize, 0xFF)
{
    if (!config.microphone) return;
    const std::uint64_t seed = hashText(config.serial);
    // seed + 1 and seed + 2 give the firmware and calibration different streams from one serial;
    // in flash mode the firmware area stays erased.
    if (!config.flashMode) fillPattern(image, flashmap::firmware, defaultFirmwareLength, seed + 1);
    // Zeroing the record first leaves zero padding after a short serial; a serial longer than
    // serialLength is cut to serialLength bytes.
    std::fill_n(image.begin() + flashmap::record, flashmap::recordLength, std::uint8_t{0});
    const std::size_t n = std::min(config.serial.size(), flashmap::serialLength);
    std::copy_n(config.serial.begin(), n, image.begin() + flashmap::record + flashmap::serialOffset);
    image[flashmap::calibration] = 0xF1;
    image[flashmap::calibration + 1] = 0xC0;
    // Two fixed bytes plus defaultCalibrationLength - 2 patterned bytes make the block
    // defaultCalibrationLength long.
    fillPattern(image, flashmap::calibration + 2, defaultCalibrationLength - 2, seed + 2);
}

SimUsbDevice::Settings SimUsbDevice::settings() const
{
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock, so the caller sees a consistent snapshot even while
    // setOpenError runs.
    return config;
}

libusb_device_descriptor SimUsbDevice::descriptor() const
{
    std::lock_guard lock(mutex);
    // Fields not set below stay zero. iManufacturer is 1, but readProductString answers only
    // productIndex, so reading index 1 gives LIBUSB_ERROR_PIPE.
    libusb_device_descriptor d{};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = config.vendorId;
    d.idProduct = config.productId;
    d.iManufacturer = 1;
    d.iProduct = productIndex;
    d.bNumConfigurations = 1;
    return d;
}

std::vector<std::uint8_t> SimUsbDevice::flash(std::uint32_t from, std::size_t length) const
{
    std::lock_guard lock(mutex);
    if (from >= flashSize) return {};
    // Reads are clipped at the end: from 0x1FFFF0 with length 0x40 this returns 16 bytes; a start
    // at or beyond flashSize returns an empty vector.
    const std::size_t n = std::min(length, flashSize - from);
    return std::vector<std::uint8_t>(image.begin() + from, image.begin() + from + n);
}

void SimUsbDevice::setFlash(std::uint32_t to, const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(mutex);
    if (to >= flashSize) return;
    // Bytes past flashSize are dropped. Direct writes skip the fault list and are not counted in
    // wordsWritten.
    const std::size_t n = std::min(bytes.size(), flashSize - to);
    std::copy_n(bytes.begin(), n, image.begin() + to);
}

void SimUsbDevice::setOpenError(int code)
{
    std::lock_guard lock(mutex);
    config.openError = code;
}

void SimUsbDevice::addFault(const SimUsbFault& fault)
{
    std::lock_guard lock(mutex);
    // Each fault starts with seen and struck at zero.
    faults.push_back({fault});
}

void SimUsbDevice::clearFaults()
{
    std::lock_guard lock(mutex);
    faults.clear();
}

void SimUsbDevice::setLogging(bool on)
{
    std::lock_guard lock(mutex);
    logging = on;
    // The log is cleared on both start and stop, so log() shows only transfers since logging was
    // last turned on, and nothing once it is off.
    transfers.clear();
}

std::vector<SimUsbTransfer> SimUsbDevice::log() const
{
    std::lock_guard lock(mutex);
    return transfers;
}

long SimUsbDevice::flashWordsWritten() const
{
    std::lock_guard lock(mutex);
    return wordsWritten;
}

int SimUsbDevice::opens() const
{
    return openCount.load();
}

void SimUsbDevice::stall()
{
    const std::lock_guard lock(holdMutex);
    // Only transfers that have not yet passed the hold wait are blocked; one already holding the
    // device mutex finishes.
    held = true;
}

void SimUsbDevice::resume()
{
    {
        const std::lock_guard lock(holdMutex);
        held = false;
    }
    // Notifying after the hold mutex is released lets woken transfers take it at once.
    holdChanged.notify_all();
}

int SimUsbDevice::open()
{
    // Counted before the error is returned, so opens failing with openError still count.
    ++openCount;
    std::lock_guard lock(mutex);
    return config.openError;
}

int SimUsbDevice::readProductString(std::uint8_t index, unsigned char* data, int length) const
{
    std::lock_guard lock(mutex);
    // A configured string error takes precedence over the parameter checks.
    if (config.stringError != 0) return config.stringError;
    if (index == 0 || data == nullptr || length < 1) return LIBUSB_ERROR_INVALID_PARAM;
    if (index != productIndex) return LIBUSB_ERROR_PIPE;
    // As libusb: Latin letters as they are, anything else as '?', always terminated.
    int n = 0;
    // Copies at most length - 1 bytes to leave room for the terminator: with length 8 and a
    // 20-character product, 7 bytes are copied and 7 is returned.
    for (; n < length - 1 && n < static_cast<int>(config.product.size()); ++n)
    {
        const auto c = static_cast<unsigned char>(config.product[static_cast<std::size_t>(n)]);
        data[n] = c < 0x80 ? c : '?';
    }
    data[n] = 0;
    return n;
}

int SimUsbDevice::claim(const void* owner, int interfaceNumber)
{
    std::lock_guard lock(mutex);
    const bool twoInterfaces = config.microphone && !config.flashMode;
    if (interfaceNumber != config.vendorInterface)
    {
        // For a normal microphone (vendorInterface 1), claiming 0 gives BUSY and claiming 2 gives
        // NOT_FOUND. In flash mode, and on non-microphones, only vendorInterface exists; for a
        // non-microphone that is 0, so claiming 0 succeeds.
        const bool exists = twoInterfaces && (interfaceNumber == 0 || interfaceNumber == 1);
        return exists ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_NOT_FOUND;
    }
    const auto it = claims.find(interfaceNumber);
    // The same owner may claim again, which resets the exchange like a first claim; another owner
    // gets BUSY.
    if (it != claims.end() && it->second != owner) return LIBUSB_ERROR_BUSY;
    claims[interfaceNumber] = owner;
    // Discards any half-finished command sequence and any unread answer.
    state = State::Command;
    answer.clear();
    return LIBUSB_SUCCESS;
}

int SimUsbDevice::release(const void* owner, int interfaceNumber)
{
    std::lock_guard lock(mutex);
    const auto it = claims.find(interfaceNumber);
    // Only the owner that claimed may release; releasing leaves the protocol state as it is.
    if (it == claims.end() || it->second != owner) return LIBUSB_ERROR_NOT_FOUND;
    claims.erase(it);
    return LIBUSB_SUCCESS;
}

void SimUsbDevice::releaseAll(const void* owner)
{
    std::lock_guard lock(mutex);
    std::erase_if(claims, [owner](const auto& claim) { return claim.second == owner; });
}

SimUsbDevice::ActiveFault* SimUsbDevice::strike(bool flashWrite, bool in)
{
    ActiveFault* first = nullptr;
    // Every eligible fault's seen counter advances on every event, so each fault's `after` counts
    // independently. Only the first fault in add order that is past `after` and under `times`
    // strikes and bumps struck. Example: after 2, times 1 strikes on the third matching event
    // only; times -1 strikes on the third and every later one.
    for (ActiveFault& f : faults)
    {
        // Flash writes count only FlashWrite faults; transfers count the other kinds whose
        // direction is Any or matches `in`.
        const bool counts = flashWrite ? f.fault.kind == SimUsbFault::Kind::FlashWrite
                                       : f.fault.kind != SimUsbFault::Kind::FlashWrite &&
                                             (f.fault.direction == SimUsbFault::Direction::Any ||
                                              (f.fault.direction == SimUsbFault::Direction::In) == in);
        if (!counts) continue;
        const int index = f.seen++;
        if (first == nullptr && index >= f.fault.after && (f.fault.times < 0 || f.struck < f.fault.times))
        {
            ++f.struck;
            first = &f;
        }
    }
    return first;
}

int SimUsbDevice::bulkTransfer(const void* owner, unsigned char endpoint, unsigned char* data, int length,
                               int* transferred, unsigned int timeoutMs)
{
    {
        std::unique_lock wait(holdMutex);
        // Waits for resume before taking the device mutex, so a stalled transfer does not block
        // settings, flash or log access from other threads.
        holdChanged.wait(wait, [this] { return !held; });
    }
    std::lock_guard lock(mutex);
    *transferred = 0;
    int result = LIBUSB_SUCCESS;
    std::vector<std::uint8_t> moved;
    const auto claim = claims.find(config.vendorInterface);
    const bool in = endpoint == endpointIn;
    // The checks run in order (device and endpoint, then claim, then faults), so fault counters
    // advance only for transfers that would otherwise run.
    if (!config.microphone || (endpoint != endpointOut && endpoint != endpointIn))
        result = LIBUSB_ERROR_PIPE;
    else if (claim == claims.end() || claim->second != owner)
        result = LIBUSB_ERROR_IO; // the endpoints belong to an interface this handle has not claimed
    else if (const ActiveFault* f = strike(false, in);
             f != nullptr && f->fault.kind != SimUsbFault::Kind::Short)
        // The transfer moves nothing; an answer not yet fetched stays queued.
        result = f->fault.kind == SimUsbFault::Kind::Timeout ? LIBUSB_ERROR_TIMEOUT : f->fault.error;
    else
    {
        // A Short fault caps the transfer at max(bytes, 0): with bytes 2, a 4-byte command
        // delivers two bytes, and receive() then resets the exchange because it needs four.
        const int limit = f != nullptr ? std::min(length, std::max(f->fault.bytes, 0)) : length;
        if (!in)
        {
            // moved records what the device saw, for the log.
            moved.assign(data, data + limit);
            receive(data, limit);
            *transferred = limit;
        }
        else if (answer.empty())
            result = LIBUSB_ERROR_TIMEOUT; // nothing to send: the host waits out its timeout
        else
        {
            // One answer is one packet: what does not fit the host's buffer is lost.
            const int n = std::min(limit, static_cast<int>(answer.size()));
            std::copy_n(answer.begin(), n, data);
            moved.assign(answer.begin(), answer.begin() + n);
            // The whole answer is dropped after one IN, even if the host's buffer took only part
            // of it.
            answer.clear();
            *transferred = n;
        }
    }
    // Failed and faulted transfers are logged too, with empty data and their result.
    if (logging) transfers.push_back({endpoint, std::move(moved), timeoutMs, result});
    return result;
}

void SimUsbDevice::receive(const std::uint8_t* data, int length)
{
    // Every command, address and data word arrives as one 4-byte transfer;
    // anything else puts the exchange back to waiting for a command.
    if (length != 4)
    {
        state = State::Command;
        answer.clear();
        return;
    }
    // Words are big-endian: bytes 00 10 00 00 give address 0x00100000.
    const std::uint32_t word = static_cast<std::uint32_t>(data[0]) << 24 |
                               static_cast<std::uint32_t>(data[1]) << 16 |
                               static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    switch (state)
    {
    case State::Command:
        answer.clear();
        // In flash mode "TVKV" falls through as unknown; an unknown command leaves state Command
        // with no answer, so the next IN transfer times out.
        if (isWord(data, "TVKV") && !config.flashMode)
            answer = {static_cast<std::uint8_t>(config.version & 0xFF),
                      static_cast<std::uint8_t>(config.version >> 8),
                      static_cast<std::uint8_t>(config.versionWord2 & 0xFF),
                      static_cast<std::uint8_t>(config.versionWord2 >> 8)};
        else if (isWord(data, "TVKU"))
            answer.assign(config.uid.begin(), config.uid.end());
        else if (isWord(data, "TVKR"))
            state = State::ReadAddress;
        else if (isWord(data, "TVKW"))
            state = State::WriteAddress;
        break;
    case State::ReadAddress:
        // Queues up to four bytes from word, clipped at the flash end; an address at or past
        // flashSize queues nothing, so the next IN times out. The state returns to Command either
        // way.
        if (word < flashSize)
            answer.assign(image.begin() + word, image.begin() + std::min<std::size_t>(word + 4, flashSize));
        state = State::Command;
        break;
    case State::WriteAddress:
        // Stored unchecked; writeFlashWord applies the bounds.
        address = word;
        state = State::WriteData;
        break;
    case State::WriteData:
        writeFlashWord(address, data);
        state = State::Command;
        break;
    }
}

void SimUsbDevice::writeFlashWord(std::uint32_t to, const std::uint8_t* word)
{
    // The acknowledgement says whether the word was programmed; hosts verify
    // by reading back rather than trusting it.
    const ActiveFault* f = strike(true, false);
    // The fault is counted before the bounds check, so an out-of-range write still uses a
    // FlashWrite event. to <= flashSize - 4 keeps all four bytes inside the image.
    const bool ok = f == nullptr && to <= flashSize - 4;
    if (ok)
    {
        std::copy_n(word, 4, image.begin() + to);
        ++wordsWritten;
    }
    // One-byte acknowledgement: 01 when programmed, 00 on a fault or an out-of-range address.
    answer = {static_cast<std::uint8_t>(ok ? 0x01 : 0x00)};
}

std::shared_ptr<SimUsbDevice> SimUsbBus::addMicrophone(const std::string& serial, bool flashMode)
{
    return addDevice(SimUsbDevice::microphoneSettings(serial, flashMode));
}

std::shared_ptr<SimUsbDevice> SimUsbBus::addDevice(const SimUsbDevice::Settings& settings)
{
    auto device = std::make_shared<SimUsbDevice>(settings);
    std::lock_guard lock(mutex);
    plugged.push_back(device);
    return device;
}

void SimUsbBus::removeAll()
{
    std::lock_guard lock(mutex);
    // Drops only the bus's references; transports holding a list or open handles keep their
    // devices alive.
    plugged.clear();
}

std::vector<std::shared_ptr<SimUsbDevice>> SimUsbBus::devices() const
{
    std::lock_guard lock(mutex);
    return plugged;
}

void SimUsbBus::setInitError(int code)
{
    std::lock_guard lock(mutex);
    initCode = code;
}

void SimUsbBus::setListError(int code)
{
    std::lock_guard lock(mutex);
    listCode = code;
}

int SimUsbBus::initError() const
{
    std::lock_guard lock(mutex);
    return initCode;
}

int SimUsbBus::listError() const
{
    std::lock_guard lock(mutex);
    return listCode;
}

std::shared_ptr<SimUsbBus> SimUsbBus::shared()
{
    // Function-local static: initialised once, even with several threads, with one normal-mode
    // microphone plugged in.
    static const std::shared_ptr<SimUsbBus> bus = []
    {
        auto created = std::make_shared<SimUsbBus>();
        created->addMicrophone("00A1B2");
        return created;
    }();
    return bus;
}

SimUsbTransport::SimUsbTransport(std::shared_ptr<SimUsbBus> bus) : bus(std::move(bus)) {}

SimUsbTransport::~SimUsbTransport()
{
    if (!session) return;
    // Counting misuse before closeAll keeps the bus's session and handle totals balanced even when
    // a host skips exit().
    ++bus->misuse; // a session must be ended before its transport goes
    closeAll();
    --bus->sessions;
}

bool SimUsbTransport::inSession()
{
    // Every call that needs a session goes through here, so each out-of-session call adds one
    // misuse.
    if (!session) ++bus->misuse;
    return session;
}

SimUsbDevice* SimUsbTransport::listed(UsbDevice* device)
{
    // Only devices in this transport's current list are valid; a pointer from a freed list or
    // another transport counts as misuse.
    const auto it =
        std::find_if(list.begin(), list.end(),
                     [device](const auto& d) { return reinterpret_cast<UsbDevice*>(d.get()) == device; });
    if (it == list.end())
    {
        ++bus->misuse;
        return nullptr;
    }
    return it->get();
}

SimUsbTransport::Handle* SimUsbTransport::known(UsbDeviceHandle* handle)
{
    const auto it = opened.find(reinterpret_cast<Handle*>(handle));
    if (!session || it == opened.end())
    {
        ++bus->misuse;
        return nullptr;
    }
    return it->second.get();
}

void SimUsbTransport::closeAll()
{
    for (auto& [key, handle] : opened)
    {
        // Handles are the claim owners, so releasing by key frees each handle's interfaces.
        handle->device->releaseAll(key);
        --bus->handles;
    }
    opened.clear();
    list.clear();
    listHeld = false;
}

int SimUsbTransport::init()
{
    // A repeated init in the same session succeeds without counting another session.
    if (session) return LIBUSB_SUCCESS;
    if (const int code = bus->initError(); code != 0) return code;
    session = true;
    ++bus->sessions;
    return LIBUSB_SUCCESS;
}

void SimUsbTransport::exit()
{
    if (!inSession()) return;
    if (listHeld || !opened.empty()) ++bus->misuse;
    closeAll();
    session = false;
    --bus->sessions;
}

long SimUsbTransport::getDeviceList(std::vector<UsbDevice*>& devices)
{
    devices.clear();
    if (!inSession()) return LIBUSB_ERROR_OTHER;
    if (const int code = bus->listError(); code != 0) return code;
    // Each call replaces the held list; handles opened from earlier lists keep their own
    // shared_ptr.
    list = bus->devices();
    listHeld = true;
    for (const auto& device : list)
        devices.push_back(reinterpret_cast<UsbDevice*>(device.get()));
    return static_cast<long>(devices.size());
}

void SimUsbTransport::freeDeviceList()
{
    if (!listHeld) return;
    // Open handles keep their devices, as libusb's references do.
    list.clear();
    listHeld = false;
}

int SimUsbTransport::getDeviceDescriptor(UsbDevice* device, libusb_device_descriptor& descriptor)
{
    if (!inSession()) return LIBUSB_ERROR_OTHER;
    SimUsbDevice* d = listed(device);
    if (d == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    descriptor = d->descriptor();
    return LIBUSB_SUCCESS;
}

int SimUsbTransport::open(UsbDevice* device, UsbDeviceHandle** handle)
{
    *handle = nullptr;
    if (!inSession()) return LIBUSB_ERROR_OTHER;
    SimUsbDevice* d = listed(device);
    if (d == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // A failing open returns before any handle exists, so it leaves no handle and no count.
    if (const int code = d->open(); code != 0) return code;
    const auto it =
        std::find_if(list.begin(), list.end(), [d](const auto& entry) { return entry.get() == d; });
    // The handle copies the list's shared_ptr, so the device outlives freeDeviceList and
    // removeAll; *it is valid because listed() has just found d.
    auto created = std::make_unique<Handle>(Handle{*it});
    // The Handle's own address is its map key, the opaque handle and the claim owner.
    Handle* key = created.get();
    opened.emplace(key, std::move(created));
    ++bus->handles;
    *handle = reinterpret_cast<UsbDeviceHandle*>(key);
    return LIBUSB_SUCCESS;
}

void SimUsbTransport::close(UsbDeviceHandle* handle)
{
    Handle* h = known(handle);
    if (h == nullptr) return;
    // Claims are released before the Handle whose address owns them is destroyed by erase.
    h->device->releaseAll(h);
    opened.erase(h);
    --bus->handles;
}

int SimUsbTransport::getStringDescriptorAscii(UsbDeviceHandle* handle, std::uint8_t index,
                                              unsigned char* data, int length)
{
    Handle* h = known(handle);
    if (h == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return h->device->readProductString(index, data, length);
}

int SimUsbTransport::claimInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    Handle* h = known(handle);
    if (h == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return h->device->claim(h, interfaceNumber);
}

int SimUsbTransport::releaseInterface(UsbDeviceHandle* handle, int interfaceNumber)
{
    Handle* h = known(handle);
    if (h == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return h->device->release(h, interfaceNumber);
}

int SimUsbTransport::bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data,
                                  int length, int* transferred, unsigned int timeoutMs)
{
    *transferred = 0;
    Handle* h = known(handle);
    if (h == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // Bad parameters count as misuse and never reach the device, so they advance no fault counter
    // and are not logged.
    if (length < 0 || (data == nullptr && length > 0) || (endpoint != endpointOut && endpoint != endpointIn))
    {
        ++bus->misuse;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    return h->device->bulkTransfer(h, endpoint, data, length, transferred, timeoutMs);
}

const char* SimUsbTransport::errorName(int code) const
{
    return libusb_error_name(code);
}

void installSimulatedUsb()
{
    // Each transport the factory makes shares the one bus from SimUsbBus::shared().
    setSimulatedUsbTransportFactory([]() -> std::unique_ptr<UsbTransport>
                                    { return std::make_unique<SimUsbTransport>(SimUsbBus::shared()); });
}
} // namespace tervik::sim
