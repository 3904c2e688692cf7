#include "firmware_update/zip_central_directory.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace kvd::devices::kelvad::hid::feature {

namespace {

// Record signatures: "PK" and two bytes.
constexpr uint32_t CentralRecordSignature = 0x02014b50;  // PK\1\2
constexpr uint32_t EndSignature = 0x06054b50;            // PK\5\6
constexpr uint32_t Zip64EndSignature = 0x06064b50;       // PK\6\6
constexpr uint32_t Zip64LocatorSignature = 0x07064b50;   // PK\6\7

constexpr std::size_t EndRecordSize = 22;
constexpr std::size_t Zip64LocatorSize = 20;
constexpr std::size_t CentralRecordSize = 46;  // without its name, extra field and comment
// The part of a zip64 end record that is read, and the most the reader accepts of one.
constexpr std::size_t Zip64EndSize = 56;
constexpr uint64_t Zip64EndMaxSize = 16384;
// The reader looks for the end record only in the package's last 16 KiB.
constexpr uint64_t EndSearchWindow = 16384;
constexpr std::size_t SearchChunk = 64 * 1024;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// `size` bytes of the package from `offset`, or none when the package has fewer.
template <std::size_t Size>
std::optional<std::array<uint8_t, Size>> readFixed(const ReadAt& readAt, uint64_t packageSize, uint64_t offset) {
    std::array<uint8_t, Size> bytes{};
    if (offset > packageSize || packageSize - offset < Size) return std::nullopt;
    if (readAt(offset, bytes.data(), Size) != Size) return std::nullopt;
    return bytes;
}

// The last end record in the window the reader searches, as the reader
// finds it: the last end signature that leaves room for a whole end record.
struct FoundEnd {
    std::vector<uint8_t> tail;  // the window
    uint64_t windowStart = 0;
    std::size_t at = 0;  // where the end record starts in the window
    uint64_t offset() const { return windowStart + at; }
    const uint8_t* record() const { return tail.data() + at; }
};

std::optional<FoundEnd> findEnd(uint64_t packageSize, const ReadAt& readAt) {
    if (packageSize <= EndRecordSize) return std::nullopt;
    FoundEnd found;
    const auto window = static_cast<std::size_t>(std::min(EndSearchWindow, packageSize));
    found.windowStart = packageSize - window;
    found.tail.resize(window);
    if (readAt(found.windowStart, found.tail.data(), window) != window) return std::nullopt;
    // The window's first byte is never taken, as the reader never takes it.
    found.at = window - EndRecordSize;
    while (found.at > 0 && le32(found.tail.data() + found.at) != EndSignature) --found.at;
    if (found.at == 0) return std::nullopt;
    return found;
}

// Where the zip64 locator right before the end record says the zip64 end
// record lies, when there is a locator that passes the reader's checks.
std::optional<uint64_t> zip64EndRecorded(const FoundEnd& end) {
    if (end.at < Zip64LocatorSize) return std::nullopt;
    const uint8_t* locator = end.record() - Zip64LocatorSize;
    if (le32(locator) != Zip64LocatorSignature || le32(locator + 4) != 0 || le32(locator + 16) != 1) {
        return std::nullopt;
    }
    return le64(locator + 8);
}

// Where the seekable reader starts to look for the central directory, or none
// when it would not read the package as seekable at all (it then reads the
// local headers one by one, which the entry bound covers). Follows the
// reader's own choice: the end record's sanity checks, and a zip64 end record
// through a locator right before it, which wins when it passes its own checks.
std::optional<uint64_t> directoryStart(uint64_t packageSize, const ReadAt& readAt) {
    const auto found = findEnd(packageSize, readAt);
    if (!found) return std::nullopt;
    const uint8_t* end = found->record();
    const uint64_t endOffset = found->offset();

    std::optional<uint64_t> start;
    const uint32_t size = le32(end + 12);
    const uint32_t offset = le32(end + 16);
    // Single volume, all of it here, and the directory before the end record.
    if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 10) == le16(end + 8) &&
        uint64_t{offset} + size <= endOffset) {
        start = endOffset - size;
    }

    const auto zip64Offset = zip64EndRecorded(*found);
    if (!zip64Offset) return start;
    const auto zip64 = readFixed<Zip64EndSize>(readAt, packageSize, *zip64Offset);
    if (!zip64) return start;
    const uint8_t* z = zip64->data();
    const uint64_t recorded = le64(z + 4);
    // The record's size counts from after its first 12 bytes.
    if (recorded > Zip64EndMaxSize - 12 || recorded + 12 < Zip64EndSize) return start;
    if (packageSize - *zip64Offset < recorded + 12) return start;
    if (le32(z + 16) != 0 || le32(z + 20) != 0 || le64(z + 24) != le64(z + 32)) return start;
    // The reader takes this offset as it is, without the correction for
    // bytes ahead of the archive that it makes for the plain end record.
    return le64(z + 48);
}

bool isSignature(uint32_t value) {
    return value == CentralRecordSignature || value == EndSignature || value == Zip64EndSignature;
}

// The offset of the first record signature (or end signature) at or after
// `from`, searched forward as the reader searches; none when there is none.
// `tooFar` is set when the search would go further than `maxSearch`.
std::optional<uint64_t> firstSignature(uint64_t packageSize, const ReadAt& readAt, uint64_t from, uint64_t maxSearch,
                                       bool& tooFar) {
    std::vector<uint8_t> chunk(SearchChunk);
    uint64_t at = from;
    while (at < packageSize && at - from <= maxSearch) {
        const auto wanted = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), packageSize - at));
        const std::size_t got = readAt(at, chunk.data(), wanted);
        if (got < 4) return std::nullopt;
        for (std::size_t i = 0; i + 4 <= got; ++i) {
            if (!isSignature(le32(chunk.data() + i))) continue;
            tooFar = at + i - from > maxSearch;
            if (tooFar) return std::nullopt;
            return at + i;
        }
        // A signature may straddle the chunk's end.
        at += got - 3;
    }
    tooFar = at < packageSize;
    return std::nullopt;
}

}  // namespace

CentralDirectoryCheck checkCentralDirectory(uint64_t packageSize, const ReadAt& readAt,
                                            const CentralDirectoryBounds& bounds) {
    const auto start = directoryStart(packageSize, readAt);
    // A start outside the package the reader cannot seek to: it fails there.
    if (!start || *start >= packageSize) return CentralDirectoryCheck::Within;
    bool tooFar = false;
    const auto first = firstSignature(packageSize, readAt, *start, bounds.maxSearch, tooFar);
    if (tooFar) return CentralDirectoryCheck::TooFarAway;
    if (!first) return CentralDirectoryCheck::Within;

    // The records one after the other, as the reader keeps them, up to an end
    // signature; anything else ends its read with an error.
    std::size_t records = 0;
    for (uint64_t at = *first;;) {
        const auto record = readFixed<CentralRecordSize>(readAt, packageSize, at);
        if (!record || le32(record->data()) != CentralRecordSignature) return CentralDirectoryCheck::Within;
        const uint64_t length =
            CentralRecordSize + uint64_t{le16(record->data() + 28)} + le16(record->data() + 30) + le16(record->data() + 32);
        if (++records > bounds.maxRecords) return CentralDirectoryCheck::TooManyRecords;
        if (at + length - *first > bounds.maxBytes) return CentralDirectoryCheck::TooLarge;
        at += length;
    }
}

uint64_t bytesBeforeZip64(uint64_t packageSize, const ReadAt& readAt) {
    const auto found = findEnd(packageSize, readAt);
    if (!found) return 0;
    const auto recorded = zip64EndRecorded(*found);
    if (!recorded) return 0;
    // Where a zip64 end record lies that ends at the locator, as every zip
    // writer puts it (none writes the record's extensible data).
    const uint64_t locator = found->offset() - Zip64LocatorSize;
    if (locator < Zip64EndSize) return 0;
    const uint64_t actual = locator - Zip64EndSize;
    if (actual <= *recorded) return 0;
    const auto zip64 = readFixed<Zip64EndSize>(readAt, packageSize, actual);
    if (!zip64 || le32(zip64->data()) != Zip64EndSignature || le64(zip64->data() + 4) + 12 != Zip64EndSize) return 0;
    const auto atRecorded = readFixed<4>(readAt, packageSize, *recorded);
    if (atRecorded && le32(atRecorded->data()) == Zip64EndSignature) return 0;
    return actual - *recorded;
}

}  // namespace kvd::devices::kelvad::hid::feature
