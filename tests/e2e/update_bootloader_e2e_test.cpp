// Updates whose reboots leave the reader in its bootloader, and a healthy one
// beside them. The session searches under shortened limits and the simulated
// reader restarts quickly, so no reconnect waits out the library's real pause
// and search.
#include <memory>

#include "tests/e2e/update_e2e_fixture.h"

namespace kelvad_e2e {
namespace {

constexpr const char* kUpdatedReader = "B1";
constexpr int kQuickRebootMs = 50;
constexpr const char* kStillInBootloader = "The reader still runs its bootloader after the closing reboots";

class BootloaderUpdateE2E : public UpdateE2E {
protected:
    std::unique_ptr<HidSerialDevice> openQuickTarvo() {
        EXPECT_GE(kelvad_sim_attach("tarvo", kUpdatedReader, 0), 0);
        EXPECT_EQ(kelvad_sim_set_reboot_delay(kUpdatedReader, kQuickRebootMs), 0);
        const auto ids = idsOf("tarvo");
        return std::make_unique<HidSerialDevice>(descriptor(ids.listedType, kUpdatedReader, ids.pid),
                                                 OpenMode::Normal, nullptr, kShortSearch);
    }
    std::string newerStm(const Bytes& image) {
        return package({stmImage("stm.bin", TarvoStmVersion + 1)}, {{"stm.bin", image}});
    }
    std::string upToDate() { return package({stmImage("stm.bin", TarvoStmVersion)}, {{"stm.bin", pattern(96, 1)}}); }
};

TEST_F(BootloaderUpdateE2E, AHealthyUpdateEndsWithTheApplicationRunning) {
    auto device = openQuickTarvo();
    const Bytes image = pattern(960, 3);
    ASSERT_EQ(update(*device, newerStm(image)), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash(kUpdatedReader), image));
    EXPECT_EQ(kelvad_sim_reboot_count(kUpdatedReader), 4);
    EXPECT_TRUE(device->isOpen());
    EXPECT_FALSE(device->isInBootloader());
    EXPECT_EQ(log.count(kStillInBootloader), 0);
}

// A reconnect finds a reader in every case, so each reboot reports success;
// only the reader's mode at the end tells the update failed.
TEST_F(BootloaderUpdateE2E, AReaderLeftInItsBootloaderFailsTheUpdate) {
    const Bytes image = pattern(960, 5);
    const struct {
        const char* what;
        void (*arrange)();
        bool flashes;  // the package holds a newer STM image
        int reboots;   // the restarts the reader went through
    } cases[] = {
        // Into the bootloader; every reboot out of it is refused.
        {"the bootloader refuses its reboots with a device code",
         [] { kelvad_sim_set_bootloader_refuses_reboot(kUpdatedReader, 2); }, true, 1},
        // Into the bootloader, out after the transfer, and the two closing reboots.
        {"the flashed application never starts", [] { kelvad_sim_set_application_never_starts(kUpdatedReader, 1); },
         true, 4},
        // Nothing to flash: only the two closing reboots.
        {"the closing reboots end in the bootloader",
         [] { kelvad_sim_set_application_never_starts(kUpdatedReader, 1); }, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        LogCapture caseLog;
        auto device = openQuickTarvo();
        c.arrange();
        EXPECT_EQ(update(*device, c.flashes ? newerStm(image) : upToDate()), FIRMWARE_UPDATE_FAILED);
        EXPECT_EQ(caseLog.count(kStillInBootloader), 1);
        if (c.flashes) {
            EXPECT_TRUE(flashHolds(stmFlash(kUpdatedReader), image));
        }
        EXPECT_EQ(kelvad_sim_reboot_count(kUpdatedReader), c.reboots);
        // The session stays open on the bootloader it found.
        EXPECT_TRUE(device->isOpen());
        EXPECT_TRUE(device->isInBootloader());
    }
}

}  // namespace
}  // namespace kelvad_e2e
