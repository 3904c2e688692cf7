#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "tests/firmware_update/package_builder.h"
#include "tests/support/log_capture.h"

namespace package_test {
namespace {

using kvd::devices::kelvad::hid::feature::FwUpdate;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;
using Error = FwUpdate::Error;

class PackageReadTest : public ::testing::Test {
protected:
    Bytes read(const fs::path& path, const std::string& name, std::size_t cap = FwUpdatePrivate::MaxImageSize) {
        return FwUpdatePrivate::readFileFromArchive(path.string(), name, cap);
    }
    TempDir dir;
    kelvad_test::LogCapture log;
};

TEST_F(PackageReadTest, EntriesAreFoundByTheirExactStoredNameStoredOrDeflated) {
    const Bytes big = pattern(200000, 1);
    const Bytes small = pattern(300, 2);
    const fs::path zip = dir.file("package.zip");
    writePackage(zip, {{"manifest.json", bytesOf("{}"), false},
                       {"stm.bin", big, true},
                       {"esp/app.bin", small, false},
                       {"twice.bin", pattern(10, 3), true},
                       {"twice.bin", pattern(20, 4), false},
                       {"empty.bin", {}, false}});
    struct Case {
        const char* name;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"manifest.json", bytesOf("{}")},
        {"stm.bin", big},
        {"esp/app.bin", small},
        {"twice.bin", pattern(10, 3)},  // the first of a name counts
        {"app.bin", {}},                // no stripping of directories
        {"STM.bin", {}},                // no case folding
        {"stm.bin ", {}},
        {"empty.bin", {}},              // 0 bytes count as missing
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(zip, c.name), c.expected);
    }
    EXPECT_TRUE(read(zip, std::string("stm.bin\0x", 9)).empty()) << "a NUL inside a manifest name matches nothing";
    EXPECT_EQ(log.lines().size(), 0u) << "a missing entry is not logged";
}

TEST_F(PackageReadTest, BrokenPackagesAndOversizeEntriesAreRefusedWithALogLine) {
    const Bytes image = pattern(50000, 5);
    const fs::path good = dir.file("good.zip");
    writePackage(good, {{"manifest.json", bytesOf("{}"), true}, {"image.bin", image, true}});
    const Bytes zip = readWhole(good);

    struct Case {
        const char* what;
        std::function<fs::path()> make;
        std::size_t cap;
    };
    auto variant = [&](const char* name, const std::function<void(Bytes&)>& change) {
        return [&, name, change] {
            Bytes bytes = zip;
            change(bytes);
            writeWhole(dir.file(name), bytes);
            return dir.file(name);
        };
    };
    const std::vector<Case> cases = {
        {"not a zip", variant("text.zip", [](Bytes& b) { b = bytesOf("just some text, no archive"); }),
         FwUpdatePrivate::MaxImageSize},
        {"truncated to a half", variant("half.zip", [](Bytes& b) { b.resize(b.size() / 2); }),
         FwUpdatePrivate::MaxImageSize},
        {"compressed data garbled", variant("garbled.zip", [](Bytes& b) {
             for (std::size_t i = 400; i < 440; ++i) b[i] ^= 0x5a;
         }), FwUpdatePrivate::MaxImageSize},
        {"absurd declared size",
         [&] {
             const fs::path p = dir.file("absurd.zip");
             writeWhole(p, zip);
             patchDeclaredSize(p, "image.bin", 0xFFFFFFF0u);
             return p;
         },
         FwUpdatePrivate::MaxImageSize},
        {"declared size smaller than the data",
         [&] {
             const fs::path p = dir.file("short.zip");
             writeWhole(p, zip);
             patchDeclaredSize(p, "image.bin", 100);
             return p;
         },
         FwUpdatePrivate::MaxImageSize},
        {"larger than the cap", [&] { return good; }, image.size() - 1},
        // Reading it would have liblzma allocate the 1 GiB its header asks for.
        {"an lzma entry",
         [&] {
             const fs::path p = dir.file("lzma.zip");
             writeWhole(p, zipWithLzmaEntry("image.bin", 1u << 30));
             return p;
         },
         FwUpdatePrivate::MaxImageSize},
        {"no such file", [&] { return dir.file("absent.zip"); }, FwUpdatePrivate::MaxImageSize},
        {"a directory", [&] { return dir.file(""); }, FwUpdatePrivate::MaxImageSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = static_cast<int>(log.lines().size());
        EXPECT_TRUE(read(c.make(), "image.bin", c.cap).empty());
        EXPECT_GT(static_cast<int>(log.lines().size()), before);
    }
    EXPECT_EQ(log.countContaining(HidLogLevel::Error, "Package entry image.bin is stored as ZIP 6.3 (lzma)"), 1)
        << "refused before its data is decoded";
    EXPECT_EQ(read(good, "image.bin", image.size()), image) << "an entry of exactly the cap is read";
}

// A package compressed as a whole still reads where the filter's memory is
// bounded; lzma, xz, lzip and zstd let a few header bytes decide how much is
// allocated (up to gigabytes), so such a package is refused with a log line.
TEST_F(PackageReadTest, APackageCompressedWholeReadsOnlyThroughFiltersOfBoundedMemory) {
    const Bytes image = pattern(5000, 6);
    const fs::path zip = dir.file("plain.zip");
    writePackage(zip, {{"manifest.json", bytesOf("{}"), true}, {"image.bin", image, true}});
    struct Case {
        const char* what;
        int (*filter)(archive*);
        bool read;
    };
    const Case cases[] = {
        {"gzip", archive_write_add_filter_gzip, true},  {"bzip2", archive_write_add_filter_bzip2, true},
        {"xz", archive_write_add_filter_xz, false},     {"lzma", archive_write_add_filter_lzma, false},
        {"lzip", archive_write_add_filter_lzip, false}, {"zstd", archive_write_add_filter_zstd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path compressed = dir.file(std::string("package.zip.") + c.what);
        compressWhole(zip, compressed, c.filter);
        const int before = static_cast<int>(log.lines().size());
        EXPECT_EQ(read(compressed, "image.bin"), c.read ? image : Bytes{});
        EXPECT_EQ(static_cast<int>(log.lines().size()) > before, !c.read);
    }
}

TEST_F(PackageReadTest, AnImageIsCheckedAgainstItsCrc32WhereTheManifestGivesOne) {
    const Bytes data = pattern(1000, 9);
    struct Case {
        const char* what;
        Bytes data;
        uint32_t crc;
        Error expected;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no crc32", data, 0, Error::Ok, nullptr},
        {"matching crc32", data, crcOf(data), Error::Ok, nullptr},
        {"other crc32", data, crcOf(data) ^ 1, Error::FileCheckFailed, "File img.bin fails its crc32 check"},
        {"no bytes", {}, 0, Error::FileNotFound, "Can't open file: img.bin"},
        {"no bytes, with crc32", {}, 1234, Error::FileNotFound, "Can't open file: img.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_test::LogCapture local;
        EXPECT_EQ(FwUpdatePrivate::checkUpdateFile("img.bin", c.crc, c.data), c.expected);
        if (c.logged) {
            EXPECT_EQ(local.countContaining(HidLogLevel::Error, c.logged), 1);
        } else {
            EXPECT_EQ(local.lines().size(), 0u);
        }
    }
}

}  // namespace
}  // namespace package_test
