// Firmware updates through the C interface: what is answered before the
// reader is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/c_api/c_api_update_fixture.h"

namespace kelvad_capi_test {
namespace {

TEST_F(UpdateTest, ChecksBeforeTheReaderIsTouched) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    EXPECT_TRUE(kelvad_device_update_supported(handle));
    // Handle 0 stands for an unknown handle here and in the cases below, where it gives
    // INVALID_ARGUMENT.
    EXPECT_FALSE(kelvad_device_update_supported(0));
    // The manifest text is not valid JSON, so this package counts as not a manifest.
    const std::string invalid = package("invalid.zip", {}, {{"manifest.json", bytesOf("{images"), true}});
    // Written with writePackage rather than package, so the manifest lists only a foreign
    // reference number and no product name.
    const std::string otherReader = [&] {
        const json manifest = {{"supportedRefNumbers", {"QT XYZ 1"}}, {"images", json::array()}};
        const auto path = dir.file("other.zip");
        package_test::writePackage(path, {{"manifest.json", bytesOf(manifest.dump()), true}});
        return path.string();
    }();
    // The manifest names stm.bin, but no such entry is written, which gives
    // FIRMWARE_UPDATE_FILE_NOT_FOUND rather than FILE_NOT_VALID.
    const std::string missingImage = package("noimage.zip", {stmImage("stm.bin", TarvoStmVersion + 1)}, {});

    // An unknown handle gives INVALID_ARGUMENT even with no path, while a known handle with no
    // path gives UNKNOWN_ERROR, so the handle is checked first.
    const struct {
        const char* what;
        unsigned int handle;
        const char* path;
        kelvad_error_code expected;
    } cases[] = {
        {"unknown handle", 0, invalid.c_str(), INVALID_ARGUMENT},
        {"unknown handle, no path", 0, nullptr, INVALID_ARGUMENT},
        {"no path", handle, nullptr, UNKNOWN_ERROR},
        {"no such file", handle, "/nonexistent/package.zip", FIRMWARE_UPDATE_FILE_NOT_FOUND},
        {"not a manifest", handle, invalid.c_str(), FIRMWARE_UPDATE_FILE_NOT_VALID},
        {"for another reader", handle, otherReader.c_str(), FIRMWARE_UPDATE_FILE_NOT_VALID},
        {"image missing", handle, missingImage.c_str(), FIRMWARE_UPDATE_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kelvad_update_device(c.handle, c.path), c.expected);
        // Both entry points must answer each case with the same code.
        EXPECT_EQ(kelvad_factory_reset_and_update_device(c.handle, c.path), c.expected);
    }
    // Neither a reboot report nor a simulated reboot may follow any of the cases above.
    EXPECT_EQ(kelvad_sim_received_count(kReboot), 0);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 0);
    EXPECT_TRUE(kelvad_device_open(handle));
}

// Packages that could make the checks take minutes or gigabytes, and entries
// in a method no package may use, are refused before the reader is touched.
TEST_F(UpdateTest, HostilePackagesAreRefusedBeforeTheReaderIsTouched) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const Bytes stm = pattern(480, 1);
    const Bytes app = pattern(300, 2);
    const json newStm = stmImage("stm.bin", TarvoStmVersion + 1);
    // Pairs the new STM image with an ESP image whose file list and maxFlashSize each case
    // chooses.
    auto withEsp = [&](std::vector<std::pair<std::string, uint32_t>> files, uint32_t maxFlashSize) {
        json esp = espImage(files, TarvoEspVersion + 1);
        esp["maxFlashSize"] = maxFlashSize;
        return std::vector<json>{newStm, esp};
    };
    std::vector<Entry> manyEntries = {{"stm.bin", stm}};
    // Pads the list with empty stored entries until it holds MaxPackageEntries; the case built
    // from it expects the package to be refused.
    while (manyEntries.size() < FwUpdatePrivate::MaxPackageEntries) {
        manyEntries.push_back({"doc" + std::to_string(manyEntries.size()), {}, Stored});
    }
    // The 21.6 KB package: one 16 MiB entry named 64 times.
    const std::vector<std::pair<std::string, uint32_t>> sixtyFour(64, {"big.bin", 0});
    // Names app.bin MaxPackageEntries + 1 times, one file more than the limit.
    const std::vector<std::pair<std::string, uint32_t>> tooMany(FwUpdatePrivate::MaxPackageEntries + 1,
                                                                {"app.bin", 0});
    struct Case {
        const char* what;
        std::string path;
    };
    // In the flash case, the two 300-byte files add up to 600 bytes, one more than the
    // maxFlashSize of 599.
    std::vector<Case> cases = {
        {"STM image in lzma", package("lzma.zip", {newStm}, {{"stm.bin", stm, Lzma}})},
        {"STM image in xz", package("xz.zip", {newStm}, {{"stm.bin", stm, Xz}})},
        {"STM image in zstd", package("zstd.zip", {newStm}, {{"stm.bin", stm, Zstd}})},
        {"STM image in ppmd", package("ppmd.zip", {newStm}, {{"stm.bin", stm, Ppmd}})},
        {"ESP file in xz",
         package("esp-xz.zip", withEsp({{"app.bin", 0}}, FwUpdate::DefaultMaxFlashSize),
                 {{"stm.bin", stm}, {"app.bin", app, Xz}})},
        {"ESP files over maxFlashSize together",
         package("flash.zip", withEsp({{"app.bin", 0}, {"app2.bin", 0x1000}}, 599),
                 {{"stm.bin", stm}, {"app.bin", app}, {"app2.bin", app}})},
        {"one 16 MiB ESP entry named 64 times",
         package("sixtyfour.zip", withEsp(sixtyFour, FwUpdate::DefaultMaxFlashSize),
                 {{"stm.bin", stm}, {"big.bin", Bytes(16u << 20, 0)}})},
        {"more ESP files than a package holds",
         package("files.zip", withEsp(tooMany, FwUpdate::DefaultMaxFlashSize), {{"stm.bin", stm}, {"app.bin", app}})},
        {"more entries than a package holds", package("entries.zip", {newStm}, manyEntries)},
    };
    // A valid package behind padding that the zip reader would search, gzipped twice.
    const Bytes zip = readWhole(package("inner.zip", {newStm}, {{"stm.bin", stm}}));
    // The search starts at offset 4 to skip the local header at offset 0, so that it finds the
    // second entry's header, where the padding is inserted.
    const auto second = std::search(zip.begin() + 4, zip.end(), LocalHeader.begin(), LocalHeader.end());
    // The zeros between the two entries run 2 MiB past MaxLookBytes.
    const Bytes inner = gzipWithZeros(Bytes(zip.begin(), second), FwUpdatePrivate::MaxLookBytes + (2u << 20),
                                      Bytes(second, zip.end()));
    // The padded zip is gzipped inside gzipWithZeros and once more here, so two layers of gzip
    // wrap it.
    writeWhole(dir.file("bomb.zip.gz.gz"), compressedWith(inner, archive_write_add_filter_gzip));
    cases.push_back({"nested gzip hiding padding", dir.file("bomb.zip.gz.gz").string()});
    // The zip reader would keep every record before the first entry; records
    // that share one local header it returns once, so no entry count sees them.
    auto withCentral = [&](const char* name, std::size_t records, uint16_t commentSize) {
        Bytes bytes = readWhole(package(name, {newStm}, {{"stm.bin", stm}}));
        // Adds central records for stm.bin, each with a comment of commentSize bytes.
        EXPECT_TRUE(addCentralRecords(bytes, "stm.bin", records, commentSize));
        writeWhole(dir.file(name), bytes);
        return dir.file(name).string();
    };
    cases.push_back({"central records sharing one local header",
                     withCentral("shared.zip", 4 * FwUpdatePrivate::MaxPackageEntries, 0)});
    // Seventeen comments of 0xFFFF bytes each add 17 × 65535 = 1,114,095 bytes to the central
    // directory alone.
    cases.push_back({"a central directory past its bound", withCentral("comments.zip", 17, 0xFFFF)});
    // 16 GiB that take a few kilobytes of disk; libarchive would search all of
    // it for the data descriptor of the lzma entry after the image.
    const json manifest = {{"productName", "Tarvo"}, {"supportedRefNumbers", {TarvoRef}}, {"images", {newStm}}};
    const std::string sparse = dir.file("sparse.zip").string();
    // The size is built as uint64_t because 16 << 30 is 2^34, which does not fit in a 32-bit int.
    EXPECT_TRUE(kelvad_test::writeSparsePackage(
        sparse,
        {kelvad_test::rawEntry("manifest.json", bytesOf(manifest.dump()), kelvad_test::ZipDeflated),
         kelvad_test::rawEntry("stm.bin", stm, kelvad_test::ZipStored)},
        uint64_t{16} << 30));
    cases.push_back({"a sparse file of 16 GiB", sparse});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kelvad_update_device(handle, c.path.c_str()), FIRMWARE_UPDATE_FILE_NOT_VALID);
    }
    // None of the packages above may lead to a reboot or to any flash transfer.
    EXPECT_EQ(kelvad_sim_received_count(kReboot), 0);
    EXPECT_EQ(kelvad_sim_received_count(StmFlashOutId), 0);
    EXPECT_EQ(kelvad_sim_received_count(EspFlashOutId), 0);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 0);
    EXPECT_TRUE(kelvad_device_open(handle));
}

// A FIFO would block the reader's protocol thread in open() for good (and
// with it the close at exit); a device may have effects of its own.
TEST_F(UpdateTest, APathThatIsNoRegularFileIsAnsweredAtOnce) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const fs::path fifo = dir.file("package.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.file("directory.zip"));
    // A FIFO, a directory and two character devices, none of which is a regular file.
    const std::string paths[] = {fifo.string(), dir.file("directory.zip").string(), "/dev/null", "/dev/zero"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // The call runs on its own thread so that a blocking open shows up as a failure instead of
        // hanging the test.
        auto update = std::async(std::launch::async, [&] { return kelvad_update_device(handle, path.c_str()); });
        if (update.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the update blocks";
            // A writer lets the blocked open() go.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // get() still waits for the call, which only ends once the blocked open has been released.
        EXPECT_EQ(update.get(), FIRMWARE_UPDATE_FILE_NOT_VALID);
    }
    EXPECT_EQ(kelvad_sim_received_count(kReboot), 0);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 0);
    EXPECT_TRUE(kelvad_device_open(handle));
}

TEST_F(UpdateTest, AClosedReaderAnswersDeviceClosed) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const std::string path = package("p.zip", {}, {});
    ASSERT_EQ(kelvad_sim_detach("T1"), 0);
    // Waits until the library has seen the detach, so that the update meets a handle that is
    // already closed.
    ASSERT_TRUE(eventually([&] { return !kelvad_device_open(handle); }));
    // The package is empty, yet the answer is DEVICE_CLOSED rather than a package error.
    EXPECT_EQ(kelvad_update_device(handle, path.c_str()), DEVICE_CLOSED);
}

TEST_F(UpdateTest, AReaderWithoutTheRebootIntoItsBootloaderCannotBeUpdated) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    // The capability list leaves out the reboot report, 0x0100.
    const uint16_t withoutReboot[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0080, 0x0200,
                                      0x0210, 0x0220, 0x0300, 0x0040, 0x0320, 0x0330, 0x0500};
    ASSERT_EQ(kelvad_sim_set_capabilities("T1", 0, withoutReboot, std::size(withoutReboot)), 0);
    unsigned int handle = 0;
    ASSERT_EQ(open(listed("T1"), &handle), NO_ERROR);
    EXPECT_FALSE(kelvad_device_update_supported(handle));
    // The path is not looked at.
    EXPECT_EQ(kelvad_update_device(handle, "/nonexistent/package.zip"), UNSUPPORTED_OPERATION);
    // A null path still gives UNKNOWN_ERROR, so it is checked before the missing reboot capability
    // is.
    EXPECT_EQ(kelvad_update_device(handle, nullptr), UNKNOWN_ERROR);
}

}  // namespace
}  // namespace kelvad_capi_test
