#pragma once

// An update package read once from its file, and opened for reading its zip
// entries within bounds: how large its file may be, which whole-file
// decompression filters may run, which entry compression methods are read,
// and how many decompressed bytes a hostile package may make us look through.
// The pass over the entries lives in update_package.cpp.
//
// Threads: a PackageArchive belongs to the thread that made it (an update's
// checks run on the reader's protocol thread), whose character type it
// switches to UTF-8 for its life; it keeps no state beyond its life. One
// archive at a time is open in the process (two readers' updates may check
// their packages at once). A PackageFile is a plain value, read only once made.

#include <archive.h>
#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware_update/zip_central_directory.h"

namespace kvd::devices::kelvad::hid::feature {

// One of libarchive's archive_read_support_filter_* functions.
using FilterSupport = int (*)(archive*);

// Switches on those of `filters` that this build of libarchive decodes in
// process, one by one, and returns how many. A filter whose support function
// answers anything but ARCHIVE_OK is left off: ARCHIVE_WARN means that this
// libarchive lacks the decoder and would start an outside program for it,
// which a package must never do.
int supportInProcessFilters(archive* a, std::span<const FilterSupport> filters);

// The reader's last error, or a stand-in when it has none.
const char* archiveError(archive* a);

// The zip compression method of the entry whose header was read last.
struct ZipMethod {
    std::optional<uint16_t> number;  // none: a method libarchive has no name for
    std::string name;
    // Stored, deflated or bzip2: decoders whose memory does not depend on the entry.
    bool bounded() const;
};
ZipMethod currentZipMethod(archive* a);

// What one pass over a package may cost.
struct PackageBounds {
    // Decompressed bytes the pass may look through beyond what it reads.
    std::size_t budget;
    // A package compressed as a whole, decompressed (it is held in memory).
    std::size_t maxUnpacked;
    CentralDirectoryBounds centralDirectory;
};

// Switches the calling thread's character type to UTF-8 for its life, so
// that libarchive hands out the names of entries flagged as UTF-8 as the
// archive holds them instead of failing to convert them to the process's
// locale (in a program that never called setlocale, every name beyond ASCII).
// Names without the flag libarchive hands out unconverted anyway.
class Utf8Names {
public:
    Utf8Names();
    ~Utf8Names();
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t previous_ = nullptr;
};

// The bytes of an update package, read from its file once. Every pass of an
// update reads these bytes: a file replaced or rewritten meanwhile changes
// nothing, and whatever the package claims, a pass never reads more than the
// bytes the file held, which the bound keeps within what an honest package
// holds.
struct PackageFile {
    std::string path;  // for log lines only, once read
    std::vector<uint8_t> bytes;
    bool read = false;     // the file was read whole
    bool refused = false;  // it holds more than the bound; logged
};

// Reads the package at `path` whole when it holds no more than `maxSize`
// bytes; logs why not otherwise. Only a regular file (or a symbolic link to
// one) is opened at all, and without blocking: a FIFO or a device would block
// the protocol thread in open() or read() for good, or have effects of its
// own. Its size is taken from the opened file, so that a sparse file of
// gigabytes is refused before a byte of it is read.
PackageFile readPackageFile(const std::string& path, uint64_t maxSize);

// A package opened for its zip entries. A plain zip is read from the
// package's bytes; a package compressed as a whole is decompressed into
// memory, within the budget and maxUnpacked, and read from there, so that the
// zip reader can use the central directory in both cases. The central
// directory is measured before the zip reader reads it.
class PackageArchive {
public:
    // Logs when the package cannot be opened or passes a bound. `file` must
    // outlive the archive.
    PackageArchive(const PackageFile& file, const PackageBounds& bounds);
    ~PackageArchive();
    PackageArchive(const PackageArchive&) = delete;
    PackageArchive& operator=(const PackageArchive&) = delete;

    bool isOpen() const { return open_; }
    // The reader of the zip entries.
    archive* zip() const { return zip_; }
    const char* error() const;

    // Takes `bytes` decompressed bytes from the budget; false once it is spent.
    bool spend(std::size_t bytes);
    // The package passed a bound (the file's size, the budget, the central
    // directory); logged.
    bool refused() const { return refused_; }

private:
    bool openZip(std::span<const uint8_t> bytes);
    bool openUnpacked();
    bool centralDirectoryWithin(uint64_t size, const ReadAt& readAt);

    // libarchive's zip reader turns every entry's time into a calendar time
    // with mktime, whose time-zone state the C library guards with a lock no
    // thread checker sees, and whose cached offset it shares unguarded. Held
    // first and let go last, so that every call into libarchive is within it.
    std::unique_lock<std::mutex> oneAtATime_;
    Utf8Names names_;  // around every call into libarchive
    std::string path_;
    PackageBounds bounds_;
    archive* outer_ = nullptr;  // the whole-file decompression, while it is needed
    archive* zip_ = nullptr;
    std::vector<uint8_t> unpacked_;  // a package compressed as a whole, decompressed
    std::size_t budget_;
    std::size_t left_;
    bool refused_ = false;
    bool open_ = false;
};

}  // namespace kvd::devices::kelvad::hid::feature
