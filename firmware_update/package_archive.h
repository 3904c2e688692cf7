#pragma once

// An update package opened for reading its zip entries, within bounds: which
// whole-file decompression filters may run, which entry compression methods
// are read, and how many decompressed bytes a hostile package may make us
// look through. The pass over the entries lives in update_package.cpp.
//
// Threads: a PackageArchive belongs to the thread that made it (an update's
// checks run on the reader's protocol thread); it keeps no state beyond its life.

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// A package opened for its zip entries. A package compressed as a whole is
// decompressed by a reader of its own and handed to the zip reader through a
// counter, so that every decompressed byte the zip reader looks at, also
// while it searches for the next entry, is taken from the budget; a plain zip
// is read straight from its file.
class PackageArchive {
public:
    // Logs when the package cannot be opened, and once when the budget is spent.
    PackageArchive(const std::string& path, std::size_t budget);
    ~PackageArchive();
    PackageArchive(const PackageArchive&) = delete;
    PackageArchive& operator=(const PackageArchive&) = delete;

    bool isOpen() const { return open_; }
    // The reader of the zip entries.
    archive* zip() const { return zip_; }
    const char* error() const;

    // Takes `bytes` decompressed bytes from the budget; false once it is spent.
    bool spend(std::size_t bytes);
    bool budgetSpent() const { return spent_; }

private:
    static la_ssize_t pull(archive* zip, void* self, const void** buffer);

    std::string path_;
    archive* outer_ = nullptr;  // the whole-file decompression, when the package has one
    archive* zip_ = nullptr;
    std::size_t budget_;
    std::size_t left_;
    bool spent_ = false;
    bool open_ = false;
};

}  // namespace kvd::devices::kelvad::hid::feature
