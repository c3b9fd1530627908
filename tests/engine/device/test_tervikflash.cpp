/*
 * Tests flash access to microphones over a simulated USB bus. TervikFlashDeviceManager scans a
 * SimUsbTransport in its constructor. It keeps one TervikFlashDevice record for each microphone it
 * could query, in bus order, and leaves each record closed. A record is opened with open() and
 * close() or with an OpenScope, and readmem and writemem then move bytes as 4-byte words. Each
 * word goes out as a command, a big-endian address and, for writes, the data on endpoint 0x01, and
 * the answers come back on 0x82. Faults injected into the simulated devices check that each
 * failure comes out as a thrown text and that a fresh opening resumes the exchange.
 */
#include "device/tervikflash.h"

#include "helpers.h"
#include "sim/simusb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using tervik::TervikFlashDevice;
using tervik::TervikFlashDeviceManager;
using tervik::sim::SimUsbBus;
using tervik::sim::SimUsbDevice;
using tervik::sim::SimUsbFault;
using tervik::sim::SimUsbTransfer;
using tervik::sim::SimUsbTransport;
using Bytes = std::vector<std::uint8_t>;

namespace
{
using helpers::word;

// The text of the exception that f throws, or an empty text when it throws none.
template <class F> std::string thrownText(F&& f)
{
    // Only std::string and const char* are caught. Any other exception type leaves this helper and
    // fails the test, so an empty result means f returned normally.
    try
    {
        f();
    }
    catch (const std::string& text)
    {
        return text;
    }
    catch (const char* text)
    {
        return text;
    }
    return {};
}

// The OUT transfers of a log, in order.
std::vector<Bytes> sent(const std::vector<SimUsbTransfer>& log)
{
    std::vector<Bytes> out;
    // 0x01 is the OUT endpoint. The IN answers arrive on 0x82, as the scan test checks.
    for (const auto& t : log)
        if (t.endpoint == 0x01) out.push_back(t.data);
    return out;
}

class FlashAccess : public ::testing::Test
{
protected:
    // Each test gets a bus of its own, not the process-wide one from SimUsbBus::shared().
    std::shared_ptr<SimUsbBus> bus = std::make_shared<SimUsbBus>();

    std::unique_ptr<TervikFlashDeviceManager> scan()
    {
        // Each call builds a new manager, and the manager has already scanned the bus when the
        // call returns.
        return std::make_unique<TervikFlashDeviceManager>(std::make_unique<SimUsbTransport>(bus));
    }

    std::shared_ptr<SimUsbDevice> addWithProduct(const std::string& product)
    {
        // Only the product string differs from a normal microphone, so any serial in the record
        // comes from that string.
        auto settings = SimUsbDevice::microphoneSettings("1");
        settings.product = product;
        return bus->addDevice(settings);
    }

    // Nothing left open and no libusb rule broken.
    void expectCleanBus()
    {
        EXPECT_EQ(bus->openHandles(), 0);
        EXPECT_EQ(bus->violations(), 0);
    }

    void TearDown() override
    {
        // Every manager made in the test has been destroyed by now, so its libusb session must
        // have ended.
        EXPECT_EQ(bus->openSessions(), 0);
        expectCleanBus();
    }
};

TEST_F(FlashAccess, ScanKeepsMicrophonesInBusOrderAndLeavesThemClosed)
{
    // This device is not a microphone and must not show up among the records.
    bus->addDevice(SimUsbDevice::otherDeviceSettings("USB Keyboard"));
    auto normalSettings = SimUsbDevice::microphoneSettings("0123456789ABCDEF");
    normalSettings.version = 0x0185;
    normalSettings.versionWord2 = 0x0007;
    normalSettings.uid = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50};
    auto normal = bus->addDevice(normalSettings);
    auto unopenable = SimUsbDevice::microphoneSettings("0AAA");
    // Opening fails, and the string read times out on the next device. Both microphones are
    // skipped, which leaves two records, not four.
    unopenable.openError = LIBUSB_ERROR_ACCESS;
    bus->addDevice(unopenable);
    auto unreadable = SimUsbDevice::microphoneSettings("0BBB");
    unreadable.stringError = LIBUSB_ERROR_TIMEOUT;
    bus->addDevice(unreadable);
    auto flash = bus->addMicrophone("01C0FFEE", true);
    normal->setLogging(true);
    flash->setLogging(true);

    auto manager = scan();
    ASSERT_EQ(manager->devices.size(), 2u);
    const TervikFlashDevice& a = manager->devices[0];
    EXPECT_EQ(a.serial, "0123456789ABCDEF");
    EXPECT_EQ(a.version, 0x0185);
    EXPECT_EQ(a.versionWord2, 0x0007);
    // The uid is its 8 bytes as lower-case hex, two digits each: 0x00, 0x0A, 0xFF, and so on give
    // "000aff...".
    EXPECT_EQ(a.uid, "000aff1020304050");
    const TervikFlashDevice& b = manager->devices[1];
    EXPECT_EQ(b.serial, "01C0FFEE");
    // A flash-mode record reports 0x0100 without sending TVKV, as the transfer log below confirms.
    EXPECT_EQ(b.version, 0x0100);
    EXPECT_EQ(b.versionWord2, 0);
    std::string uid;
    // The flash-mode uid is expected in the same form, built from the simulator's own uid bytes.
    for (std::uint8_t byte : flash->settings().uid)
    {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        uid += digits;
    }
    EXPECT_EQ(b.uid, uid);
    for (const auto& record : manager->devices)
    {
        EXPECT_FALSE(record.isOpen());
        EXPECT_EQ(record.claimedInterface(), -1);
    }
    expectCleanBus();

    // Normal operation: version, then unique id. Flash mode: the device record
    // is read (19 words) and the version is never asked.
    const auto normalOut = sent(normal->log());
    ASSERT_EQ(normalOut.size(), 2u);
    EXPECT_EQ(normalOut[0], word("TVKV"));
    EXPECT_EQ(normalOut[1], word("TVKU"));
    const auto flashOut = sent(flash->log());
    // The 19 record words each cost two OUT transfers, a command and an address, and one TVKU
    // follows: 19 * 2 + 1 = 39.
    ASSERT_EQ(flashOut.size(), 19u * 2 + 1);
    for (const auto& out : flashOut)
        EXPECT_NE(out, word("TVKV"));
    EXPECT_EQ(flashOut.back(), word("TVKU"));
    for (const auto& log : {normal->log(), flash->log()})
        for (const auto& t : log)
        {
            EXPECT_TRUE(t.endpoint == 0x01 || t.endpoint == 0x82);
            // Every transfer, in either mode, uses a 100 ms timeout.
            EXPECT_EQ(t.timeoutMs, 100u);
        }
}

TEST_F(FlashAccess, SerialFromTheProductString)
{
    const struct
    {
        const char* product;
        bool found;
        const char* serial;
    } table[] = {
        {"Velmora 0123456789ABCDEF", true, "0123456789ABCDEF"},
        {"velmora 00a1b2", true, "00a1b2"},
        {"tervik 01ab", true, "01ab"},
        {"Velmora", true, ""},
        {"Velmora ", true, ""},
        {"Velmora 00A1B2 ", true, ""},                              // a trailing blank
        {"Velmora 00G1", true, ""},                                 // not a hexadecimal digit
        {"Velmora 12 34", true, ""},                                // a blank inside
        {"Velmora ../x?a=b&c", true, ""},                           // would reach a web request
        {"Velmora 0123456789abcdef0123", true, "0123456789abcdef"}, // 20 digits
        {"My Velmora 00A1", true, ""},                              // the text after the first blank
        {"Tervik 01ab", false, ""},                                 // "tervik" is matched in lower case only
        {"VELMORA 01ab", false, ""},
    };
    // Each row clears the bus first, so each scan sees exactly one device.
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.product);
        bus->removeAll();
        addWithProduct(row.product);
        auto manager = scan();
        // Only the leading word decides whether a device is kept: "Velmora" in either case, or
        // "tervik" in lower case. The serial is the text after the first blank, and it is empty
        // unless every character is a hex digit. 20 digits are cut to the first 16.
        ASSERT_EQ(manager->devices.size(), row.found ? 1u : 0u);
        if (row.found)
        {
            EXPECT_EQ(manager->devices[0].serial, row.serial);
        }
    }
}

TEST_F(FlashAccess, SerialFromTheFlashDeviceRecordIsValidated)
{
    auto field = [](std::initializer_list<std::uint8_t> bytes)
    {
        // Pads the given bytes with zeros to the 16-byte serial field.
        Bytes f(16, 0);
        std::copy(bytes.begin(), bytes.end(), f.begin());
        return f;
    };
    const char* digits = "0123456789ABCDEF";
    const Bytes sixteen(digits, digits + 16);
    const struct
    {
        const char* what;
        Bytes field;
        Bytes after; // the bytes that follow the 16-byte field
        const char* serial;
    } table[] = {
        {"zero-padded", field({'0', '0', 'A', '1', 'B', '2'}), {}, "00A1B2"},
        {"all sixteen", sixteen, {'7', '7', 0}, "0123456789ABCDEF"},
        {"erased", Bytes(16, 0xFF), {}, ""},
        {"blank record", Bytes(16, 0), {}, ""},
        {"text after a zero byte", field({'0', '1', 0, 'x', '&'}), {}, "01"},
        {"not hexadecimal", field({'0', '1', '&', 'x', '=', '1'}), {}, ""},
        {"control byte", field({'0', '1', '\n', '2'}), {}, ""},
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.what);
        bus->removeAll();
        auto mic = bus->addMicrophone("0", true);
        // The serial field sits 18 bytes into the device record at 0x100000. The bytes at +34
        // follow right after its 16 bytes.
        mic->setFlash(0x100000 + 18, row.field);
        if (!row.after.empty()) mic->setFlash(0x100000 + 34, row.after);
        auto manager = scan();
        ASSERT_EQ(manager->devices.size(), 1u);
        // A zero byte ends the serial, and an erased field or a non-hex or control byte before
        // that end gives an empty serial. "77" placed after a full field is never read.
        EXPECT_EQ(manager->devices[0].serial, row.serial);
        // Whatever the record holds, the flash-mode version stays 0x0100.
        EXPECT_EQ(manager->devices[0].version, 0x0100);
    }
}

TEST_F(FlashAccess, ShortAnswersDuringTheScan)
{
    const struct
    {
        const char* what;
        SimUsbFault fault;
        std::uint16_t version, versionWord2;
        const char* uid;
    } table[] = {
        {"version of 2 bytes",
         {SimUsbFault::Kind::Short, SimUsbFault::Direction::In, 0, 1, 2},
         0x0185,
         0,
         "000aff1020304050"},
        {"version of 1 byte",
         {SimUsbFault::Kind::Short, SimUsbFault::Direction::In, 0, 1, 1},
         0x0085,
         0,
         "000aff1020304050"},
        {"uid of 3 bytes",
         {SimUsbFault::Kind::Short, SimUsbFault::Direction::In, 1, 1, 3},
         0x0185,
         7,
         "000aff"},
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.what);
        bus->removeAll();
        auto settings = SimUsbDevice::microphoneSettings("01");
        settings.version = 0x0185;
        settings.versionWord2 = 7;
        settings.uid = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50};
        bus->addDevice(settings)->addFault(row.fault);
        auto manager = scan();
        ASSERT_EQ(manager->devices.size(), 1u);
        // The first answer carries version, then versionWord2, each low byte first, and missing
        // bytes read as zero. 0x0185 arrives as 0x85, 0x01, so a 1-byte answer gives 0x0085.
        EXPECT_EQ(manager->devices[0].version, row.version);
        EXPECT_EQ(manager->devices[0].versionWord2, row.versionWord2);
        // A uid answer of 3 bytes gives 3 bytes of hex, not a zero-padded 8.
        EXPECT_EQ(manager->devices[0].uid, row.uid);
    }
}

TEST_F(FlashAccess, ReadsAndWritesFlashWords)
{
    auto mic = bus->addMicrophone("00A1B2");
    auto manager = scan();
    ASSERT_EQ(manager->devices.size(), 1u);
    TervikFlashDevice& record = manager->devices[0];
    TervikFlashDevice::OpenScope open(record);
    // Records in flash mode claim interface 0 instead, as the opening test shows.
    EXPECT_EQ(record.claimedInterface(), 1); // interface 0 belongs to the audio function

    // readmem(n, address) returns n flash bytes from that address, including lengths that are not
    // whole words, such as 7 bytes from address 3.
    EXPECT_EQ(record.readmem(76, 0x100000), mic->flash(0x100000, 76));
    EXPECT_EQ(record.readmem(2, 0x12C000), (Bytes{0xF1, 0xC0}));
    EXPECT_EQ(record.readmem(7, 0x000003), mic->flash(3, 7));

    // Six bytes are two words; the second is filled up with FF bytes.
    mic->setLogging(true);
    const Bytes data = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65};
    std::atomic<float> progress{-1.0f};
    // Six bytes become two words at 0x096000 and 0x096004, and the missing two bytes of the second
    // word are sent as 0xFF.
    record.writemem(data, 0x096000, &progress);
    EXPECT_EQ(progress.load(), 1.0f);
    EXPECT_EQ(mic->flash(0x096000, 10), (Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0xFF, 0xFF, 0xFF, 0xFF}));
    const std::vector<Bytes> expected = {word("TVKW"), {0x00, 0x09, 0x60, 0x00}, {0x10, 0x21, 0x32, 0x43},
                                         word("TVKW"), {0x00, 0x09, 0x60, 0x04}, {0x54, 0x65, 0xFF, 0xFF}};
    EXPECT_EQ(sent(mic->log()), expected);
    // Six OUT transfers plus one IN acknowledgement for each of the two words.
    EXPECT_EQ(mic->log().size(), 8u); // and one acknowledgement per word

    // Addresses travel big-endian.
    mic->setLogging(true);
    EXPECT_EQ(record.readmem(4, 0x12C000).size(), 4u);
    // 0x12C000 goes out as 00 12 C0 00.
    EXPECT_EQ(sent(mic->log()), (std::vector<Bytes>{word("TVKR"), {0x00, 0x12, 0xC0, 0x00}}));

    // Nothing to move: nothing sent, progress complete.
    mic->setLogging(true);
    progress = -1.0f;
    // A zero length sends nothing but still sets progress to 1.
    EXPECT_TRUE(record.readmem(0, 0x000000, &progress).empty());
    EXPECT_EQ(progress.load(), 1.0f);
    progress = -1.0f;
    record.writemem({}, 0x000000, &progress);
    EXPECT_EQ(progress.load(), 1.0f);
    EXPECT_TRUE(mic->log().empty());

    // Raw read and write of the protocol.
    EXPECT_EQ(record.write(std::string("TVKU")), 4);
    EXPECT_EQ(record.read(8).size(), 8u);
}

TEST_F(FlashAccess, ShortReadAnswersContinueAtTheNextAddress)
{
    auto mic = bus->addMicrophone("00A1B2");
    auto manager = scan();
    TervikFlashDevice& record = manager->devices.at(0);
    mic->addFault({SimUsbFault::Kind::Short, SimUsbFault::Direction::In, 0, -1, 3});
    mic->setLogging(true);
    TervikFlashDevice::OpenScope open(record);
    // Every answer brings only 3 bytes, and each next request starts at the first byte not yet
    // received: 0x12C000, 0x12C003, 0x12C006, then 0x12C009 for the last byte.
    EXPECT_EQ(record.readmem(10, 0x12C000), mic->flash(0x12C000, 10));
    const auto out = sent(mic->log());
    // Four requests, each a command and an address.
    ASSERT_EQ(out.size(), 8u); // 3 + 3 + 3 + 1 bytes
    EXPECT_EQ(out[1], (Bytes{0x00, 0x12, 0xC0, 0x00}));
    EXPECT_EQ(out[3], (Bytes{0x00, 0x12, 0xC0, 0x03}));
    EXPECT_EQ(out[7], (Bytes{0x00, 0x12, 0xC0, 0x09}));
}

TEST_F(FlashAccess, EveryInjectedFaultGivesACleanError)
{
    using K = SimUsbFault::Kind;
    using D = SimUsbFault::Direction;
    const struct
    {
        const char* what;
        SimUsbFault fault;
        const char* text;
    } table[] = {
        {"IN timeout", {K::Timeout, D::In}, "LIBUSB_ERROR_TIMEOUT"},
        {"OUT timeout", {K::Timeout, D::Out}, "LIBUSB_ERROR_TIMEOUT"},
        {"OUT timeout on the address", {K::Timeout, D::Out, 1}, "LIBUSB_ERROR_TIMEOUT"},
        {"IN timeout on the third word", {K::Timeout, D::In, 2}, "LIBUSB_ERROR_TIMEOUT"},
        {"stall", {K::Error, D::Out, 0, 1, 0, LIBUSB_ERROR_PIPE}, "LIBUSB_ERROR_PIPE"},
        {"unplugged", {K::Error, D::Any, 3, -1, 0, LIBUSB_ERROR_NO_DEVICE}, "LIBUSB_ERROR_NO_DEVICE"},
        {"zero-length answer", {K::Short, D::In, 0, 1, 0}, "Read error"},
        {"nothing sent", {K::Short, D::Out, 0, 1, 0}, "Write error"},
        {"half a command sent", {K::Short, D::Out, 0, 1, 2}, "Write error"},
        {"half an address sent", {K::Short, D::Out, 1, 1, 3}, "Write error"},
    };
    // Each fault is tried during a 16-byte read and during a 16-byte write of four words.
    for (const bool writing : {false, true})
        for (const auto& row : table)
        {
            SCOPED_TRACE(std::string(row.what) + (writing ? " while writing" : " while reading"));
            bus->removeAll();
            auto mic = bus->addMicrophone("00A1B2");
            auto manager = scan();
            ASSERT_EQ(manager->devices.size(), 1u);
            TervikFlashDevice& record = manager->devices[0];
            const Bytes before = mic->flash(0x096000, 16);
            const Bytes data(16, 0x5A);
            mic->addFault(row.fault);
            record.open();
            EXPECT_EQ(thrownText(
                          [&]
                          {
                              if (writing)
                                  record.writemem(data, 0x096000);
                              else
                                  record.readmem(16, 0x096000);
                          }),
                      row.text);
            // The record is closed after the throw, and the bus then has no handle left open.
            record.close();
            expectCleanBus();

            // A fresh opening puts the exchange back in step.
            mic->clearFaults();
            TervikFlashDevice::OpenScope again(record);
            if (writing)
            {
                record.writemem(data, 0x096000);
                EXPECT_EQ(mic->flash(0x096000, 16), data);
            }
            // A failed read leaves the flash as it was. After a failed write, the repeated write
            // must land in full.
            EXPECT_EQ(record.readmem(16, 0x096000), writing ? data : before);
        }
}

TEST_F(FlashAccess, FaultsProgressAndTheFailingFlashWrite)
{
    auto mic = bus->addMicrophone("00A1B2");
    auto manager = scan();
    TervikFlashDevice& record = manager->devices.at(0);
    TervikFlashDevice::OpenScope open(record);

    // The third acknowledgement times out: two of six words are done.
    std::atomic<float> progress{0.0f};
    // Only the third IN transfer, that is the third word's acknowledgement, times out.
    mic->addFault({SimUsbFault::Kind::Timeout, SimUsbFault::Direction::In, 2});
    EXPECT_EQ(thrownText([&] { record.writemem(Bytes(24, 1), 0x096000, &progress); }),
              "LIBUSB_ERROR_TIMEOUT");
    // Progress is bytes done over bytes asked for, counted per acknowledged word: 2 words * 4
    // bytes / 24 = 8/24.
    EXPECT_FLOAT_EQ(progress.load(), 8.0f / 24.0f);
    mic->clearFaults();

    // A word that the flash refuses is acknowledged all the same; only reading
    // back shows it.
    record.close();
    // Reopening puts the exchange back in step after the timeout.
    record.open();
    // The flash refuses only the second word, bytes 4 to 7.
    mic->addFault({SimUsbFault::Kind::FlashWrite, SimUsbFault::Direction::Any, 1});
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes before = mic->flash(0x000000, 12);
    EXPECT_EQ(thrownText([&] { record.writemem(data, 0x000000); }), "");
    Bytes expected = data;
    // Those four bytes keep their old contents, and the rest takes the new data.
    std::copy_n(before.begin() + 4, 4, expected.begin() + 4);
    EXPECT_EQ(record.readmem(12, 0x000000), expected);
}

TEST_F(FlashAccess, ScanSkipsMicrophonesWhoseQueriesFail)
{
    using K = SimUsbFault::Kind;
    using D = SimUsbFault::Direction;
    const struct
    {
        const char* what;
        bool flashMode;
        SimUsbFault fault;
    } table[] = {
        {"version times out", false, {K::Timeout, D::In}},
        {"uid times out", false, {K::Timeout, D::In, 1}},
        {"command not sent", false, {K::Short, D::Out, 0, 1, 0}},
        {"empty answer", false, {K::Short, D::In, 1, 1, 0}},
        {"record read fails", true, {K::Error, D::In, 5, 1, 0, LIBUSB_ERROR_IO}},
        {"uid fails in flash mode", true, {K::Timeout, D::In, 19}},
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.what);
        bus->removeAll();
        // Each failing microphone "0A" is dropped while "0B" behind it is still found, and the
        // dropped one is left closed.
        bus->addMicrophone("0A", row.flashMode)->addFault(row.fault);
        bus->addMicrophone("0B");
        auto manager = scan();
        ASSERT_EQ(manager->devices.size(), 1u);
        EXPECT_EQ(manager->devices[0].serial, "0B");
        expectCleanBus();
    }

    // A device whose bulk endpoints sit on neither interface 0 nor 1.
    bus->removeAll();
    auto odd = SimUsbDevice::microphoneSettings("0C");
    // With its bulk endpoints on interface 2, the microphone yields no record.
    odd.vendorInterface = 2;
    bus->addDevice(odd);
    EXPECT_TRUE(scan()->devices.empty());
}

TEST_F(FlashAccess, OpeningAndClosingRecords)
{
    auto normal = bus->addMicrophone("0A");
    bus->addMicrophone("0B", true);
    auto manager = scan();
    ASSERT_EQ(manager->devices.size(), 2u);
    TervikFlashDevice& a = manager->devices[0];
    TervikFlashDevice& b = manager->devices[1];

    // A closed record refuses transfers instead of using a null handle.
    EXPECT_EQ(thrownText([&] { a.readmem(4, 0); }), "Device not open");
    EXPECT_EQ(thrownText([&] { a.read(1); }), "Device not open");

    b.open();
    // A flash-mode record claims interface 0, where a normal one claims interface 1.
    EXPECT_EQ(b.claimedInterface(), 0);
    b.open(); // already open: nothing happens
    // The second open adds no handle, and the second close leaves the record closed.
    EXPECT_EQ(bus->openHandles(), 1);
    b.close();
    b.close();
    EXPECT_EQ(b.claimedInterface(), -1);

    normal->setOpenError(LIBUSB_ERROR_ACCESS);
    // A failed open throws the name "libusb_open", and the record stays closed.
    EXPECT_EQ(thrownText([&] { a.open(); }), "libusb_open");
    EXPECT_FALSE(a.isOpen());
    normal->setOpenError(0);

    // Records left open are closed by the manager before the list and session end.
    a.open();
    b.open();
    EXPECT_EQ(bus->openHandles(), 2);
    // The manager's destructor closes both open records, and the teardown then finds no open
    // handle or session.
    manager.reset();
}

TEST_F(FlashAccess, NoBusMeansNoMicrophone)
{
    bus->addMicrophone("0A");
    bus->setInitError(LIBUSB_ERROR_OTHER);
    // A failing init or device list gives an empty scan, not an exception.
    EXPECT_TRUE(scan()->devices.empty());
    bus->setInitError(0);
    bus->setListError(LIBUSB_ERROR_NO_MEM);
    EXPECT_TRUE(scan()->devices.empty());
}

TEST(FlashAccessLibusb, RealBusScanFindsNothingHere)
{
    // This machine has no USB bus: libusb either fails to start or lists no device.
    TervikFlashDeviceManager manager(std::make_unique<tervik::LibusbTransport>());
    EXPECT_TRUE(manager.devices.empty());
    tervik::LibusbTransport transport;
    // errorName turns a libusb error code into its name.
    EXPECT_STREQ(transport.errorName(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
}

TEST(FlashAccessLibusb, SimulatorSelectedByTheEnvironment)
{
    auto isSimulated = []
    { return dynamic_cast<SimUsbTransport*>(tervik::makeUsbTransport().get()) != nullptr; };
    tervik::sim::installSimulatedUsb();
    unsetenv("TERVIK_SIMULATOR");
    // Neither an unset nor an empty TERVIK_SIMULATOR selects the simulator, but any other value
    // does.
    EXPECT_FALSE(isSimulated());
    setenv("TERVIK_SIMULATOR", "", 1);
    EXPECT_FALSE(isSimulated());
    setenv("TERVIK_SIMULATOR", "1", 1);
    EXPECT_TRUE(isSimulated());
    {
        // Default-constructed, the manager takes its transport from makeUsbTransport, which here
        // is the simulated bus with its one microphone.
        TervikFlashDeviceManager manager;
        ASSERT_EQ(manager.devices.size(), 1u);
        EXPECT_EQ(manager.devices[0].serial, "00A1B2");
    }
    EXPECT_EQ(SimUsbBus::shared()->violations(), 0);
    tervik::setSimulatedUsbTransportFactory(nullptr);
    // Without a factory the real transport is chosen even though the variable is set.
    EXPECT_FALSE(isSimulated());
    // Later tests in this process must not see the simulator selected.
    unsetenv("TERVIK_SIMULATOR");
}

TEST_F(FlashAccess, ConcurrentUpdateAndScan)
{
    auto mic = bus->addMicrophone("00A1B2");
    auto manager = scan();
    TervikFlashDevice& record = manager->devices.at(0);
    std::atomic<float> progress{0.0f};
    std::atomic<bool> holding{false}, written{false}, release{false};
    std::string failure;
    // 0x10002 bytes make 4097 words, and the last is padded.
    const Bytes image(0x10002, 0xA5);
    std::thread worker(
        [&]
        {
            failure = thrownText(
                [&]
                {
                    TervikFlashDevice::OpenScope open(record);
                    holding = true;
                    record.writemem(image, 0x096000, &progress);
                    written = true;
                    while (!release.load())
                        std::this_thread::yield();
                });
            // Set again after thrownText, so the main thread's wait loops end even if the write
            // throws.
            holding = true;
            written = true;
        });
    while (!holding.load())
        std::this_thread::yield();
    // The worker holds the microphone's interface: a second scan of the bus
    // cannot talk to it and skips it.
    EXPECT_TRUE(scan()->devices.empty());
    // Progress, read from this thread, only moves forward.
    float last = 0.0f;
    while (!written.load())
    {
        const float now = progress.load();
        EXPECT_GE(now, last);
        EXPECT_LE(now, 1.0f);
        last = now;
        std::this_thread::yield();
    }
    release = true;
    worker.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(progress.load(), 1.0f);
    // The whole image is written despite the scan that ran during the write.
    EXPECT_EQ(mic->flash(0x096000, image.size()), image);
}
} // namespace
