#include <gtest/gtest.h>

#include <array>
#include <functional>

#include <cstdlib>
#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "firmware_update/package_archive.h"
#include "tests/firmware_update/package_builder.h"
#include "tests/support/log_capture.h"

namespace package_test {
namespace {

using kvd::devices::kelvad::hid::feature::FwUpdate;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;
using Error = FwUpdate::Error;
using State = FwUpdatePrivate::PackageEntry::State;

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
    EXPECT_EQ(log.countContaining(HidLogLevel::Error, "Package entry image.bin is compressed with lzma (zip method 14)"),
              1)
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

// The method is the entry's own, whatever the other entries use: a deflated
// manifest beside a bzip2 image reads both.
TEST_F(PackageReadTest, EntriesAreReadOrRefusedByTheirCompressionMethod) {
    const Bytes image = pattern(70000, 3);
    struct Case {
        const char* what;
        Method method;
        const char* refusal;  // the log line's start, or none when the entry is read
    };
    const std::vector<Case> cases = {
        {"stored", Stored, nullptr},
        {"deflated", Deflated, nullptr},
        {"bzip2", Bzip2, nullptr},
        {"lzma", Lzma, "Package entry image.bin is compressed with lzma (zip method 14)"},
        {"zstd", Zstd, "Package entry image.bin is compressed with zstd (zip method 93)"},
        {"xz", Xz, "Package entry image.bin is compressed with xz (zip method 95)"},
        {"ppmd", Ppmd, "Package entry image.bin is compressed with ppmd-1 (zip method 98)"},
        {"a method nobody names", Method{uint16_t{77}}, "Package entry image.bin is compressed with ?? (zip method "
                                                         "unknown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path zip = dir.file(std::string(c.what) + ".zip");
        writePackage(zip, {{"manifest.json", bytesOf("{}"), Deflated}, {"image.bin", image, c.method}});
        kelvad_test::LogCapture local;
        auto contents = FwUpdatePrivate::readPackage(zip.string(), {{FwUpdatePrivate::MaxImageSize},
                                                                    {{"manifest.json", 0}, {"image.bin", 0}}});
        EXPECT_FALSE(contents.refused);
        EXPECT_EQ(contents.entries["manifest.json"].bytes, bytesOf("{}"));
        const auto& found = contents.entries["image.bin"];
        if (c.refusal == nullptr) {
            EXPECT_EQ(found.state, State::Read);
            EXPECT_EQ(found.bytes, image);
            EXPECT_EQ(local.lines().size(), 0u);
        } else {
            EXPECT_EQ(found.state, State::Refused);
            EXPECT_TRUE(found.bytes.empty());
            EXPECT_EQ(local.countContaining(HidLogLevel::Error, c.refusal), 1);
        }
    }
}

// A libarchive built without a decoder answers ARCHIVE_WARN for its filter and
// would run the outside program instead, here a stand-in that leaves a mark.
TEST_F(PackageReadTest, AFilterThatWouldStartAProgramIsLeftOff) {
    const fs::path bin = dir.file("bin");
    const fs::path mark = dir.file("ran");
    fs::create_directory(bin);
    writeWhole(bin / "lrzip", bytesOf("#!/bin/sh\ntouch '" + mark.string() + "'\ncat >/dev/null\n"));
    fs::permissions(bin / "lrzip", fs::perms::owner_all);
    const fs::path package = dir.file("package.lrz");
    Bytes lrzip = bytesOf("LRZI");
    lrzip.insert(lrzip.end(), {0, 6});
    lrzip.resize(64, 0);
    writeWhole(package, lrzip);
    // The stand-in comes first on the PATH for this test only.
    struct PathFirst {
        std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        explicit PathFirst(const fs::path& dir) { setenv("PATH", (dir.string() + ":" + saved).c_str(), 1); }
        ~PathFirst() { setenv("PATH", saved.c_str(), 1); }
    } pathFirst(bin);

    auto readWith = [&](const std::function<void(archive*)>& filters) {
        archive* a = archive_read_new();
        filters(a);
        archive_read_support_format_raw(a);
        archive_entry* entry = nullptr;
        if (archive_read_open_filename(a, package.c_str(), 10240) == ARCHIVE_OK &&
            archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            std::array<char, 64> sink;
            while (archive_read_data(a, sink.data(), sink.size()) > 0) {
            }
        }
        archive_read_free(a);
    };
    using kvd::devices::kelvad::hid::feature::FilterSupport;
    const FilterSupport filters[] = {archive_read_support_filter_gzip, archive_read_support_filter_lrzip};
    readWith([&](archive* a) {
        EXPECT_EQ(kvd::devices::kelvad::hid::feature::supportInProcessFilters(a, filters), 1);
    });
    EXPECT_FALSE(fs::exists(mark));
    readWith([](archive* a) { EXPECT_EQ(archive_read_support_filter_lrzip(a), ARCHIVE_WARN); });
    EXPECT_TRUE(fs::exists(mark)) << "the filter as libarchive offers it starts the program";
    // The package reader itself: nothing runs, the package is no zip.
    fs::remove(mark);
    EXPECT_TRUE(read(package, "manifest.json").empty());
    EXPECT_FALSE(fs::exists(mark));
}

// Every entry is looked at, also after the wanted ones, up to the bound.
TEST_F(PackageReadTest, APackageOfMoreEntriesThanTheBoundIsRefused) {
    const std::size_t bound = FwUpdatePrivate::MaxPackageEntries;
    auto package = [&](const char* name, std::size_t fillers) {
        std::vector<Entry> entries = {{"manifest.json", bytesOf("{}"), Stored}};
        for (std::size_t i = 0; i < fillers; ++i) entries.push_back({"f" + std::to_string(i), {}, Stored});
        writePackage(dir.file(name), entries);
        return dir.file(name);
    };
    EXPECT_EQ(read(package("full.zip", bound - 1), "manifest.json"), bytesOf("{}"));
    EXPECT_EQ(log.lines().size(), 0u);
    const fs::path over = package("over.zip", bound);
    EXPECT_TRUE(read(over, "manifest.json").empty());
    EXPECT_EQ(log.countContaining(HidLogLevel::Error, "has more than the 1024 entries allowed"), 1);
    EXPECT_TRUE(FwUpdatePrivate::readPackage(over.string(), {{1u << 20}, {{"manifest.json", 0}}}).refused);
}

// The zip reader searches a stream for its next entry and decompresses an
// entry without a size to find its end: neither goes beyond the budget.
TEST_F(PackageReadTest, TheDecompressedBytesLookedThroughAreBounded) {
    const std::size_t budget = FwUpdatePrivate::MaxLookBytes + FwUpdatePrivate::MaxManifestSize;
    const fs::path plain = dir.file("plain.zip");
    writePackage(plain, {{"readme.txt", bytesOf("read me"), Stored}, {"manifest.json", bytesOf("{}"), Deflated}});
    const Bytes zip = readWhole(plain);
    // Padding between the first entry and the second, gzipped twice; without
    // the end record, so that the zip reader takes the entries one after the
    // other and searches the padding for the second.
    auto padded = [&](const char* name, std::size_t zeros) {
        const auto second = std::search(zip.begin() + 4, zip.end(), LocalHeader.begin(), LocalHeader.end());
        const auto end = std::search(second, zip.end(), EndRecord.begin(), EndRecord.end());
        const Bytes inner = gzipWithZeros(Bytes(zip.begin(), second), zeros, Bytes(second, end));
        writeWhole(dir.file(name), compressedWith(inner, archive_write_add_filter_gzip));
        return dir.file(name);
    };
    // An entry of zeros whose size only its data tells, read without the
    // central directory (cut off, as in a package cut short).
    auto streamed = [&](const char* name, std::size_t zeros) {
        writePackage(dir.file(name), {{"zeros.bin", Bytes(zeros, 0), Deflated, true},
                                      {"manifest.json", bytesOf("{}"), Deflated, true}});
        dropCentralDirectory(dir.file(name));
        return dir.file(name);
    };
    struct Case {
        const char* what;
        fs::path package;
        bool read;
    };
    const std::vector<Case> cases = {
        {"nested gzip, a little padding", padded("small.zip.gz.gz", 1u << 20), true},
        {"nested gzip, padding beyond the budget", padded("bomb.zip.gz.gz", budget + 1), false},
        {"a streamed entry within the budget", streamed("small.zip", 1u << 20), true},
        {"a streamed entry beyond the budget", streamed("large.zip", budget + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_test::LogCapture local;
        EXPECT_EQ(read(c.package, "manifest.json", FwUpdatePrivate::MaxManifestSize), c.read ? bytesOf("{}") : Bytes{});
        EXPECT_EQ(local.countContaining(HidLogLevel::Error, "decompresses to more than the"), c.read ? 0 : 1);
    }
}

// The files of one room (an ESP image) share it: each entry is checked
// against what is left before its bytes are read, an entry named twice twice.
TEST_F(PackageReadTest, TheFilesOfOneRoomAreCappedTogether) {
    const Bytes a = pattern(600, 1), b = pattern(600, 2);
    const fs::path zip = dir.file("room.zip");
    writePackage(zip, {{"a.bin", a, Deflated}, {"b.bin", b, Stored}});
    const fs::path streamedZip = dir.file("streamed.zip");
    writePackage(streamedZip, {{"a.bin", a, Deflated, true}, {"b.bin", b, Deflated, true}});
    dropCentralDirectory(streamedZip);
    using Files = std::vector<std::pair<std::string, std::size_t>>;
    struct Case {
        const char* what;
        fs::path package;
        std::vector<std::size_t> rooms;
        Files files;
        State a, b;
    };
    const std::vector<Case> cases = {
        {"both fit", zip, {1200}, {{"a.bin", 0}, {"b.bin", 0}}, State::Read, State::Read},
        {"the second does not fit", zip, {1199}, {{"a.bin", 0}, {"b.bin", 0}}, State::Read, State::Refused},
        {"one named twice fits", zip, {1200}, {{"a.bin", 0}, {"a.bin", 0}}, State::Read, State::Missing},
        {"one named twice does not fit", zip, {1199}, {{"a.bin", 0}, {"a.bin", 0}}, State::Refused, State::Missing},
        {"rooms of their own", zip, {600, 600}, {{"a.bin", 0}, {"b.bin", 1}}, State::Read, State::Read},
        {"one in two rooms", zip, {600, 599}, {{"a.bin", 0}, {"a.bin", 1}}, State::Refused, State::Missing},
        {"sizes only in the data", streamedZip, {1199}, {{"a.bin", 0}, {"b.bin", 0}}, State::Read, State::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_test::LogCapture local;
        auto contents = FwUpdatePrivate::readPackage(c.package.string(), {c.rooms, c.files});
        EXPECT_FALSE(contents.refused);
        EXPECT_EQ(contents.entries["a.bin"].state, c.a);
        EXPECT_EQ(contents.entries["a.bin"].bytes, c.a == State::Read ? a : Bytes{});
        EXPECT_EQ(contents.entries["b.bin"].state, c.b);
        EXPECT_EQ(contents.entries["b.bin"].bytes, c.b == State::Read ? b : Bytes{});
        const int refused = (c.a == State::Refused) + (c.b == State::Refused);
        EXPECT_EQ(local.countContaining(HidLogLevel::Error, "left for"), refused);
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
