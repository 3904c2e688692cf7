#pragma once

// The central directory of a zip archive, measured the way libarchive's
// seekable zip reader would read it, before that reader reads a byte of it.
// The reader keeps the whole central directory, one entry per record, before
// it returns the first entry: without this check a package of a million
// records (also records that all point at one local header, which the reader
// then returns only once) costs seconds and hundreds of megabytes first.
//
// Threads: none of its own; the package is read through the caller's
// function on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kvd::devices::kelvad::hid::feature {

// Copies up to `size` bytes of the package from `offset` to `to`; returns how
// many it copied (fewer at the end of the package or on a read error).
using ReadAt = std::function<std::size_t(uint64_t offset, uint8_t* to, std::size_t size)>;

struct CentralDirectoryBounds {
    std::size_t maxRecords;
    uint64_t maxBytes;
    // How far the reader may have to search forward from where the end
    // record says the directory starts until it finds the first record.
    uint64_t maxSearch;
};

enum class CentralDirectoryCheck {
    Within,          // within the bounds, or nothing the seekable reader would read
    TooManyRecords,  // more records than maxRecords
    TooLarge,        // more bytes of records than maxBytes
    TooFarAway,      // the first record lies further than maxSearch from where the search starts
};

// Bounds-safe for any bytes: every field read is checked against what
// `readAt` returned and against the package's size.
CentralDirectoryCheck checkCentralDirectory(uint64_t packageSize, const ReadAt& readAt,
                                            const CentralDirectoryBounds& bounds);

// How many bytes lie in front of a zip64 archive whose offsets count from its
// own start: a self-extracting stub put in front of it (zip's -A does not
// mend a zip64 archive). The seekable reader corrects the offsets of the plain
// end record for such bytes, never those of the zip64 records, and fails on
// the package; read from its own start, it reads it. 0 for any other
// package. Bounds-safe for any bytes, and never more than the package's size.
uint64_t bytesBeforeZip64(uint64_t packageSize, const ReadAt& readAt);

}  // namespace kvd::devices::kelvad::hid::feature
