#pragma once

// Zip archives written by hand, for the compression methods libarchive's zip
// writer lacks (bzip2, lzma, xz, zstd, ppmd), and the compressed streams they
// hold. Shared by the tests' package builder and the fuzz seeds; no gtest.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvad_test {

using ZipBytes = std::vector<uint8_t>;

// Zip compression method numbers.
inline constexpr uint16_t ZipStored = 0;
inline constexpr uint16_t ZipDeflated = 8;
inline constexpr uint16_t ZipBzip2 = 12;
inline constexpr uint16_t ZipLzma = 14;
inline constexpr uint16_t ZipZstd = 93;
inline constexpr uint16_t ZipXz = 95;
inline constexpr uint16_t ZipPpmd = 98;

inline uint32_t crcOf(const ZipBytes& bytes) { return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size())); }

// The bytes compressed with one of libarchive's write filters, a stream of
// their own: a whole package compressed after it was zipped, or the bzip2, xz
// or zstd stream a zip entry of that method holds. Empty when the filter fails.
inline ZipBytes compressedWith(const ZipBytes& bytes, int (*addFilter)(archive*)) {
    ZipBytes out;
    archive* a = archive_write_new();
    auto append = [](archive*, void* to, const void* data, std::size_t size) -> la_ssize_t {
        auto* target = static_cast<ZipBytes*>(to);
        target->insert(target->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return static_cast<la_ssize_t>(size);
    };
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    // Nothing after the stream: no padding to a whole block.
    const bool written = archive_write_set_format_raw(a) == ARCHIVE_OK && addFilter(a) == ARCHIVE_OK &&
                         archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
                         archive_write_open(a, &out, nullptr, append, nullptr) == ARCHIVE_OK &&
                         archive_write_header(a, entry) == ARCHIVE_OK &&
                         (bytes.empty() || archive_write_data(a, bytes.data(), bytes.size()) ==
                                               static_cast<la_ssize_t>(bytes.size())) &&
                         archive_write_close(a) == ARCHIVE_OK;
    archive_entry_free(entry);
    archive_write_free(a);
    return written ? out : ZipBytes{};
}

// Raw deflate, as a zip entry of method 8 holds it.
inline ZipBytes rawDeflated(const ZipBytes& bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    ZipBytes out(deflateBound(&z, bytes.size()));
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(done ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// The start of an lzma entry (method 14): lzma version 9.20, 5 bytes of
// properties (lc/lp/pb, then the dictionary size the decoder allocates), then
// bytes that are no lzma stream.
inline ZipBytes lzmaEntryData(uint32_t dictionarySize) {
    ZipBytes data = {9, 20, 5, 0, 0x5d};
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(dictionarySize >> (8 * i)));
    data.resize(data.size() + 16, 0);
    return data;
}

// One entry as a zip holds it: its data under a method number.
struct RawEntry {
    std::string name;
    uint16_t method;
    ZipBytes data;
    uint32_t crc;
    uint32_t size;
    // Written as to a pipe (Python's zipfile on an unseekable stream): the
    // local header without crc and sizes, a data descriptor after the data.
    bool descriptor = false;
};

// The general purpose flags of an entry: its sizes in a data descriptor, and
// its name in UTF-8 when it has any byte beyond ASCII, as Python's zipfile
// and bsdtar in a UTF-8 locale mark it.
inline uint32_t zipFlags(const RawEntry& e) {
    const bool beyondAscii = std::any_of(e.name.begin(), e.name.end(), [](char c) { return (c & 0x80) != 0; });
    return (e.descriptor ? 0x0008u : 0u) | (beyondAscii ? 0x0800u : 0u);
}

// The entry's bytes under a method: real streams for the methods zlib and
// libarchive write, else bytes that only start like one.
inline RawEntry rawEntry(const std::string& name, const ZipBytes& bytes, uint16_t method) {
    ZipBytes data;
    switch (method) {
        case ZipStored: data = bytes; break;
        case ZipDeflated: data = rawDeflated(bytes); break;
        case ZipBzip2: data = compressedWith(bytes, archive_write_add_filter_bzip2); break;
        case ZipXz: data = compressedWith(bytes, archive_write_add_filter_xz); break;
        case ZipZstd: data = compressedWith(bytes, archive_write_add_filter_zstd); break;
        case ZipLzma: data = lzmaEntryData(1u << 20); break;
        default: data.assign(64, 0x5d); break;
    }
    return {name, method, std::move(data), crcOf(bytes), static_cast<uint32_t>(bytes.size())};
}

// A zip archive: local headers with the data, the central directory, the end record.
inline ZipBytes zipOfRaw(const std::vector<RawEntry>& entries) {
    ZipBytes out;
    auto u16 = [&](uint32_t v) { out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto text = [&](const std::string& t) { out.insert(out.end(), t.begin(), t.end()); };
    auto crcAndSizes = [&](const RawEntry& e) {
        u32(e.crc);
        u32(static_cast<uint32_t>(e.data.size()));
        u32(e.size);
    };
    auto sizes = [&](const RawEntry& e) {
        crcAndSizes(e);
        u16(static_cast<uint32_t>(e.name.size()));
    };
    // The version needed to extract: 6.3 covers every method.
    constexpr uint32_t version = 63;
    std::vector<uint32_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        u32(0x04034b50);
        for (uint32_t field : {version, zipFlags(e), uint32_t{e.method}, 0u, 0u}) u16(field);
        if (e.descriptor) {
            for (int field = 0; field < 3; ++field) u32(0);
            u16(static_cast<uint32_t>(e.name.size()));
        } else {
            sizes(e);
        }
        u16(0);  // no extra field
        text(e.name);
        out.insert(out.end(), e.data.begin(), e.data.end());
        if (e.descriptor) {
            u32(0x08074b50);
            crcAndSizes(e);
        }
    }
    const auto central = static_cast<uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        u32(0x02014b50);
        for (uint32_t field : {version, version, zipFlags(entries[i]), uint32_t{entries[i].method}, 0u, 0u}) u16(field);
        sizes(entries[i]);
        // Extra field, comment, disk, attributes: none; then the local header's offset.
        for (int field = 0; field < 4; ++field) u16(0);
        u32(0);
        u32(offsets[i]);
        text(entries[i].name);
    }
    const auto centralSize = static_cast<uint32_t>(out.size()) - central;
    const auto count = static_cast<uint32_t>(entries.size());
    u32(0x06054b50);
    for (uint32_t field : {0u, 0u, count, count}) u16(field);
    u32(centralSize);
    u32(central);
    u16(0);
    return out;
}

// Where the end record of the zip starts (the last one), or the zip's size.
inline std::size_t endRecordAt(const ZipBytes& zip) {
    const ZipBytes signature = {'P', 'K', 5, 6};
    return static_cast<std::size_t>(std::find_end(zip.begin(), zip.end(), signature.begin(), signature.end()) -
                                    zip.begin());
}

inline uint32_t getLe(const ZipBytes& zip, std::size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | zip[at + i];
    return value;
}
inline void putLe(ZipBytes& zip, std::size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) zip[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void appendLe(ZipBytes& zip, uint64_t value, int bytes) {
    zip.resize(zip.size() + bytes);
    putLe(zip, zip.size() - bytes, value, bytes);
}

// Adds `count` more central directory records for the entry of that name,
// each pointing at its one local header and carrying a comment of
// `commentSize` bytes; the end record counts them (as far as its 16 bits go).
inline bool addCentralRecords(ZipBytes& zip, const std::string& name, std::size_t count, uint16_t commentSize = 0) {
    const std::size_t end = endRecordAt(zip);
    if (end + 22 > zip.size()) return false;
    const std::size_t central = getLe(zip, end + 16, 4);
    std::size_t at = central;
    while (at < end && std::string(zip.begin() + at + 46, zip.begin() + at + 46 + getLe(zip, at + 28, 2)) != name) {
        at += 46 + getLe(zip, at + 28, 2) + getLe(zip, at + 30, 2) + getLe(zip, at + 32, 2);
    }
    if (at >= end) return false;
    ZipBytes record(zip.begin() + at, zip.begin() + at + 46 + getLe(zip, at + 28, 2) + getLe(zip, at + 30, 2));
    putLe(record, 32, commentSize, 2);
    record.resize(record.size() + commentSize, 'c');
    ZipBytes added;
    for (std::size_t i = 0; i < count; ++i) added.insert(added.end(), record.begin(), record.end());
    zip.insert(zip.begin() + end, added.begin(), added.end());
    const std::size_t movedEnd = end + added.size();
    const uint32_t records = static_cast<uint32_t>(std::min<std::size_t>(getLe(zip, movedEnd + 10, 2) + count, 0xFFFF));
    putLe(zip, movedEnd + 8, records, 2);
    putLe(zip, movedEnd + 10, records, 2);
    putLe(zip, movedEnd + 12, getLe(zip, movedEnd + 12, 4) + added.size(), 4);
    return true;
}

// Puts a zip64 end record and its locator before the end record, as a zip of
// more than 65535 entries has them, with the directory at `centralOffset`;
// the end record's own fields then say "see the zip64 record".
inline bool addZip64End(ZipBytes& zip, uint64_t centralOffset) {
    const std::size_t end = endRecordAt(zip);
    if (end + 22 > zip.size()) return false;
    const uint64_t records = getLe(zip, end + 10, 2);
    const uint64_t size = getLe(zip, end + 12, 4);
    ZipBytes zip64;
    appendLe(zip64, 0x06064b50, 4);
    appendLe(zip64, 44, 8);  // the record's size after these 12 bytes
    appendLe(zip64, 45, 2);
    appendLe(zip64, 45, 2);
    appendLe(zip64, 0, 4);
    appendLe(zip64, 0, 4);
    appendLe(zip64, records, 8);
    appendLe(zip64, records, 8);
    appendLe(zip64, size, 8);
    appendLe(zip64, centralOffset, 8);
    appendLe(zip64, 0x07064b50, 4);  // the locator
    appendLe(zip64, 0, 4);
    appendLe(zip64, end, 8);
    appendLe(zip64, 1, 4);
    zip.insert(zip.begin() + end, zip64.begin(), zip64.end());
    const std::size_t movedEnd = end + zip64.size();
    putLe(zip, movedEnd + 8, 0xFFFF, 2);
    putLe(zip, movedEnd + 10, 0xFFFF, 2);
    putLe(zip, movedEnd + 12, 0xFFFFFFFF, 4);
    putLe(zip, movedEnd + 16, 0xFFFFFFFF, 4);
    return true;
}

// Writes a package of `apparentSize` bytes, sparse, in a few kilobytes of
// disk: the entries without their central directory, then the local header
// of an lzma entry (a method no update decodes) whose size only a data
// descriptor tells, a hole, and that descriptor at the very end. Skipping
// such an entry, libarchive searches all the rest of the file for it.
inline bool writeSparsePackage(const std::string& path, const std::vector<RawEntry>& entries,
                               uint64_t apparentSize) {
    ZipBytes head = zipOfRaw(entries);
    head.resize(getLe(head, endRecordAt(head) + 16, 4));
    const RawEntry searched{"notes.bin", ZipLzma, {}, 0, 0, true};
    const ZipBytes alone = zipOfRaw({searched});
    head.insert(head.end(), alone.begin(), alone.begin() + 30 + static_cast<std::ptrdiff_t>(searched.name.size()));
    ZipBytes descriptor;
    if (apparentSize < head.size() + 16) return false;
    const uint64_t hole = apparentSize - head.size() - 16;
    for (uint64_t field : {uint64_t{0x08074b50}, uint64_t{0}, hole & 0xFFFFFFFF, hole & 0xFFFFFFFF}) {
        appendLe(descriptor, field, 4);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written =
        ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        ::pwrite(fd, descriptor.data(), descriptor.size(), static_cast<off_t>(apparentSize - descriptor.size())) ==
            static_cast<ssize_t>(descriptor.size());
    return ::close(fd) == 0 && written;
}

}  // namespace kelvad_test
