#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/byte_pattern.h"

namespace package_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

using kelvad_test::pattern;

inline uint32_t crcOf(const Bytes& bytes) {
    return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

struct Entry {
    std::string name;
    Bytes bytes;
    bool deflate = true;
};

// Writes a zip archive with libarchive's writer, stored or deflated per entry.
inline void writePackage(const fs::path& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& e : entries) {
        ASSERT_EQ(e.deflate ? archive_write_zip_set_compression_deflate(a) : archive_write_zip_set_compression_store(a),
                  ARCHIVE_OK);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (!e.bytes.empty()) {
            ASSERT_EQ(archive_write_data(a, e.bytes.data(), e.bytes.size()), static_cast<la_ssize_t>(e.bytes.size()));
        }
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

inline Bytes readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWhole(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

// A zip of one entry compressed with lzma (method 14), written by hand since
// libarchive's writer has no such method: the entry's header asks for a
// dictionary of `dictionarySize` bytes and the stream after it is garbage.
inline Bytes zipWithLzmaEntry(const std::string& name, uint32_t dictionarySize) {
    Bytes out;
    auto u16 = [&](uint32_t v) { out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    auto text = [&](const std::string& t) { out.insert(out.end(), t.begin(), t.end()); };
    // lzma version 9.20, 5 bytes of properties: lc/lp/pb, then the dictionary size.
    Bytes data = {9, 20, 5, 0, 0x5d};
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(dictionarySize >> (8 * i)));
    data.resize(data.size() + 16, 0);
    const uint32_t method = 14, crc = crcOf(bytesOf("{}")), size = 2;
    u32(0x04034b50); u16(63); u16(2); u16(method); u16(0); u16(0);
    u32(crc); u32(static_cast<uint32_t>(data.size())); u32(size); u16(static_cast<uint32_t>(name.size())); u16(0);
    text(name);
    out.insert(out.end(), data.begin(), data.end());
    const auto central = static_cast<uint32_t>(out.size());
    u32(0x02014b50); u16(63); u16(63); u16(2); u16(method); u16(0); u16(0);
    u32(crc); u32(static_cast<uint32_t>(data.size())); u32(size); u16(static_cast<uint32_t>(name.size()));
    u16(0); u16(0); u16(0); u16(0); u32(0); u32(0);
    text(name);
    const auto centralSize = static_cast<uint32_t>(out.size()) - central;
    u32(0x06054b50); u16(0); u16(0); u16(1); u16(1); u32(centralSize); u32(central); u16(0);
    return out;
}

// Compresses a whole file with one of libarchive's write filters, as a package
// that was compressed after it was zipped.
inline void compressWhole(const fs::path& from, const fs::path& to, int (*addFilter)(archive*)) {
    const Bytes bytes = readWhole(from);
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
    ASSERT_EQ(addFilter(a), ARCHIVE_OK) << archive_error_string(a);
    ASSERT_EQ(archive_write_open_filename(a, to.c_str()), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    ASSERT_EQ(archive_write_data(a, bytes.data(), bytes.size()), static_cast<la_ssize_t>(bytes.size()));
    archive_entry_free(entry);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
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
