// A reboot drops the reader off the bus; it comes back in the other mode
// under that mode's product id and serial number.
#include <algorithm>

#include "tests/simulator/sim_host.h"

namespace simtest {
namespace {

// SimTest gives each test an empty bus and fails it on hidapi misuse, open handles or unfreed
// enumerations.
class Reboot : public SimTest {};

struct Identity {
    uint16_t pid;
    // Left empty when the enumeration reports no serial number.
    std::optional<std::wstring> serial;
};

// Reads only the head of the vendor's enumeration, so it describes one reader. With an empty bus
// it returns pid 0 and no serial.
Identity listedIdentity() {
    hid_device_info* list = hid_enumerate(0x16d0, 0);
    Identity id{0, std::nullopt};
    if (list) {
        id.pid = list->product_id;
        if (list->serial_number) id.serial = list->serial_number;
    }
    hid_free_enumeration(list);
    return id;
}

// Opens the first listed reader by its vendor, product and serial; null when nothing is listed.
hid_device* openListed() {
    hid_device_info* list = hid_enumerate(0x16d0, 0);
    hid_device* h = list ? hid_open(list->vendor_id, list->product_id, list->serial_number) : nullptr;
    hid_free_enumeration(list);
    return h;
}

bool listsBootloaderFlash(hid_device* h) {
    // Sends request 0x0010 and expects the acknowledgement plus one reply.
    auto replies = exchange(h, request(0x0010, 0x4000), 1);
    if (replies.size() != 2) return false;
    // The 29 16-bit slots fill bytes 4 to 61 and end just before the request field at 62. The
    // result is true only when a slot holds 0x0110.
    for (size_t slot = 0; slot < 29; ++slot)
        if (u16(replies[1], 4 + 2 * slot) == 0x0110) return true;
    return false;
}

// Sends the reboot, reads its acknowledgement and checks the reader is gone.
void rebootAndExpectGone(hid_device* h) {
    auto ack = exchange(h, request(0x0100, 0x4000), 0);
    ASSERT_EQ(ack.size(), 1u);
    expectAck(ack[0], 0x0100, 0, 0x4000);
    unsigned char buf[64];
    // After the acknowledgement the handle is dead, so both reading and writing fail with -1.
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 10), -1);
    EXPECT_EQ(write(h, request(0x0300, 0x4000)), -1);
    // The handle is still closed so that TearDown's open-handle count stays zero.
    hid_close(h);
}

// Reboots the reader and opens it again once it is back in the given mode;
// null when it did not come back within two seconds.
hid_device* rebootAndReopen(hid_device* h, const char* name, int bootloader) {
    rebootAndExpectGone(h);
    // Waits for the given mode, then opens whatever is listed first.
    if (kelvad_sim_wait_attached(name, bootloader, 2000) != 1) return nullptr;
    return openListed();
}

struct ModelCase {
    const char* model;
    Identity application;
    Identity bootloader;
};

TEST_F(Reboot, IntoTheBootloaderAndBack) {
    // Tarvo's bootloader drops the serial under 0x7a51, Pelto's keeps 0x7a51 with a changed
    // serial, and Kesta keeps both its id and serial.
    const ModelCase cases[] = {
        {"tarvo", {0x7a52, L"SN1"}, {0x7a51, std::nullopt}},
        {"pelto", {0x7a51, L"SN1"}, {0x7a51, L"SN1-BL"}},
        {"kesta", {0x7a53, L"SN1"}, {0x7a53, L"SN1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Every case reuses serial SN1, so the bus is emptied before each model is attached.
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach(c.model, "SN1", 0), 0);
        kelvad_sim_set_reboot_delay("SN1", 50);
        hid_device* h = openListed();
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(listsBootloaderFlash(h));
        rebootAndExpectGone(h);
        // The reader is off the bus right after the acknowledgement, before the 50 ms reboot delay
        // passes.
        EXPECT_EQ(kelvad_sim_is_attached("SN1"), 0);

        ASSERT_EQ(kelvad_sim_wait_attached("SN1", 1, 2000), 1);
        const Identity boot = listedIdentity();
        EXPECT_EQ(boot.pid, c.bootloader.pid);
        EXPECT_EQ(boot.serial, c.bootloader.serial);
        h = openListed();
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(listsBootloaderFlash(h));
        // The bootloader version decides Tarvo or Pelto behind the shared id.
        auto field4 = exchange(h, request(0x0200, 0x4000, 4), 1);
        ASSERT_EQ(field4.size(), 2u);
        // The text is read from offset 5 for at most 52 bytes. Only the Tarvo case expects this
        // version string.
        EXPECT_EQ(text(field4[1], 5, 52) == "Bootloader v1.1.0 09-02-2023", std::string(c.model) == "tarvo");
        rebootAndExpectGone(h);

        ASSERT_EQ(kelvad_sim_wait_attached("SN1", 0, 2000), 1);
        const Identity app = listedIdentity();
        EXPECT_EQ(app.pid, c.application.pid);
        EXPECT_EQ(app.serial, c.application.serial);
        // One reboot into the bootloader plus one back makes two.
        EXPECT_EQ(kelvad_sim_reboot_count("SN1"), 2);
    }
}

TEST_F(Reboot, ReaderRestartsEvenWhenTheAcknowledgementIsNotRead) {
    hid_device* h = attachAndOpen("pelto", "P1");
    kelvad_sim_set_reboot_delay("P1", 20);
    kelvad_sim_set_boot_serial("P1", "P1-NEW");
    // The acknowledgement is never read, but the reader still reboots, and into the serial set
    // just before.
    ASSERT_EQ(write(h, request(0x0100, 0x4000)), 65);
    ASSERT_EQ(kelvad_sim_wait_attached("P1", 1, 3000), 1);
    EXPECT_EQ(listedIdentity().serial, std::optional<std::wstring>(L"P1-NEW"));
    hid_close(h);
}

TEST_F(Reboot, AReaderCanRestartWithoutAcknowledging) {
    hid_device* h = attachAndOpen("tarvo", "T1");
    ASSERT_EQ(kelvad_sim_set_reboot_unacknowledged("T1", 1), 0);
    // The 300 ms delay governs only the return. The line drops much sooner, which the bounds below
    // tell apart.
    kelvad_sim_set_reboot_delay("T1", 300);
    const size_t mark = kelvad_sim_traffic_count();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(h, request(0x0100, 0x4000)), 65);
    // Nothing is answered; about 20 ms later the line is gone.
    unsigned char buf[64];
    int n = 0;
    // Polls in 5 ms slices until a read returns something other than 0, giving up after two
    // seconds.
    while (n == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
        n = hid_read_timeout(h, buf, sizeof buf, 5);
    const auto gone = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, -1);
    EXPECT_GE(gone, std::chrono::milliseconds(15));
    EXPECT_LT(gone, std::chrono::milliseconds(250));
    // Every entry since the mark must go to the device, which proves the reader answered nothing,
    // not even an acknowledgement.
    for (size_t i = mark; i < kelvad_sim_traffic_count(); ++i) {
        kelvad_sim_traffic_t e{};
        ASSERT_EQ(kelvad_sim_traffic_entry(i, &e), 0);
        EXPECT_EQ(e.direction, KELVAD_SIM_TO_DEVICE) << "the reader sent report " << (e.data[0] | (e.data[1] << 8));
    }
    EXPECT_EQ(kelvad_sim_is_attached("T1"), 0);
    hid_close(h);
    // Back after its reboot delay, in the other mode, as after an acknowledged reboot.
    ASSERT_EQ(kelvad_sim_wait_attached("T1", 1, 2000), 1);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 1);
    EXPECT_EQ(listedIdentity().pid, 0x7a51);
}

// A bootloader that keeps the reader: it refuses the reboot with a device
// code and stays, or the application it should start never does.
TEST_F(Reboot, ABootloaderCanKeepTheReader) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    kelvad_sim_set_reboot_delay("T1", 10);
    // 0x10000 does not fit the 16-bit code field of the acknowledgement, so it is refused.
    EXPECT_EQ(kelvad_sim_set_bootloader_refuses_reboot("T1", 0x10000), -1);
    ASSERT_EQ(kelvad_sim_set_bootloader_refuses_reboot("T1", 2), 0);
    // The application still restarts.
    hid_device* h = openListed();
    ASSERT_NE(h, nullptr);
    h = rebootAndReopen(h, "T1", 1);
    ASSERT_NE(h, nullptr);
    const auto refused = exchange(h, request(0x0100, 0x4000), 0);
    ASSERT_EQ(refused.size(), 1u);
    // The refusal comes back as an acknowledgement that carries code 2.
    expectAck(refused[0], 0x0100, 2, 0x4000);
    // Still on the line, still its bootloader.
    EXPECT_TRUE(listsBootloaderFlash(h));
    // A refused reboot is not counted.
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 1);

    ASSERT_EQ(kelvad_sim_set_bootloader_refuses_reboot("T1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_application_never_starts("T1", 1), 0);
    // Now the reboot goes through and is counted, but the reader comes back as the bootloader
    // again.
    h = rebootAndReopen(h, "T1", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 2);
    EXPECT_EQ(listedIdentity().pid, 0x7a51);
    EXPECT_TRUE(listsBootloaderFlash(h));
    hid_close(h);
}

TEST_F(Reboot, StatusShowsBootCompletionAfterTheBootTime) {
    // K1 starts in bootloader mode, so the reboot brings up the application.
    kelvad_sim_attach("kesta", "K1", 1);
    kelvad_sim_set_boot_time("K1", 100000);
    kelvad_sim_set_reboot_delay("K1", 10);
    hid_device* h = openListed();
    ASSERT_NE(h, nullptr);
    h = rebootAndReopen(h, "K1", 0);
    ASSERT_NE(h, nullptr);
    auto status = exchange(h, request(0x0300, 0x4000), 1);
    ASSERT_EQ(status.size(), 2u);
    // Byte 10 of the status stays 0 until the boot time has passed; setting it to 0 ends the wait.
    EXPECT_EQ(status[1][10], 0);
    kelvad_sim_set_boot_time("K1", 0);
    status = exchange(h, request(0x0300, 0x4000), 1);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1][10], 1);
    hid_close(h);
}

// The restarts an update's tests provoke: a second reader that appears with
// the rebooted one, a reader that never comes back, a chip name that changes
// after a flash, a boot that never completes.
TEST_F(Reboot, UpdateSwitchesTakeEffectAtTheRestart) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    kelvad_sim_set_reboot_delay("T1", 10);
    // A reader cannot be its own twin.
    EXPECT_EQ(kelvad_sim_set_twin_at_reboot("T1", "T1"), -1);
    ASSERT_EQ(kelvad_sim_set_twin_at_reboot("T1", "T2"), 0);
    hid_device* h = openListed();
    ASSERT_NE(h, nullptr);
    rebootAndExpectGone(h);
    ASSERT_EQ(kelvad_sim_wait_attached("T1", 1, 2000), 1);
    ASSERT_EQ(kelvad_sim_wait_attached("T2", 1, 2000), 1);
    std::vector<std::wstring> serials;
    hid_device_info* list = hid_enumerate(0x16d0, 0x7a51);
    for (auto* i = list; i; i = i->next) serials.push_back(i->serial_number ? i->serial_number : L"<none>");
    hid_free_enumeration(list);
    std::sort(serials.begin(), serials.end());
    // The rebooted reader comes back with "-moved" appended to its serial, beside the twin.
    EXPECT_EQ(serials, (std::vector<std::wstring>{L"T1-moved", L"T2"}));

    kelvad_sim_reset();
    ASSERT_GE(kelvad_sim_attach("kesta", "K1", 1), 0);
    kelvad_sim_set_reboot_delay("K1", 10);
    ASSERT_EQ(kelvad_sim_set_chip_after_flash("K1", "STM32G474RF", 1), 0);
    ASSERT_EQ(kelvad_sim_set_never_boot_complete("K1", 1), 0);
    h = openListed();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(exchange(h, request(0x0110, 0x4080), 1).size(), 2u);
    EXPECT_EQ(exchange(h, request(0x0120, 0x4100), 1).size(), 2u);
    // The name changes with the restart, not before.
    auto chip = exchange(h, request(0x0200, 0x4180, 10), 1);
    ASSERT_EQ(chip.size(), 2u);
    // The flashed name takes effect only at the restart.
    EXPECT_EQ(text(chip[1], 5, 52), "STM32G474RE");
    ASSERT_EQ(kelvad_sim_set_stays_away("K1", 1), 0);
    rebootAndExpectGone(h);
    // With mode -1 and 300 ms the wait returns 0. The reader stays away, although the reboot is
    // counted.
    EXPECT_EQ(kelvad_sim_wait_attached("K1", -1, 300), 0);
    EXPECT_EQ(kelvad_sim_reboot_count("K1"), 1);

    ASSERT_EQ(kelvad_sim_set_stays_away("K1", 0), 0);
    // The reader is detached and attached again, and the switches are set afresh before the next
    // reboot.
    kelvad_sim_detach("K1");
    ASSERT_GE(kelvad_sim_attach("kesta", "K1", 1), 0);
    ASSERT_EQ(kelvad_sim_set_chip_after_flash("K1", "STM32G474RF", 1), 0);
    ASSERT_EQ(kelvad_sim_set_never_boot_complete("K1", 1), 0);
    kelvad_sim_set_reboot_delay("K1", 10);
    h = openListed();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(exchange(h, request(0x0110, 0x4080), 1).size(), 2u);
    EXPECT_EQ(exchange(h, request(0x0120, 0x4100), 1).size(), 2u);
    rebootAndExpectGone(h);
    ASSERT_EQ(kelvad_sim_wait_attached("K1", 0, 2000), 1);
    h = openListed();
    ASSERT_NE(h, nullptr);
    chip = exchange(h, request(0x0200, 0x4000, 10), 1);
    ASSERT_EQ(chip.size(), 2u);
    // After the restart the application reports the name set for after the flash.
    EXPECT_EQ(text(chip[1], 5, 52), "STM32G474RF");
    auto status = exchange(h, request(0x0300, 0x4000), 1);
    ASSERT_EQ(status.size(), 2u);
    // With never_boot_complete set, byte 10 stays 0.
    EXPECT_EQ(status[1][10], 0);
    hid_close(h);
}

}  // namespace
}  // namespace simtest
