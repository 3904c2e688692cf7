// Firmware updates through the C interface that reboot the simulated reader:
// each reboot waits out the real pause and search for the restarted reader.
#include <clocale>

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

// Another Tarvo waits in its bootloader, as one left there by a failed update
// does, in either attach order: each reboot of the update comes back to the
// Tarvo being updated, and the other one is neither rebooted nor written.
TEST_F(SlowUpdateTest, AnUpdateNeverWritesIntoAnotherTarvoWaitingInItsBootloader) {
    const Bytes image = pattern(960, 7);
    const std::string path = package("stm.zip", {stmImage("stm.bin", TarvoStmVersion + 1)}, {{"stm.bin", image, true}});
    for (const bool otherFirst : {true, false}) {
        SCOPED_TRACE(otherFirst ? "the other Tarvo attached first" : "the updated Tarvo attached first");
        kelvad_sim_reset();
        for (const char* reader : otherFirst ? std::vector{"B2", "A1"} : std::vector{"A1", "B2"}) {
            ASSERT_GE(kelvad_sim_attach("tarvo", reader, reader == std::string("B2")), 0);
        }
        unsigned int handle = 0;
        ASSERT_EQ(open(listed("A1"), &handle), NO_ERROR);

        EXPECT_EQ(kelvad_update_device(handle, path.c_str()), NO_ERROR);
        EXPECT_TRUE(flashHolds(stmFlash("A1"), image));
        EXPECT_EQ(kelvad_sim_reboot_count("A1"), 4);
        EXPECT_TRUE(kelvad_device_open(handle));
        EXPECT_EQ(kelvad_sim_wait_attached("A1", 0, 0), 1) << "back in its application";
        EXPECT_TRUE(stmFlash("B2").empty());
        EXPECT_EQ(kelvad_sim_reboot_count("B2"), 0);
        EXPECT_EQ(kelvad_sim_wait_attached("B2", 1, 0), 1) << "still in its bootloader";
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

// Packages as tools write them, each an update of its own. The process runs
// in the C locale it started in.
struct ToolPackage {
    const char* what;
    const char* image;  // the STM image's entry name
    std::vector<Entry> before;  // entries ahead of the manifest
    Method method;
    bool toAPipe;  // sizes in data descriptors
    int (*wholeFilter)(archive*);  // compressed as a whole after zipping, or not
};

// The case's name in the test's name, not its bytes.
void PrintTo(const ToolPackage& p, std::ostream* os) { *os << p.what; }

class ToolPackageTest : public UpdateTest, public ::testing::WithParamInterface<ToolPackage> {};

TEST_P(ToolPackageTest, UpdatesTheReader) {
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    const ToolPackage& p = GetParam();
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const Bytes image = pattern(2900, 6);
    const json manifest = {{"productName", "Tarvo"},
                           {"supportedRefNumbers", {TarvoRef}},
                           {"images", {stmImage(p.image, TarvoStmVersion + 1)}}};
    std::vector<Entry> entries = p.before;
    entries.push_back({"manifest.json", bytesOf(manifest.dump()), p.method, p.toAPipe});
    entries.push_back({p.image, image, p.method, p.toAPipe});
    fs::path path = dir.file("package.zip");
    writePackage(path, entries);
    if (p.wholeFilter != nullptr) {
        compressWhole(path, dir.file("package.zip.z"), p.wholeFilter);
        path = dir.file("package.zip.z");
    }
    ASSERT_EQ(kelvad_update_device(handle, path.c_str()), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash("T1"), image));
    EXPECT_TRUE(kelvad_device_open(handle));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolPackageTest,
    ::testing::Values(
        ToolPackage{"ZipfileNameBeyondAsciiAheadOfTheManifest", "stm.bin",
                    {{"\xC3\x84nderungen.txt", bytesOf("neu"), Deflated}}, Deflated, false, nullptr},
        ToolPackage{"ZipfileImageNamedBeyondAscii", "Firmware-\xC3\xA4\xE2\x82\xAC.bin", {}, Deflated, false, nullptr},
        ToolPackage{"Bzip2ToAPipeGzippedWhole", "stm.bin", {}, Bzip2, true, archive_write_add_filter_gzip}),
    [](const ::testing::TestParamInfo<ToolPackage>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kelvad_capi_test
