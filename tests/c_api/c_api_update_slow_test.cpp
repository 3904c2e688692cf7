// Firmware updates through the C interface that reboot the simulated reader:
// each reboot waits out the real pause and search for the restarted reader.
#include "tests/c_api/c_api_update_fixture.h"

namespace kelvad_capi_test {
namespace {

using SlowUpdateTest = UpdateTest;

TEST_F(SlowUpdateTest, AnStmImageIsFlashedThroughTheBootloaderAndTheReaderRebootedTwice) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const Bytes image = pattern(4807, 3);
    const std::string path = package("stm.zip", {stmImage("stm.bin", TarvoStmVersion + 1)}, {{"stm.bin", image, true}});
    ASSERT_EQ(kelvad_update_device(handle, path.c_str()), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash("T1"), image));
    // Into the bootloader, back out after the transfer, and the two closing reboots.
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 4);
    EXPECT_TRUE(kelvad_device_open(handle));
}

TEST_F(SlowUpdateTest, EspFilesAreFlashedAndAFactoryResetEmptiesTheFlashFirst) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const Bytes first = pattern(3000, 5);
    const Bytes second = pattern(1024, 9);
    // Both images of the versions the reader runs: only a factory reset flashes the ESP one.
    const std::string path = package(
        "esp.zip", {stmImage("stm.bin", TarvoStmVersion), espImage({{"app.bin", 0x10000}, {"data.bin", 0x200000}}, TarvoEspVersion)},
        {{"stm.bin", pattern(96, 1), true}, {"app.bin", first, true}, {"data.bin", second, false}});
    ASSERT_EQ(kelvad_factory_reset_and_update_device(handle, path.c_str()), NO_ERROR);
    EXPECT_EQ(kelvad_sim_received_count(StmFlashOutId), 0);
    EXPECT_GE(kelvad_sim_received_count(EspFlashOutId), 3) << "the whole flash, then one per file";
    for (const auto& [address, bytes] : {std::pair{0x10000u, first}, std::pair{0x200000u, second}}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(flashHolds(espFlash("T1", address), bytes));
    }
    EXPECT_TRUE(kelvad_device_open(handle));
}

TEST_F(SlowUpdateTest, FailuresOfTheReaderEndTheUpdateWithTheirCode) {
    const Bytes image = pattern(480, 1);
    const struct {
        const char* what;
        void (*arrange)();
        kelvad_error_code expected;
    } cases[] = {
        {"a refused block", [] { kelvad_sim_set_refused_block("T1", 2, 3, -1); }, FIRMWARE_UPDATE_FAILED},
        {"a wrong checksum", [] { kelvad_sim_set_wrong_checksum("T1", 1); }, FIRMWARE_UPDATE_FAILED},
        {"two readers after the reboot", [] { kelvad_sim_set_twin_at_reboot("T1", "T2"); },
         FIRMWARE_UPDATE_TOO_MANY_DEVICES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        const unsigned int handle = attachAndOpen("tarvo", "T1");
        c.arrange();
        const std::string path = package(std::string(c.what) + ".zip", {stmImage("stm.bin", TarvoStmVersion + 1)},
                                         {{"stm.bin", image, true}});
        EXPECT_EQ(kelvad_update_device(handle, path.c_str()), c.expected);
        kelvad_free_device(handle);
        forget(handle);
    }
}

TEST_F(SlowUpdateTest, AReaderReportingAnotherRevisionAfterTheTransferIsUpdatedAgain) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const Bytes image = pattern(960, 4);
    ASSERT_EQ(kelvad_sim_set_chip_after_flash("T1", "STM32F401CC-B", 1), 0);
    // The images for either revision; the second names the one the reader turns into.
    json other = stmImage("stm-b.bin", TarvoStmVersion + 1);
    other["revision"] = "STM32F401CC-B";
    const Bytes imageB = pattern(960, 8);
    const std::string path = package("rev.zip", {stmImage("stm.bin", TarvoStmVersion + 1), other},
                                     {{"stm.bin", image, true}, {"stm-b.bin", imageB, true}});
    ASSERT_EQ(kelvad_update_device(handle, path.c_str()), NO_ERROR);
    EXPECT_EQ(kelvad_sim_received_count(StmFlashOutId), 2);
    EXPECT_TRUE(flashHolds(stmFlash("T1"), imageB));
}

}  // namespace
}  // namespace kelvad_capi_test
