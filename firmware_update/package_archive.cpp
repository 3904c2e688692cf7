#include "firmware_update/package_archive.h"

#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::feature {

using report::log;

namespace {

// The whole-file filters whose decoder's memory is bounded. A few bytes of
// lzma, xz or lzip header ask for a dictionary of up to 4 GiB, zstd for a
// window of 128 MiB, all allocated before a single entry is seen and far
// beyond the largest entry a package may hold. grzip and lrzip libarchive
// decodes only through an outside program, lzop too unless it was built with
// liblzo2. Zip entries need no filter at all: a package is compressed as a
// whole only by a user who zipped it and then compressed it.
constexpr FilterSupport BoundedFilters[] = {
    archive_read_support_filter_bzip2, archive_read_support_filter_compress, archive_read_support_filter_gzip,
    archive_read_support_filter_lz4,   archive_read_support_filter_rpm,      archive_read_support_filter_uu,
};

// The zip compression methods an update package may use.
constexpr uint16_t Stored = 0;
constexpr uint16_t Deflated = 8;
constexpr uint16_t Bzip2 = 12;

// libarchive's names of the zip compression methods by number ("reserved"
// stands for several and is left out).
struct KnownMethod {
    uint16_t number;
    std::string_view name;
};
constexpr KnownMethod KnownMethods[] = {
    {0, "uncompressed"}, {1, "shrinking"},   {2, "reduced-1"},      {3, "reduced-2"},         {4, "reduced-3"},
    {5, "reduced-4"},    {6, "imploded"},    {8, "deflation"},      {9, "deflation-64-bit"},  {10, "ibm-terse"},
    {12, "bzip"},        {14, "lzma"},       {18, "ibm-terse-new"}, {19, "ibm-lz777"},        {93, "zstd"},
    {95, "xz"},          {96, "jpeg"},       {97, "wav-pack"},      {98, "ppmd-1"},           {99, "aes"},
};

}  // namespace

const char* archiveError(archive* a) {
    const char* text = a != nullptr ? archive_error_string(a) : nullptr;
    return text != nullptr ? text : "unknown error";
}

int supportInProcessFilters(archive* a, std::span<const FilterSupport> filters) {
    int on = 0;
    for (FilterSupport support : filters) {
        // Asked first on a reader of its own: libarchive cannot switch a
        // filter off again once it is on.
        archive* probe = archive_read_new();
        if (probe == nullptr) continue;
        const bool inProcess = support(probe) == ARCHIVE_OK;
        archive_read_free(probe);
        if (inProcess && support(a) == ARCHIVE_OK) ++on;
    }
    return on;
}

bool ZipMethod::bounded() const { return number == Stored || number == Deflated || number == Bzip2; }

ZipMethod currentZipMethod(archive* a) {
    // libarchive tells an entry's compression method only in the format name
    // it sets for each entry, "ZIP 4.6 (bzip)": the text in brackets is its
    // fixed name of the method number, read back here into the number.
    const char* format = archive_format_name(a);
    const std::string_view text = format != nullptr ? format : "";
    const auto open = text.rfind(" (");
    if (!text.starts_with("ZIP ") || open == std::string_view::npos || !text.ends_with(')')) {
        return {std::nullopt, std::string(text)};
    }
    const std::string_view name = text.substr(open + 2, text.size() - open - 3);
    for (const KnownMethod& known : KnownMethods) {
        if (known.name == name) return {known.number, std::string(name)};
    }
    return {std::nullopt, std::string(name)};
}

Utf8Names::Utf8Names() {
    // Made once and kept for the process: every pass of every reader uses it.
    static const locale_t utf8 = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        return made != locale_t{} ? made : newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    }();
    // Without a UTF-8 locale on the machine names beyond ASCII stay as the
    // process's locale makes them.
    if (utf8 != locale_t{}) previous_ = uselocale(utf8);
}

Utf8Names::~Utf8Names() {
    if (previous_ != locale_t{}) uselocale(previous_);
}

namespace {

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

constexpr char kCannotOpen[] = "Can't open update package {}: {}";
constexpr char kNotRegularFile[] = "Update package {} is not a regular file";

// The package's file, opened for reading, or -1 (logged). It is opened
// without blocking and looked at again once open, in case the path was
// replaced meanwhile.
int openRegularFile(const std::string& path, uint64_t& size) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        log(HidLogLevel::Error, kCannotOpen, path, errnoText(errno));
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        log(HidLogLevel::Error, kNotRegularFile, path);
        return -1;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        log(HidLogLevel::Error, kCannotOpen, path, errnoText(errno));
        return -1;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        log(HidLogLevel::Error, kNotRegularFile, path);
        ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(status.st_size);
    return fd;
}

// Reads up to `size` bytes from the file's start; fewer when it was cut
// short meanwhile. False on a read error, with errno set.
bool readUpTo(int fd, std::size_t size, std::vector<uint8_t>& bytes) {
    bytes.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return true;
}

// libarchive takes no null buffer, not even for no bytes.
const uint8_t* dataOf(std::span<const uint8_t> bytes) {
    static constexpr uint8_t none = 0;
    return bytes.empty() ? &none : bytes.data();
}

}  // namespace

PackageFile readPackageFile(const std::string& path, uint64_t maxSize) {
    PackageFile file{path, {}, false, false};
    uint64_t size = 0;
    const int fd = openRegularFile(path, size);
    if (fd < 0) return file;
    if (size > maxSize) {
        log(HidLogLevel::Error, "Update package {} holds {} bytes, more than the {} an update package may hold", path,
            size, maxSize);
        file.refused = true;
    } else if (!readUpTo(fd, static_cast<std::size_t>(size), file.bytes)) {
        log(HidLogLevel::Error, "Can't read update package {}: {}", path, errnoText(errno));
        file.bytes = {};
    } else {
        file.read = true;
    }
    ::close(fd);
    return file;
}

namespace {

// Never destroyed: an update may still read its package while the exit
// handlers run.
std::mutex& openArchiveMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

}  // namespace

PackageArchive::PackageArchive(const PackageFile& file, const PackageBounds& bounds)
    : oneAtATime_(openArchiveMutex()),
      path_(file.path), bounds_(bounds), budget_(bounds.budget), left_(bounds.budget) {
    refused_ = file.refused;
    if (!file.read) return;
    // First only the whole-file filters, to learn whether the package is
    // compressed as a whole; the zip reader comes second.
    outer_ = archive_read_new();
    zip_ = archive_read_new();
    if (outer_ == nullptr || zip_ == nullptr) return;
    supportInProcessFilters(outer_, BoundedFilters);
    archive_read_support_format_raw(outer_);
    archive_read_support_format_zip(zip_);
    const bool opened = archive_read_open_memory(outer_, dataOf(file.bytes), file.bytes.size()) == ARCHIVE_OK &&
                        (archive_filter_count(outer_) <= 1 ? openZip(file.bytes) : openUnpacked());
    if (!opened) {
        if (!refused_) log(HidLogLevel::Error, kCannotOpen, path_, error());
        return;
    }
    open_ = true;
}

bool PackageArchive::openZip(std::span<const uint8_t> bytes) {
    if (outer_ != nullptr) {
        archive_read_free(outer_);
        outer_ = nullptr;
    }
    const auto readAt = [&bytes](uint64_t offset, uint8_t* to, std::size_t n) -> std::size_t {
        if (offset >= bytes.size()) return 0;
        const auto count = static_cast<std::size_t>(std::min<uint64_t>(n, bytes.size() - offset));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, to);
        return count;
    };
    // From here on `readAt` reads the zip from its own start too.
    bytes = bytes.subspan(static_cast<std::size_t>(bytesBeforeZip64(bytes.size(), readAt)));
    return centralDirectoryWithin(bytes.size(), readAt) &&
           archive_read_open_memory(zip_, dataOf(bytes), bytes.size()) == ARCHIVE_OK;
}

bool PackageArchive::openUnpacked() {
    // A stream cannot tell the zip reader where an entry ends when only a
    // data descriptor after it does (bzip2 entries written to a pipe): read
    // from memory, the reader takes the sizes from the central directory.
    budget_ = left_ = std::min(budget_, bounds_.maxUnpacked);
    archive_entry* whole = nullptr;
    if (archive_read_next_header(outer_, &whole) != ARCHIVE_OK) return false;
    unpacked_.reserve(budget_);
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(outer_, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return false;
        if (!spend(size)) return false;
        const auto* bytes = static_cast<const uint8_t*>(block);
        unpacked_.insert(unpacked_.end(), bytes, bytes + size);
    }
    return openZip(unpacked_);
}

bool PackageArchive::centralDirectoryWithin(uint64_t size, const ReadAt& readAt) {
    const CentralDirectoryBounds& bounds = bounds_.centralDirectory;
    switch (checkCentralDirectory(size, readAt, bounds)) {
        case CentralDirectoryCheck::Within: return true;
        case CentralDirectoryCheck::TooManyRecords:
            log(HidLogLevel::Error, "Update package {} has more than the {} entries allowed in its central directory",
                path_, bounds.maxRecords);
            break;
        case CentralDirectoryCheck::TooLarge:
            log(HidLogLevel::Error, "Update package {} has a central directory of more than the {} bytes allowed",
                path_, bounds.maxBytes);
            break;
        case CentralDirectoryCheck::TooFarAway:
            log(HidLogLevel::Error, "Update package {} has its central directory more than {} bytes away from where "
                "its end record says", path_, bounds.maxSearch);
            break;
    }
    refused_ = true;
    return false;
}

PackageArchive::~PackageArchive() {
    if (zip_ != nullptr) archive_read_free(zip_);
    if (outer_ != nullptr) archive_read_free(outer_);
}

const char* PackageArchive::error() const {
    if (zip_ != nullptr && archive_error_string(zip_) != nullptr) return archiveError(zip_);
    return archiveError(outer_);
}

bool PackageArchive::spend(std::size_t bytes) {
    if (!refused_ && bytes <= left_) {
        left_ -= bytes;
        return true;
    }
    if (!refused_) {
        log(HidLogLevel::Error, "Update package {} decompresses to more than the {} bytes allowed for looking through it",
            path_, budget_);
    }
    refused_ = true;
    return false;
}

}  // namespace kvd::devices::kelvad::hid::feature
