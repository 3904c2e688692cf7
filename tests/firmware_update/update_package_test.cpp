#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <future>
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

// The package's file bounds what an update reads of it, whatever its entries
// claim. A sparse file of gigabytes costs no disk, and libarchive would
// search all of it for the data descriptor of an entry it skips: such a file
// is refused by its size before a byte of it is read. Within the bound the
// same package reads.
TEST_F(PackageReadTest, APackageFileBeyondTheBoundIsRefusedBeforeItIsRead) {
    const Bytes image = pattern(4000, 8);
    const std::vector<kelvad_test::RawEntry> entries = {
        kelvad_test::rawEntry("manifest.json", bytesOf("{}"), kelvad_test::ZipStored),
        kelvad_test::rawEntry("stm.bin", image, kelvad_test::ZipStored)};
    struct Case {
        const char* what;
        uint64_t size;
        bool read;
    };
    const Case cases[] = {
        {"16 GiB", uint64_t{16} << 30, false},
        {"a byte beyond the bound", FwUpdatePrivate::MaxPackageFileSize + 1, false},
        {"at the bound", FwUpdatePrivate::MaxPackageFileSize, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sparse = dir.file("sparse.zip");
        ASSERT_TRUE(kelvad_test::writeSparsePackage(sparse.string(), entries, c.size));
        kelvad_test::LogCapture local;
        auto contents = FwUpdatePrivate::readPackage(sparse.string(), {{FwUpdatePrivate::MaxImageSize},
                                                                       {{"manifest.json", 0}, {"stm.bin", 0}}});
        EXPECT_EQ(contents.refused, !c.read);
        EXPECT_EQ(contents.entries["manifest.json"].bytes, c.read ? bytesOf("{}") : Bytes{});
        EXPECT_EQ(contents.entries["stm.bin"].bytes, c.read ? image : Bytes{});
        EXPECT_EQ(local.countContaining(HidLogLevel::Error, "more than the 67108864 an update package may hold"),
                  c.read ? 0 : 1);
    }
}

// zip's -fz writes a zip64 archive. A self-extracting stub put in front of it
// leaves its zip64 offsets counting from the archive's own start (zip's -A
// cannot mend them), which libarchive does not correct as it does for the
// plain end record.
TEST_F(PackageReadTest, AZip64PackageReadsAlsoWithAStubInFront) {
    const Bytes image = pattern(3000, 2);
    const fs::path plain = dir.file("plain.zip");
    writePackage(plain, {{"manifest.json", bytesOf("{}"), Deflated}, {"stm.bin", image, Stored}});
    const Bytes zip = readWhole(plain);
    Bytes zip64 = zip;
    ASSERT_TRUE(addZip64End(zip64, getLe(zip, endRecordAt(zip) + 16, 4)));
    Bytes stub = bytesOf("#!/bin/sh\necho unpacking\nexit 0\n");
    stub.resize(3027, 0);
    auto stubbed = [&](const Bytes& archive) {
        Bytes bytes = stub;
        bytes.insert(bytes.end(), archive.begin(), archive.end());
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"zip", zip},
        {"zip with a stub", stubbed(zip)},
        {"zip64", zip64},
        {"zip64 with a stub", stubbed(zip64)},
        {"zip64 with a stub, compressed as a whole", compressedWith(stubbed(zip64), archive_write_add_filter_gzip)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeWhole(dir.file("package.zip"), c.bytes);
        kelvad_test::LogCapture local;
        auto contents = FwUpdatePrivate::readPackage(dir.file("package.zip").string(),
                                                     {{FwUpdatePrivate::MaxImageSize},
                                                      {{"manifest.json", 0}, {"stm.bin", 0}}});
        EXPECT_FALSE(contents.refused);
        EXPECT_EQ(contents.entries["manifest.json"].bytes, bytesOf("{}"));
        EXPECT_EQ(contents.entries["stm.bin"].bytes, image);
        EXPECT_EQ(local.lines().size(), 0u);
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

// Python's zipfile flags a name beyond ASCII as UTF-8; libarchive cannot
// convert it to the C locale this process never left, and says so with a
// warning for that header. The entries after it are still found, and such a
// name is found too.
TEST_F(PackageReadTest, NamesBeyondAsciiAreFoundAsTheArchiveHoldsThemInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the test needs the locale a program starts in";
    const Bytes image = pattern(3000, 4);
    const fs::path zip = dir.file("names.zip");
    writePackage(zip, {{"\xC3\x84nderungen.txt", bytesOf("neu"), Deflated},
                       {"manifest.json", bytesOf("{}"), Deflated},
                       {"Bild-\xC3\xA4.bin", image, Bzip2},
                       {"\xE6\x97\xA5\xE6\x9C\xAC/stm.bin", pattern(40, 5), Stored}});
    struct Case {
        const char* name;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"manifest.json", bytesOf("{}")},
        {"Bild-\xC3\xA4.bin", image},
        {"\xC3\x84nderungen.txt", bytesOf("neu")},
        {"\xE6\x97\xA5\xE6\x9C\xAC/stm.bin", pattern(40, 5)},
        {"Bild-a\xCC\x88.bin", {}},  // the same letter, decomposed: other bytes
        {"Bild-?.bin", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(zip, c.name), c.expected);
    }
    EXPECT_EQ(log.lines().size(), 0u);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the process's locale is left as it was";
}

// open() of a FIFO without a writer blocks for good; a device may have
// effects of its own. Such a path is refused at once with a log line. A
// read that blocks all the same is let go by a writer, and fails the case.
TEST_F(PackageReadTest, APathThatIsNoRegularFileIsRefusedWithoutBlocking) {
    const fs::path fifo = dir.file("package.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path good = dir.file("good.zip");
    writePackage(good, {{"manifest.json", bytesOf("{}"), Deflated}});
    fs::create_symlink(fifo, dir.file("fifo-link.zip"));
    fs::create_symlink(good, dir.file("good-link.zip"));
    fs::create_directory(dir.file("directory.zip"));
    struct Case {
        const char* what;
        fs::path path;
        bool read;
    };
    const std::vector<Case> cases = {
        {"a FIFO", fifo, false},
        {"a link to a FIFO", dir.file("fifo-link.zip"), false},
        {"a directory", dir.file("directory.zip"), false},
        {"/dev/null", "/dev/null", false},
        {"/dev/zero", "/dev/zero", false},
        {"a link to a package", dir.file("good-link.zip"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_test::LogCapture local;
        auto reading = std::async(std::launch::async, [&] { return read(c.path, "manifest.json"); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read blocks";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(reading.get(), c.read ? bytesOf("{}") : Bytes{});
        EXPECT_EQ(local.countContaining(HidLogLevel::Error, "is not a regular file"), c.read ? 0 : 1);
    }
}

// The zip reader keeps every record of the central directory before it
// returns the first entry, also records that all point at one local header
// (which it then returns once): the directory is measured first.
TEST_F(PackageReadTest, TheCentralDirectoryIsBoundedBeforeItIsRead) {
    const std::size_t bound = FwUpdatePrivate::MaxPackageEntries;
    const fs::path plain = dir.file("plain.zip");
    writePackage(plain, {{"manifest.json", bytesOf("{}"), Deflated}, {"stm.bin", pattern(500, 1), Deflated}});
    const Bytes zip = readWhole(plain);
    auto variant = [&](const std::string& name, const std::function<void(Bytes&)>& change) {
        Bytes bytes = zip;
        change(bytes);
        writeWhole(dir.file(name), bytes);
        return dir.file(name);
    };
    auto shared = [&](std::size_t records) {
        return [records](Bytes& b) { EXPECT_TRUE(addCentralRecords(b, "stm.bin", records - 2)); };
    };
    const std::string tooMany = "has more than the 1024 entries allowed in its central directory";
    // Comments of 64 KiB: 17 records pass a megabyte.
    auto commented = [](Bytes& b) { EXPECT_TRUE(addCentralRecords(b, "stm.bin", 17, 0xFFFF)); };
    struct Case {
        const char* what;
        fs::path package;
        const char* refusal;  // the log line's part, or none when the package reads
    };
    const std::vector<Case> cases = {
        {"records up to the bound", variant("full.zip", shared(bound)), nullptr},
        {"shared records beyond the bound", variant("shared.zip", shared(bound + 1)), tooMany.c_str()},
        {"shared records behind a zip64 end record",
         variant("zip64.zip",
                 [&](Bytes& b) {
                     shared(4 * bound)(b);
                     EXPECT_TRUE(addZip64End(b, getLe(b, endRecordAt(b) + 16, 4)));
                 }),
         tooMany.c_str()},
        {"a directory of long comments", variant("comments.zip", commented),
         "has a central directory of more than the 1048576 bytes allowed"},
        {"a zip64 directory far before its records",
         variant("far.zip",
                 [&](Bytes& b) {
                     b.insert(b.begin(), FwUpdatePrivate::MaxLookBytes + 4096, 0);
                     EXPECT_TRUE(addZip64End(b, 0));
                 }),
         "more than 33554432 bytes away"},
        {"shared records beyond the bound, compressed as a whole",
         [&] {
             const fs::path p = variant("shared-inner.zip", shared(bound + 1));
             compressWhole(p, dir.file("shared.zip.gz"), archive_write_add_filter_gzip);
             return dir.file("shared.zip.gz");
         }(),
         tooMany.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_test::LogCapture local;
        auto contents = FwUpdatePrivate::readPackage(c.package.string(), {{FwUpdatePrivate::MaxImageSize},
                                                                          {{"manifest.json", 0}, {"stm.bin", 0}}});
        EXPECT_EQ(contents.refused, c.refusal != nullptr);
        EXPECT_EQ(contents.entries["manifest.json"].bytes, c.refusal ? Bytes{} : bytesOf("{}"));
        EXPECT_EQ(contents.entries["stm.bin"].bytes, c.refusal ? Bytes{} : pattern(500, 1));
        EXPECT_EQ(local.countContaining(HidLogLevel::Error, c.refusal ? c.refusal : "central directory"),
                  c.refusal ? 1 : 0);
    }
}

// End records whose fields point anywhere are read within the package's
// bytes (the sanitizer builds check that) and never taken for a large
// central directory.
TEST_F(PackageReadTest, HostileEndRecordsAreReadSafely) {
    const fs::path plain = dir.file("plain.zip");
    writePackage(plain, {{"manifest.json", bytesOf("{}"), Deflated}});
    const Bytes zip = readWhole(plain);
    const std::size_t end = endRecordAt(zip);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    const std::vector<Case> cases = {
        {"directory larger than what lies before the end record", [&](Bytes& b) { putLe(b, end + 12, end + 1, 4); }},
        {"directory offset at the end of the range", [&](Bytes& b) { putLe(b, end + 16, 0xFFFFFFFF, 4); }},
        {"directory of no bytes", [&](Bytes& b) { putLe(b, end + 12, 0, 4); }},
        {"another disk", [&](Bytes& b) { putLe(b, end + 4, 1, 2); }},
        {"record counts that differ", [&](Bytes& b) { putLe(b, end + 8, 7, 2); }},
        {"zip64 record beyond the package", [&](Bytes& b) {
             EXPECT_TRUE(addZip64End(b, 0));
             putLe(b, endRecordAt(b) - 12, 0xFFFFFFFFFFFFull, 8);
         }},
        {"zip64 record offset past every signed offset", [&](Bytes& b) {
             EXPECT_TRUE(addZip64End(b, 0));
             putLe(b, endRecordAt(b) - 12, ~0ull, 8);
         }},
        {"zip64 record of an absurd size", [&](Bytes& b) {
             EXPECT_TRUE(addZip64End(b, 0));
             putLe(b, endRecordAt(b) - 20 - 56 + 4, ~0ull - 5, 8);
         }},
        {"zip64 directory beyond the package", [&](Bytes& b) { EXPECT_TRUE(addZip64End(b, ~0ull)); }},
        {"an end signature in the comment, pointing before the package", [&](Bytes& b) {
             putLe(b, end + 20, 22, 2);
             Bytes fake = EndRecord;
             fake.resize(22, 0xFF);
             b.insert(b.end(), fake.begin(), fake.end());
         }},
        {"nothing but end signatures", [](Bytes& b) {
             b.clear();
             for (int i = 0; i < 5000; ++i) b.insert(b.end(), EndRecord.begin(), EndRecord.end());
         }},
        {"an end record alone", [&](Bytes& b) { b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end)); }},
        {"an end record cut short", [&](Bytes& b) { b.resize(end + 21); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = zip;
        c.change(bytes);
        writeWhole(dir.file("hostile.zip"), bytes);
        kelvad_test::LogCapture local;
        const auto contents =
            FwUpdatePrivate::readPackage(dir.file("hostile.zip").string(), {{1u << 20}, {{"manifest.json", 0}}});
        EXPECT_FALSE(contents.refused);
        EXPECT_EQ(local.countContaining("central directory"), 0);
    }
}

// Entries written to a pipe have their sizes only in a data descriptor after
// the data; in a package compressed as a whole nothing can seek to the
// central directory, so that only a bzip2 stream's own end would tell where
// such an entry ends.
TEST_F(PackageReadTest, EntriesWrittenToAPipeReadInAPackageCompressedWhole) {
    const Bytes stm = pattern(70000, 6);
    const Bytes esp = pattern(3000, 7);
    const fs::path zip = dir.file("streamed.zip");
    writePackage(zip, {{"manifest.json", bytesOf("{}"), Bzip2, true},
                       {"stm.bin", stm, Bzip2, true},
                       {"esp.bin", esp, Deflated, true},
                       {"notes.txt", bytesOf("notes"), Stored, true}});
    struct Case {
        const char* what;
        int (*filter)(archive*);
    };
    const Case cases[] = {
        {"plain", nullptr},
        {"gzip", archive_write_add_filter_gzip},
        {"bzip2", archive_write_add_filter_bzip2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path package = zip;
        if (c.filter != nullptr) {
            package = dir.file(std::string("streamed.zip.") + c.what);
            compressWhole(zip, package, c.filter);
        }
        kelvad_test::LogCapture local;
        auto contents = FwUpdatePrivate::readPackage(
            package.string(), {{FwUpdatePrivate::MaxImageSize, FwUpdatePrivate::MaxImageSize},
                               {{"manifest.json", 0}, {"stm.bin", 0}, {"esp.bin", 1}, {"notes.txt", 1}}});
        EXPECT_FALSE(contents.refused);
        EXPECT_EQ(contents.entries["manifest.json"].bytes, bytesOf("{}"));
        EXPECT_EQ(contents.entries["stm.bin"].bytes, stm);
        EXPECT_EQ(contents.entries["esp.bin"].bytes, esp);
        EXPECT_EQ(contents.entries["notes.txt"].bytes, bytesOf("notes"));
        EXPECT_EQ(local.lines().size(), 0u);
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
