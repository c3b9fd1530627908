// The simulated USB microphone, driven through its transport as libusb would be.
#include "helpers.h"
#include "sim/simusb.h"

#include <gtest/gtest.h>

using tervik::UsbDevice;
using tervik::UsbDeviceHandle;
using tervik::sim::SimUsbBus;
using tervik::sim::SimUsbDevice;
using tervik::sim::SimUsbFault;
using tervik::sim::SimUsbTransport;
using Bytes = std::vector<std::uint8_t>;

namespace
{
using helpers::word;

// Splits value into four bytes, most significant first, which is the order the device takes
// addresses in; 0x096004, for example, becomes 00 09 60 04.
Bytes bigEndian(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A session on a bus with the first device opened.
struct Host
{
    // The transport is bound to the shared bus, and each Host holds one session on it.
    SimUsbTransport transport;
    std::vector<UsbDevice*> devices;
    // The handle stays null until open succeeds, and the destructor closes it only when it is set.
    UsbDeviceHandle* handle = nullptr;

    // Runs init, the device listing and open in that order; a failed step is recorded with EXPECT
    // and the constructor carries on.
    explicit Host(std::shared_ptr<SimUsbBus> bus, std::size_t index = 0) : transport(std::move(bus))
    {
        EXPECT_EQ(transport.init(), 0);
        EXPECT_GT(transport.getDeviceList(devices), static_cast<long>(index));
        EXPECT_EQ(transport.open(devices[index], &handle), 0);
    }

    // Undoes the constructor in reverse order, because the bus counts a session left open or a
    // device list still held as a violation.
    ~Host()
    {
        if (handle != nullptr) transport.close(handle);
        transport.freeDeviceList();
        transport.exit();
    }

    // Sends bytes to OUT endpoint 0x01. moved starts at -1, so the check proves the transport sets
    // it to the full size on success and to zero on failure.
    int out(Bytes bytes)
    {
        int moved = -1;
        const int result =
            transport.bulkTransfer(handle, 0x01, bytes.data(), static_cast<int>(bytes.size()), &moved, 100);
        EXPECT_EQ(moved, result == 0 ? static_cast<int>(bytes.size()) : 0);
        return result;
    }

    // The bytes of one IN transfer; empty when it failed.
    Bytes in(int n, int* result = nullptr)
    {
        Bytes bytes(static_cast<std::size_t>(n));
        int moved = -1;
        // Reads up to n bytes from IN endpoint 0x82; the buffer is then cut to the count moved, or
        // emptied on any nonzero result.
        const int r = transport.bulkTransfer(handle, 0x82, bytes.data(), n, &moved, 100);
        if (result != nullptr) *result = r;
        bytes.resize(static_cast<std::size_t>(r == 0 ? moved : 0));
        return bytes;
    }

    // A read is three transfers: the TVKR word, the address as its own OUT transfer, then one IN
    // transfer of up to four bytes.
    Bytes readWord(std::uint32_t address, int* result = nullptr)
    {
        EXPECT_EQ(out(word("TVKR")), 0);
        EXPECT_EQ(out(bigEndian(address)), 0);
        return in(4, result);
    }
};

TEST(SimulatedUsbMicrophone, FlashModeAnswersOnlyTheFlashCommands)
{
    auto bus = std::make_shared<SimUsbBus>();
    // With true, the microphone offers only interface 0 and answers as in flash mode, as the
    // checks below show.
    auto mic = bus->addMicrophone("00A1B2", true);
    {
        Host host(bus);
        libusb_device_descriptor d{};
        ASSERT_EQ(host.transport.getDeviceDescriptor(host.devices[0], d), 0);
        EXPECT_EQ(d.idVendor, 0x6666);
        EXPECT_EQ(host.transport.claimInterface(host.handle, 1), LIBUSB_ERROR_NOT_FOUND);
        ASSERT_EQ(host.transport.claimInterface(host.handle, 0), 0);

        int result = 0;
        // TVKV gets no answer in this mode, so the read that follows times out instead of
        // returning an error.
        EXPECT_EQ(host.out(word("TVKV")), 0);
        EXPECT_TRUE(host.in(4, &result).empty());
        EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
        EXPECT_EQ(host.out(word("TVKU")), 0);
        EXPECT_EQ(host.in(8).size(), 8u);

        // The map: the device record with the serial, the calibration marker,
        // no firmware image.
        Bytes serial;
        // Four word reads from 0x100000+18 up to 0x100000+34 collect 16 bytes: the serial text
        // padded with zeros.
        for (std::uint32_t a = 0x100000 + 18; a < 0x100000 + 34; a += 4)
        {
            const Bytes w = host.readWord(a);
            serial.insert(serial.end(), w.begin(), w.end());
        }
        EXPECT_EQ(serial, (Bytes{'0', '0', 'A', '1', 'B', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        const Bytes marker = host.readWord(0x12C000);
        ASSERT_EQ(marker.size(), 4u);
        EXPECT_EQ(marker[0], 0xF1);
        EXPECT_EQ(marker[1], 0xC0);
        EXPECT_EQ(host.readWord(0x000000), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

        // The end of the flash: a shorter answer, then none.
        EXPECT_EQ(host.readWord(0x1FFFFE).size(), 2u);
        EXPECT_TRUE(host.readWord(0x200000, &result).empty());
        EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
    }
    // This runs after the Host is destroyed, so the closing steps are counted as well.
    EXPECT_EQ(bus->violations(), 0);
}

TEST(SimulatedUsbMicrophone, NormalOperationInterfacesAndAnswers)
{
    auto bus = std::make_shared<SimUsbBus>();
    auto settings = SimUsbDevice::microphoneSettings("0123456789abcdef");
    // TVKV returns these two 16-bit values low byte first: 0x0185 comes back as 85 01 and 0x0007
    // as 07 00.
    settings.version = 0x0185;
    settings.versionWord2 = 0x0007;
    bus->addDevice(settings);
    {
        Host host(bus);
        unsigned char text[8];
        // The call returns the length without the terminator, which is 7, and the 8-byte buffer
        // holds the terminated text that EXPECT_STREQ needs.
        EXPECT_EQ(host.transport.getStringDescriptorAscii(host.handle, SimUsbDevice::productIndex, text,
                                                          sizeof text),
                  7);
        EXPECT_STREQ(reinterpret_cast<char*>(text), "Velmora");

        int result = 0;
        // Before any claim, the command is sent without error but the read that follows fails with
        // an I/O error.
        host.out(word("TVKU"));
        EXPECT_TRUE(host.in(8, &result).empty());
        EXPECT_EQ(result, LIBUSB_ERROR_IO); // no interface claimed yet
        EXPECT_EQ(host.transport.claimInterface(host.handle, 0), LIBUSB_ERROR_BUSY);
        ASSERT_EQ(host.transport.claimInterface(host.handle, 1), 0);

        Host other(bus);
        // A second session on the same bus cannot claim interface 1 while the first session holds
        // it.
        EXPECT_EQ(other.transport.claimInterface(other.handle, 1), LIBUSB_ERROR_BUSY);

        host.out(word("TVKV"));
        EXPECT_EQ(host.in(64), (Bytes{0x85, 0x01, 0x07, 0x00}));
        // One answer per command: a second read finds nothing.
        EXPECT_TRUE(host.in(64, &result).empty());
        EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);

        // A write is acknowledged and lands big-endian addressed.
        host.out(word("TVKW"));
        // TVKW takes an address and a four-byte data word as three OUT transfers, then
        // acknowledges with the single byte 0x01.
        host.out(bigEndian(0x096004));
        host.out({1, 2, 3, 4});
        EXPECT_EQ(host.in(1), Bytes{0x01});
        EXPECT_EQ(host.readWord(0x096004), (Bytes{1, 2, 3, 4}));
    }
    EXPECT_EQ(bus->violations(), 0);
}

TEST(SimulatedUsbMicrophone, ClaimingStartsAFreshExchange)
{
    auto bus = std::make_shared<SimUsbBus>();
    auto mic = bus->addMicrophone("0A", true);
    Host host(bus);
    ASSERT_EQ(host.transport.claimInterface(host.handle, 0), 0);
    // A write broken off after its address...
    host.out(word("TVKW"));
    host.out(bigEndian(0x000000));
    // Releasing and reclaiming the interface drops the half-finished write, so the TVKR that
    // follows is parsed as a command.
    ASSERT_EQ(host.transport.releaseInterface(host.handle, 0), 0);
    ASSERT_EQ(host.transport.claimInterface(host.handle, 0), 0);
    // ...does not take the next command for its data word.
    EXPECT_EQ(host.readWord(0x12C000).at(0), 0xF1);
    // flash and flashWordsWritten read the device directly, not over USB, and confirm the
    // broken-off write stored nothing.
    EXPECT_EQ(mic->flash(0, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(mic->flashWordsWritten(), 0);
}

TEST(SimulatedUsbMicrophone, FaultsStrikeTheChosenTransfers)
{
    auto bus = std::make_shared<SimUsbBus>();
    auto mic = bus->addMicrophone("0A", true);
    // The numbers pick IN transfers 1 to 2 for the timeout, and transfers from 0 onward for the
    // cut to 5 bytes, with -1 leaving the end open.
    mic->addFault({SimUsbFault::Kind::Timeout, SimUsbFault::Direction::In, 1, 2});
    mic->addFault({SimUsbFault::Kind::Short, SimUsbFault::Direction::In, 0, -1, 5});
    Host host(bus);
    ASSERT_EQ(host.transport.claimInterface(host.handle, 0), 0);
    // IN transfers 1 and 2 time out; every other one is cut to 5 bytes.
    const int expected[] = {5, 0, 0, 5, 5};
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        int result = 0;
        host.out(word("TVKU"));
        EXPECT_EQ(host.in(8, &result).size(), static_cast<std::size_t>(expected[i]));
        EXPECT_EQ(result, expected[i] == 0 ? LIBUSB_ERROR_TIMEOUT : 0);
    }
}

TEST(SimulatedUsbMicrophone, FlashPersistsAcrossSessionsOfTheSharedBus)
{
    // The bus from shared() already carries a microphone. A word written in one session on it is
    // read back in a later session on the same bus.
    auto bus = SimUsbBus::shared();
    ASSERT_FALSE(bus->devices().empty());
    EXPECT_EQ(bus->devices()[0]->settings().product, "Velmora 00A1B2");
    {
        Host host(bus);
        ASSERT_EQ(host.transport.claimInterface(host.handle, 1), 0);
        host.out(word("TVKW"));
        host.out(bigEndian(0x096000));
        host.out({9, 8, 7, 6});
        // Reads the acknowledgement, which finishes the write's exchange before the host is
        // destroyed.
        host.in(1);
    }
    Host later(bus);
    ASSERT_EQ(later.transport.claimInterface(later.handle, 1), 0);
    EXPECT_EQ(later.readWord(0x096000), (Bytes{9, 8, 7, 6}));
}

TEST(SimulatedUsbMicrophone, HostMisuseIsCounted)
{
    auto bus = std::make_shared<SimUsbBus>();
    bus->addMicrophone("0A");
    // Each row misuses a fresh transport on the same bus and must add exactly one violation. The
    // bus must still end with no open handles or sessions, so destroying the transport releases
    // whatever the misuse left behind.
    const struct
    {
        const char* what;
        void (*misuse)(SimUsbTransport&, std::vector<UsbDevice*>&);
    } table[] = {
        {"list before init", [](SimUsbTransport& t, std::vector<UsbDevice*>& d) { t.getDeviceList(d); }},
        {"use after close",
         [](SimUsbTransport& t, std::vector<UsbDevice*>& d)
         {
             UsbDeviceHandle* h = nullptr;
             t.init();
             t.getDeviceList(d);
             t.open(d[0], &h);
             t.close(h);
             // Claiming through a handle that is already closed is the one violation; the steps
             // after it are the correct teardown.
             t.claimInterface(h, 1);
             t.freeDeviceList();
             t.exit();
         }},
        {"exit with the list held",
         [](SimUsbTransport& t, std::vector<UsbDevice*>& d)
         {
             t.init();
             t.getDeviceList(d);
             // exit is called while the list from getDeviceList is still held.
             t.exit();
         }},
        {"device of a freed list",
         [](SimUsbTransport& t, std::vector<UsbDevice*>& d)
         {
             UsbDeviceHandle* h = nullptr;
             t.init();
             t.getDeviceList(d);
             t.freeDeviceList();
             // d[0] is a device pointer from the list that was just freed.
             t.open(d[0], &h);
             t.exit();
         }},
        {"bad endpoint",
         [](SimUsbTransport& t, std::vector<UsbDevice*>& d)
         {
             UsbDeviceHandle* h = nullptr;
             unsigned char data[4] = {};
             int moved = 0;
             t.init();
             t.getDeviceList(d);
             t.open(d[0], &h);
             t.claimInterface(h, 1);
             // 0x81 is neither of the endpoints the other tests use (0x01 OUT, 0x82 IN), so this
             // transfer counts as misuse.
             t.bulkTransfer(h, 0x81, data, 4, &moved, 100);
             t.close(h);
             t.freeDeviceList();
             t.exit();
         }},
        {"session never ended", [](SimUsbTransport& t, std::vector<UsbDevice*>&) { t.init(); }},
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.what);
        const int before = bus->violations();
        {
            // The inner scope destroys the transport before the counts are read, so violations
            // found at destruction, such as an unended session, are included.
            SimUsbTransport transport(bus);
            std::vector<UsbDevice*> devices;
            row.misuse(transport, devices);
        }
        EXPECT_EQ(bus->violations(), before + 1);
        EXPECT_EQ(bus->openHandles(), 0);
        EXPECT_EQ(bus->openSessions(), 0);
    }
}
} // namespace
