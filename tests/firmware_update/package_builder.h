#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/byte_pattern.h"
#include "tests/support/zip_writer.h"

namespace package_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

using kelvad_test::addCentralRecords;
using kelvad_test::addZip64End;
using kelvad_test::compressedWith;
using kelvad_test::crcOf;
using kelvad_test::endRecordAt;
using kelvad_test::getLe;
using kelvad_test::pattern;
using kelvad_test::putLe;

inline Bytes readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWhole(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// How an entry is compressed: a zip method number. `true` and `false` stand
// for deflated and stored, the two methods libarchive's writer has.
struct Method {
    uint16_t number;
    constexpr Method(bool deflate) : number(deflate ? 8 : 0) {}  // implicit: {name, bytes, false} reads as stored
    constexpr explicit Method(uint16_t method) : number(method) {}
    bool operator==(const Method&) const = default;
};
inline constexpr Method Stored{false};
inline constexpr Method Deflated{true};
inline constexpr Method Bzip2{kelvad_test::ZipBzip2};
inline constexpr Method Lzma{kelvad_test::ZipLzma};
inline constexpr Method Zstd{kelvad_test::ZipZstd};
inline constexpr Method Xz{kelvad_test::ZipXz};
inline constexpr Method Ppmd{kelvad_test::ZipPpmd};

struct Entry {
    std::string name;
    Bytes bytes;
    Method method = Deflated;
    // Written without its size in the local header, as a tool writing to a
    // pipe does: the size follows the data in a data descriptor.
    bool sizeUnknown = false;
};

inline bool asciiName(const Entry& e) {
    return std::none_of(e.name.begin(), e.name.end(), [](char c) { return (c & 0x80) != 0; });
}

// Writes a zip archive with libarchive's writer, stored or deflated per entry.
inline void writeWithLibarchive(const fs::path& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& e : entries) {
        ASSERT_EQ(e.method == Deflated ? archive_write_zip_set_compression_deflate(a)
                                       : archive_write_zip_set_compression_store(a),
                  ARCHIVE_OK);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        if (!e.sizeUnknown) archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (!e.bytes.empty()) {
            ASSERT_EQ(archive_write_data(a, e.bytes.data(), e.bytes.size()), static_cast<la_ssize_t>(e.bytes.size()));
        }
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// The zip archive of the entries as written by hand, the way Python's
// zipfile writes one: names beyond ASCII flagged as UTF-8, and entries of
// unknown size followed by a data descriptor.
inline Bytes zipByHand(const std::vector<Entry>& entries) {
    std::vector<kelvad_test::RawEntry> raw;
    for (const auto& e : entries) {
        raw.push_back(kelvad_test::rawEntry(e.name, e.bytes, e.method.number));
        raw.back().descriptor = e.sizeUnknown;
        EXPECT_FALSE(raw.back().data.empty() && !e.bytes.empty()) << "cannot compress " << e.name;
    }
    return kelvad_test::zipOfRaw(raw);
}

// Writes a zip archive: with libarchive's writer when every entry is stored
// or deflated under an ASCII name, as most packages are written, else by hand.
inline void writePackage(const fs::path& path, const std::vector<Entry>& entries) {
    const bool libarchiveWrites = std::all_of(entries.begin(), entries.end(), [](const Entry& e) {
        return (e.method == Stored || e.method == Deflated) && asciiName(e);
    });
    if (libarchiveWrites) return writeWithLibarchive(path, entries);
    writeWhole(path, zipByHand(entries));
}

// Rewrites the uncompressed size that the zip's local and central headers give
// the entry of that name, as a hostile package would.
inline void patchDeclaredSize(const fs::path& path, const std::string& name, uint32_t size) {
    Bytes zip = readWhole(path);
    auto u16 = [&](std::size_t at) { return static_cast<uint32_t>(zip[at] | (zip[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<uint8_t>(size >> (8 * i));
    };
    int patched = 0;
    for (std::size_t i = 0; i + 46 < zip.size(); ++i) {
        const uint32_t signature = u32(i);
        // Local header: name length at 26, name at 30, size at 22; central: 28, 46, 24.
        const bool local = signature == 0x04034b50;
        const bool central = signature == 0x02014b50;
        if (!local && !central) continue;
        const std::size_t nameAt = i + (local ? 30 : 46);
        const std::size_t nameLength = u16(i + (local ? 26 : 28));
        if (nameAt + nameLength > zip.size()) continue;
        if (std::string(zip.begin() + nameAt, zip.begin() + nameAt + nameLength) != name) continue;
        put(i + (local ? 22 : 24));
        ++patched;
    }
    ASSERT_GT(patched, 0);
    writeWhole(path, zip);
}

// A zip of one entry compressed with lzma whose header asks for a
// dictionary of `dictionarySize` bytes.
inline Bytes zipWithLzmaEntry(const std::string& name, uint32_t dictionarySize) {
    const Bytes data = kelvad_test::lzmaEntryData(dictionarySize);
    return kelvad_test::zipOfRaw({{name, Lzma.number, data, crcOf(bytesOf("{}")), 2}});
}

// Compresses a whole file with one of libarchive's write filters, as a package
// that was compressed after it was zipped.
inline void compressWhole(const fs::path& from, const fs::path& to, int (*addFilter)(archive*)) {
    const Bytes compressed = compressedWith(readWhole(from), addFilter);
    ASSERT_FALSE(compressed.empty());
    writeWhole(to, compressed);
}

// The signatures that start a zip's local and central headers and its end record.
inline const Bytes LocalHeader = {'P', 'K', 3, 4};
inline const Bytes CentralHeader = {'P', 'K', 1, 2};
inline const Bytes EndRecord = {'P', 'K', 5, 6};

// Cuts the archive off where its central directory starts, as a package cut
// short: a reader then finds the entries by their local headers alone.
inline void dropCentralDirectory(const fs::path& path) {
    Bytes zip = readWhole(path);
    const auto central = std::search(zip.begin(), zip.end(), CentralHeader.begin(), CentralHeader.end());
    ASSERT_NE(central, zip.end());
    zip.erase(central, zip.end());
    writeWhole(path, zip);
}

// A gzip stream of `before`, that many zero bytes, then `after`, made without
// holding the zeros: a few kilobytes that decompress to as much as wanted.
inline Bytes gzipWithZeros(const Bytes& before, std::size_t zeros, const Bytes& after) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out;
    std::vector<uint8_t> chunk(1 << 16);
    auto feed = [&](const uint8_t* data, std::size_t size, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(before.data(), before.size(), Z_NO_FLUSH);
    const Bytes block(1 << 20, 0);
    for (std::size_t left = zeros; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        feed(block.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    feed(after.data(), after.size(), Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A directory of its own for the packages of one test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelvad-package-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path file(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

}  // namespace package_test
