// Whole firmware updates of a session against the simulated reader and its
// bootloader: each reboot waits out the real pause and search, and the ESP
// stages wait for the reader to report its boot complete.
#include "tests/e2e/update_e2e_fixture.h"

namespace kelvad_e2e {
namespace {

TEST_F(UpdateE2E, AFullUpdateFlashesEveryImageAndEndsWithTwoReboots) {
    auto device = attachAndOpen("tarvo", "U1");
    const Bytes stm = pattern(4807, 2);
    const Bytes app = pattern(3000, 6);
    const Bytes data = pattern(700, 11);
    const std::string path = package({stmImage("stm.bin", TarvoStmVersion + 1),
                                      espImage({{"app.bin", 0x10000}, {"data.bin", 0x300000}}, TarvoEspVersion + 1)},
                                     {{"stm.bin", stm}, {"app.bin", app}, {"data.bin", data, false}});
    const size_t mark = kelvad_sim_traffic_count();
    ASSERT_EQ(update(*device, path), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash("U1"), stm));
    EXPECT_TRUE(flashHolds(espFlash("U1", 0x10000), app));
    EXPECT_TRUE(flashHolds(espFlash("U1", 0x300000), data));
    // The files go from the last in the manifest to the first.
    EXPECT_EQ(espFlashOutAddresses(mark), (std::vector<uint32_t>{0x300000, 0x10000}));
    EXPECT_EQ(kelvad_sim_reboot_count("U1"), 4);
    EXPECT_EQ(log.count("Previous (STM32F401CC) and current (STM32F401CC) revision"), 1);
    EXPECT_EQ(countPrefix("Firmware update finished in "), 1);
    EXPECT_TRUE(device->isOpen());
}

// A package as zip tools write it with bzip2: the reader gets every image
// byte for byte, whatever method each entry of the package uses.
TEST_F(UpdateE2E, StoredDeflatedAndBzip2EntriesUpdateTheReaderByteForByte) {
    auto device = attachAndOpen("tarvo", "U1");
    const Bytes stm = pattern(4807, 3);
    const Bytes boot = pattern(2500, 4);
    const Bytes app = pattern(3000, 5);
    const Bytes data = pattern(700, 12);
    const std::string path = package(
        {stmImage("stm.bin", TarvoStmVersion + 1),
         espImage({{"boot.bin", 0x1000}, {"app.bin", 0x10000}, {"data.bin", 0x300000}}, TarvoEspVersion + 1)},
        {{"stm.bin", stm, Bzip2}, {"boot.bin", boot, Stored}, {"app.bin", app, Bzip2}, {"data.bin", data, Deflated}});
    ASSERT_EQ(update(*device, path), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash("U1"), stm));
    EXPECT_TRUE(flashHolds(espFlash("U1", 0x1000), boot));
    EXPECT_TRUE(flashHolds(espFlash("U1", 0x10000), app));
    EXPECT_TRUE(flashHolds(espFlash("U1", 0x300000), data));
}

TEST_F(UpdateE2E, AnUpToDatePackageFlashesNothingAndStillRebootsTwice) {
    auto device = attachAndOpen("tarvo", "U1");
    const std::string path = package({stmImage("stm.bin", TarvoStmVersion), espImage({{"app.bin", 0}}, TarvoEspVersion)},
                                     {{"stm.bin", pattern(96, 1)}, {"app.bin", pattern(64, 2)}});
    ASSERT_EQ(update(*device, path), NO_ERROR);
    EXPECT_EQ(kelvad_sim_received_count(StmFlashOutId), 0);
    EXPECT_EQ(kelvad_sim_received_count(EspFlashOutId), 0);
    EXPECT_EQ(kelvad_sim_reboot_count("U1"), 2);
    EXPECT_EQ(countPrefix("Firmware update finished in "), 1);
}

TEST_F(UpdateE2E, AReaderInItsBootloaderIsFlashedWithoutARebootFirst) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "U1", 0), 0);
    const auto ids = idsOf("tarvo");
    auto device = std::make_unique<HidSerialDevice>(descriptor(ids.listedType, "U1", ids.pid), OpenMode::Bootloader);
    ASSERT_TRUE(device->isInBootloader());
    const int rebootsBefore = kelvad_sim_reboot_count("U1");
    const Bytes stm = pattern(480, 7);
    ASSERT_EQ(update(*device, package({stmImage("stm.bin", TarvoStmVersion + 1)}, {{"stm.bin", stm}})), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash("U1"), stm));
    // Out of the bootloader after the transfer, then the two closing reboots.
    EXPECT_EQ(kelvad_sim_reboot_count("U1") - rebootsBefore, 3);
}

TEST_F(UpdateE2E, AReaderThatNeverCompletesItsBootFailsTheEspStage) {
    auto device = attachAndOpen("tarvo", "U1");
    ASSERT_EQ(kelvad_sim_set_never_boot_complete("U1", 1), 0);
    const std::string path = package({stmImage("stm.bin", TarvoStmVersion), espImage({{"app.bin", 0}}, TarvoEspVersion + 1)},
                                     {{"stm.bin", pattern(96, 1)}, {"app.bin", pattern(64, 2)}});
    EXPECT_EQ(update(*device, path), FIRMWARE_UPDATE_FAILED);
    EXPECT_EQ(kelvad_sim_received_count(EspFlashOutId), 0);
    EXPECT_EQ(log.count("Flashing failed with error 9"), 1);
    EXPECT_TRUE(device->isOpen());
}

}  // namespace
}  // namespace kelvad_e2e
