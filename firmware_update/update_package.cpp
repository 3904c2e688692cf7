#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "firmware_update/fw_update_p.h"
#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::feature {

using report::log;

namespace {

constexpr std::size_t ArchiveBlockSize = 10240;
constexpr std::size_t ReadChunkSize = 64 * 1024;

// Frees the reader on every way out.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() {
        if (a != nullptr) archive_read_free(a);
    }
    const char* error() const {
        const char* text = archive_error_string(a);
        return text != nullptr ? text : "unknown error";
    }
};

// Reads the current entry to its end, never more than maxSize bytes. The size
// an entry declares is a claim of the package: it only bounds the read and must
// match what was read, it never decides how much is allocated beyond the cap.
std::vector<uint8_t> readEntry(ArchiveReader& reader, archive_entry* entry, const std::string& name,
                               std::size_t maxSize) {
    std::optional<std::size_t> declared;
    if (archive_entry_size_is_set(entry) != 0) {
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || static_cast<uint64_t>(size) > maxSize) {
            log(HidLogLevel::Error, "Package entry {} declares {} bytes, more than the {} allowed", name, size,
                maxSize);
            return {};
        }
        declared = static_cast<std::size_t>(size);
    }

    std::vector<uint8_t> bytes;
    bytes.reserve(declared.value_or(std::min(maxSize, ReadChunkSize)));
    std::array<uint8_t, ReadChunkSize> chunk;
    for (;;) {
        // One byte more than the room left tells an entry that is too large.
        const std::size_t room = maxSize - bytes.size();
        const std::size_t wanted = room >= chunk.size() ? chunk.size() : room + 1;
        const la_ssize_t n = archive_read_data(reader.a, chunk.data(), wanted);
        if (n < 0) {
            log(HidLogLevel::Error, "Can't read package entry {}: {}", name, reader.error());
            return {};
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > room) {
            log(HidLogLevel::Error, "Package entry {} is larger than the {} bytes allowed", name, maxSize);
            return {};
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (declared && bytes.size() != *declared) {
        log(HidLogLevel::Error, "Package entry {} holds {} bytes instead of {}", name, bytes.size(), *declared);
        return {};
    }
    return bytes;
}

// Whether libarchive's name for the current entry's format (one per zip
// compression method) is a method whose decoder's memory does not depend on
// the entry: stored, deflated, or bzip2. The lzma, xz, zstd and ppmd methods
// take their dictionary or model size from the entry's first bytes, up to
// gigabytes, and no package tool writes them.
bool boundedMethod(const char* formatName) {
    if (formatName == nullptr) return false;
    const std::string_view name(formatName);
    for (std::string_view method : {"(uncompressed)", "(deflation)", "(bzip2)"}) {
        if (name.find(method) != std::string_view::npos) return true;
    }
    return false;
}

// The decompression filters for a package compressed as a whole: those whose
// decoder's memory is bounded and that decode in this process. A few bytes of
// lzma, xz or lzip header ask for a dictionary of up to 4 GiB, zstd for a
// window of 128 MiB, all allocated before a single entry is seen and far
// beyond the largest entry a package may hold; grzip, lrzip and lzop would
// start an outside program chosen by the package's first bytes. Zip entries
// stored or deflated, which is what packages are, need no filter at all.
void supportBoundedFilters(archive* a) {
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_compress(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_rpm(a);
    archive_read_support_filter_uu(a);
}

}  // namespace

std::vector<uint8_t> FwUpdatePrivate::readFileFromArchive(const std::string& zipPath, const std::string& entryName,
                                                          std::size_t maxSize) {
    ArchiveReader reader;
    if (reader.a == nullptr) return {};
    supportBoundedFilters(reader.a);
    archive_read_support_format_zip(reader.a);
    if (archive_read_open_filename(reader.a, zipPath.c_str(), ArchiveBlockSize) != ARCHIVE_OK) {
        log(HidLogLevel::Error, "Can't open update package {}: {}", zipPath, reader.error());
        return {};
    }
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        // An entry without a name can be nothing the manifest refers to.
        if (name == nullptr || *name == '\0') continue;
        // Compared with its full length: a name from the manifest may hold a NUL.
        if (std::string_view(name) != entryName) continue;
        const char* method = archive_format_name(reader.a);
        if (!boundedMethod(method)) {
            log(HidLogLevel::Error, "Package entry {} is stored as {}, which an update package does not use",
                entryName, method != nullptr ? method : "unknown");
            return {};
        }
        return readEntry(reader, entry, entryName, maxSize);
    }
    if (rc != ARCHIVE_EOF) log(HidLogLevel::Error, "Can't read update package {}: {}", zipPath, reader.error());
    return {};
}

FwUpdate::Error FwUpdatePrivate::checkUpdateFile(const std::string& file, uint32_t crc,
                                                 const std::vector<uint8_t>& data) {
    if (data.empty()) {
        log(HidLogLevel::Error, "Can't open file: {}", file);
        return Error::FileNotFound;
    }
    // 0 is what a manifest without a checksum carries.
    if (crc == 0) return Error::Ok;
    const auto computed = static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
    if (computed != crc) {
        log(HidLogLevel::Error, "File {} fails its crc32 check: {:08x} in the manifest, {:08x} computed", file, crc,
            computed);
        return Error::FileCheckFailed;
    }
    return Error::Ok;
}

}  // namespace kvd::devices::kelvad::hid::feature
