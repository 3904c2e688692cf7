/*
 * Tests how readers are found. It covers the table of supported ids, the lookup of a type from a
 * vendor and product id, the conversion of HID wide-string serials to UTF-8, and the listing of
 * simulated readers through HidSerialDevice. The Enumeration fixture is SimTest under another
 * name, so the listing tests run against the simulator with the readers each test attaches. The
 * last test opens a reader by its ids alone and uses the simulator's traffic log to check which
 * reader received the opening's reports.
 */
#include "device/hid_serial_device.h"
#include "device/hidapi_access.h"
#include "device/supported_devices.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
using kelvad_test::SimTest;

using Enumeration = SimTest;

TEST(SupportedDevices, TableAndLookup) {
    ASSERT_EQ(supportedDevices.size(), 3u);
    EXPECT_EQ(supportedDevices[0].pid, 0x7a51);
    EXPECT_EQ(supportedDevices[0].type, PeltoOrTarvo);
    EXPECT_EQ(typeFromVidPid(0x16d0, 0x7a52), Tarvo);
    EXPECT_EQ(typeFromVidPid(0x16d0, 0x7a53), Kesta);
    // A product id outside the table gives Other, and so does a known product id under another
    // vendor id, because the lookup needs both to match.
    EXPECT_EQ(typeFromVidPid(0x16d0, 0x7a54), Other);
    EXPECT_EQ(typeFromVidPid(0x16d1, 0x7a51), Other);
}

// Code points that need two, three and four UTF-8 bytes convert. A lone surrogate 0xD800 empties
// the whole result even after a valid "A", and so does 0x110000, which is past the Unicode range.
TEST(SerialConversion, WideSerialsBecomeUtf8OrEmpty) {
    const struct {
        std::wstring in;
        std::string out;
    } cases[] = {
        {L"SN-1", "SN-1"},
        {std::wstring(1, wchar_t(0xE9)), "\xC3\xA9"},
        {std::wstring(1, wchar_t(0x20AC)), "\xE2\x82\xAC"},
        {std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
        {L"A" + std::wstring(1, wchar_t(0xD800)), ""},
        {std::wstring(1, wchar_t(0x110000)), ""},
        {L"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(serialToUtf8(c.in.c_str()), c.out);
    EXPECT_EQ(serialToUtf8(nullptr), "");
}

TEST_F(Enumeration, NoReaderGivesAnEmptyList) {
    EXPECT_EQ(HidSerialDevice::availableDevicesCount(), 0);
    EXPECT_TRUE(HidSerialDevice::availableDevices().empty());
}

TEST_F(Enumeration, ListsInTableOrderWithTableTypes) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("pelto", "P-1", 0), 0);
    // A Tarvo in its bootloader shares the Pelto's product id and has no serial.
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-2", 1), 0);

    // Four entries in product id order (0x7a51, 0x7a52, 0x7a53), not in the order the readers were
    // attached. The bootloader Tarvo appears as PeltoOrTarvo with an empty serial.
    EXPECT_EQ(HidSerialDevice::availableDevicesCount(), 4);
    const auto devices = HidSerialDevice::availableDevices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].pid, 0x7a51);
    EXPECT_EQ(devices[0].type, PeltoOrTarvo);
    EXPECT_EQ(devices[0].serial, "P-1");
    EXPECT_EQ(devices[1].pid, 0x7a51);
    EXPECT_EQ(devices[1].type, PeltoOrTarvo);
    EXPECT_EQ(devices[1].serial, "");
    EXPECT_EQ(devices[2].pid, 0x7a52);
    EXPECT_EQ(devices[2].type, Tarvo);
    EXPECT_EQ(devices[2].serial, "T-1");
    EXPECT_EQ(devices[3].pid, 0x7a53);
    EXPECT_EQ(devices[3].type, Kesta);
    EXPECT_EQ(devices[3].serial, "K-1");
    for (const auto& d : devices) EXPECT_EQ(d.vid, 0x16d0);
}

TEST_F(Enumeration, ListingFromManyThreadsIsSerialised) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of four threads lists 50 times and must see the one reader every time. The jthreads
        // join when the vector goes out of scope at the end of the test.
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) EXPECT_EQ(HidSerialDevice::availableDevices().size(), 1u);
        });
    }
}

TEST_F(Enumeration, EveryHidEntryIsListedAndOddSerialsComeOutEmpty) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_hid_entries("K-1", 2), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
    const wchar_t unconvertible[] = {L'K', static_cast<wchar_t>(0xD800), 0};
    ASSERT_EQ(kelvad_sim_set_raw_serial("K-2", unconvertible), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-3", 0), 0);
    ASSERT_EQ(kelvad_sim_set_raw_serial("K-3", nullptr), 0);

    // Three readers give four entries because K-1 has two HID entries, each listed with its
    // serial. K-2's unconvertible serial and K-3's null serial both come out empty.
    EXPECT_EQ(HidSerialDevice::availableDevicesCount(), 4);
    const auto devices = HidSerialDevice::availableDevices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].serial, "K-1");
    EXPECT_EQ(devices[1].serial, "K-1");
    EXPECT_EQ(devices[2].serial, "");
    EXPECT_EQ(devices[3].serial, "");
    for (const auto& d : devices) EXPECT_EQ(d.type, Kesta);
}

TEST_F(Enumeration, AReaderWithoutSerialNeverOpensAnotherOneWithTheSameIds) {
    // Both list no serial: the opening takes the first entry by its path, and
    // only that reader sees traffic.
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
    ASSERT_EQ(kelvad_sim_set_raw_serial(nullptr, nullptr), 0);
    HidSerialDevice device(HidSerialDevice::Device{Kesta, "", 0x16d0, 0x7a53}, OpenMode::Normal);
    EXPECT_EQ(kelvad_sim_open_handles(), 1);
    kelvad_sim_traffic_t entry{};
    for (size_t i = 0; i < kelvad_sim_traffic_count(); ++i) {
        ASSERT_EQ(kelvad_sim_traffic_entry(i, &entry), 0);
        EXPECT_EQ(entry.device, 0);
    }
}
