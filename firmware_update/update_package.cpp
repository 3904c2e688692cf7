#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "firmware_update/fw_update_p.h"
#include "firmware_update/package_archive.h"
#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::feature {

using report::log;
using State = FwUpdatePrivate::PackageEntry::State;

namespace {

constexpr std::size_t ReadChunkSize = 64 * 1024;

// Where the bytes of one wanted entry go: its rooms, and how many of the
// room's files name it.
struct Use {
    std::size_t room;
    unsigned copies;
};

// The most bytes the entry may hold so that every room it is taken from still fits it.
std::size_t limitOf(const std::vector<Use>& uses, const std::vector<std::size_t>& left) {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    for (const Use& use : uses) limit = std::min(limit, left[use.room] / use.copies);
    return limit;
}

void logTooLarge(const std::string& name, uint64_t size, const std::vector<Use>& uses,
                 const std::vector<std::size_t>& left) {
    for (const Use& use : uses) {
        if (size <= left[use.room] / use.copies) continue;
        if (use.copies == 1) {
            log(HidLogLevel::Error, "Package entry {} holds {} bytes, more than the {} left for its image", name, size,
                left[use.room]);
        } else {
            log(HidLogLevel::Error, "Package entry {} is named by {} files of its image and holds {} bytes each, more "
                "than the {} left for the image", name, use.copies, size, left[use.room]);
        }
        return;
    }
}

// Reads the current entry to its end, never more than `limit` bytes. The size
// an entry declares is a claim of the package: it is checked before a byte is
// read and must match what was read, it never decides how much is allocated
// beyond the limit.
State readEntry(archive* zip, archive_entry* entry, const std::string& name, const std::vector<Use>& uses,
                const std::vector<std::size_t>& left, std::vector<uint8_t>& bytes) {
    const std::size_t limit = limitOf(uses, left);
    std::optional<std::size_t> declared;
    if (archive_entry_size_is_set(entry) != 0) {
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || static_cast<uint64_t>(size) > limit) {
            logTooLarge(name, size < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(size), uses,
                        left);
            return State::Refused;
        }
        declared = static_cast<std::size_t>(size);
    }

    bytes.reserve(declared.value_or(std::min(limit, ReadChunkSize)));
    std::array<uint8_t, ReadChunkSize> chunk;
    for (;;) {
        // One byte more than the room left tells an entry that is too large.
        const std::size_t room = limit - bytes.size();
        const std::size_t wanted = room >= chunk.size() ? chunk.size() : room + 1;
        const la_ssize_t n = archive_read_data(zip, chunk.data(), wanted);
        if (n < 0) {
            log(HidLogLevel::Error, "Can't read package entry {}: {}", name, archiveError(zip));
            return State::Unreadable;
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > room) {
            logTooLarge(name, static_cast<uint64_t>(bytes.size()) + static_cast<uint64_t>(n), uses, left);
            return State::Refused;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (declared && bytes.size() != *declared) {
        log(HidLogLevel::Error, "Package entry {} holds {} bytes instead of {}", name, bytes.size(), *declared);
        return State::Unreadable;
    }
    return State::Read;
}

// Leaves the current entry. An entry whose size its header does not give
// (written by a streaming tool, read without the central directory) would be
// decompressed by libarchive to find its end: that is done here instead, so
// that the bytes count against the budget. Entries of other methods are
// skipped by libarchive without decoding; where only a data descriptor gives
// their size, libarchive searches the rest of the package for it, which only
// the bound on the package's file keeps short.
bool leaveEntry(PackageArchive& package, archive_entry* entry, const ZipMethod& method) {
    if (archive_entry_size_is_set(entry) != 0 || !method.bounded()) return true;
    std::array<uint8_t, ReadChunkSize> chunk;
    for (;;) {
        const la_ssize_t n = archive_read_data(package.zip(), chunk.data(), chunk.size());
        if (n <= 0) return true;
        if (!package.spend(static_cast<std::size_t>(n))) return false;
    }
}

// A header read with a warning is still an entry: libarchive warns, for
// instance, about a name it cannot convert to the locale. Only an error ends
// the pass.
bool headerRead(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

// The entry's name as the archive holds it: the names libarchive converts are
// converted to UTF-8 (see Utf8Names); the UTF-8 form serves where the
// conversion failed all the same.
const char* entryName(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name != nullptr ? name : archive_entry_pathname_utf8(entry);
}

}  // namespace

FwUpdatePrivate::PackageContents FwUpdatePrivate::readPackage(const std::string& zipPath,
                                                              const PackageWants& wants) {
    return readPackage(readPackageFile(zipPath, MaxPackageFileSize), wants);
}

FwUpdatePrivate::PackageContents FwUpdatePrivate::readPackage(const PackageFile& file, const PackageWants& wants) {
    const std::string& zipPath = file.path;
    PackageContents contents;
    std::map<std::string, std::vector<Use>> usesOf;
    for (const auto& [name, room] : wants.files) {
        ++contents.entries[name].uses;
        auto& uses = usesOf[name];
        auto same = std::find_if(uses.begin(), uses.end(), [room = room](const Use& u) { return u.room == room; });
        if (same != uses.end()) {
            ++same->copies;
        } else {
            uses.push_back({room, 1});
        }
    }
    std::vector<std::size_t> left = wants.rooms;
    // A package compressed as a whole spends the budget on its decompressed
    // bytes, the wanted entries among them; PackageArchive caps it there.
    std::size_t budget = MaxLookBytes;
    for (std::size_t room : wants.rooms) budget += std::min(room, std::numeric_limits<std::size_t>::max() - budget);

    PackageArchive package(file,
                           {budget, MaxUnpackedPackage, {MaxPackageEntries, MaxCentralDirectorySize, MaxLookBytes}});
    if (!package.isOpen()) {
        contents.refused = package.refused();
        return contents;
    }
    archive* zip = package.zip();
    archive_entry* entry = nullptr;
    std::size_t looked = 0;
    int rc = ARCHIVE_OK;
    while (headerRead(rc = archive_read_next_header(zip, &entry))) {
        if (++looked > MaxPackageEntries) {
            log(HidLogLevel::Error, "Update package {} has more than the {} entries allowed", zipPath,
                MaxPackageEntries);
            contents.refused = true;
            return contents;
        }
        const ZipMethod method = currentZipMethod(zip);
        const char* name = entryName(entry);
        // An entry without a name can be nothing the manifest refers to.
        const auto wanted = name != nullptr && *name != '\0' ? usesOf.find(name) : usesOf.end();
        if (wanted != usesOf.end()) {
            PackageEntry& found = contents.entries[wanted->first];
            if (!method.bounded()) {
                log(HidLogLevel::Error, "Package entry {} is compressed with {} (zip method {}), which an update "
                    "package does not use", wanted->first, method.name,
                    method.number ? std::to_string(*method.number) : "unknown");
                found.state = State::Refused;
            } else {
                found.state = readEntry(zip, entry, wanted->first, wanted->second, left, found.bytes);
                if (found.state == State::Read) {
                    for (const Use& use : wanted->second) left[use.room] -= found.bytes.size() * use.copies;
                } else {
                    found.bytes = {};
                }
            }
            // Only the first entry of a name counts.
            usesOf.erase(wanted);
        }
        if (!leaveEntry(package, entry, method)) break;
    }
    if (package.refused()) {
        contents.refused = true;
    } else if (rc != ARCHIVE_EOF) {
        log(HidLogLevel::Error, "Can't read update package {}: {}", zipPath, package.error());
    }
    return contents;
}

std::vector<uint8_t> FwUpdatePrivate::readFileFromArchive(const std::string& zipPath, const std::string& entryName,
                                                          std::size_t maxSize) {
    return readFileFromArchive(readPackageFile(zipPath, MaxPackageFileSize), entryName, maxSize);
}

std::vector<uint8_t> FwUpdatePrivate::readFileFromArchive(const PackageFile& package, const std::string& entryName,
                                                          std::size_t maxSize) {
    PackageContents contents = readPackage(package, {{maxSize}, {{entryName, 0}}});
    PackageEntry& found = contents.entries[entryName];
    if (contents.refused || found.state != State::Read) return {};
    return std::move(found.bytes);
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
