#include "firmware_update/package_archive.h"

#include <archive_entry.h>

#include <cerrno>
#include <string_view>

#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::feature {

using report::log;

namespace {

constexpr std::size_t ArchiveBlockSize = 10240;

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

PackageArchive::PackageArchive(const std::string& path, std::size_t budget)
    : path_(path), budget_(budget), left_(budget) {
    // First only the whole-file filters, to learn whether the package is
    // compressed as a whole; the zip reader comes second.
    outer_ = archive_read_new();
    zip_ = archive_read_new();
    if (outer_ == nullptr || zip_ == nullptr) return;
    supportInProcessFilters(outer_, BoundedFilters);
    archive_read_support_format_raw(outer_);
    archive_read_support_format_zip(zip_);
    int rc = archive_read_open_filename(outer_, path.c_str(), ArchiveBlockSize);
    if (rc == ARCHIVE_OK && archive_filter_count(outer_) <= 1) {
        // A plain zip: read from the file, so that the zip reader can seek
        // past the entries it does not need.
        archive_read_free(outer_);
        outer_ = nullptr;
        rc = archive_read_open_filename(zip_, path.c_str(), ArchiveBlockSize);
    } else if (rc == ARCHIVE_OK) {
        archive_entry* whole = nullptr;
        rc = archive_read_next_header(outer_, &whole);
        if (rc == ARCHIVE_OK) rc = archive_read_open(zip_, this, nullptr, &PackageArchive::pull, nullptr);
    }
    if (rc != ARCHIVE_OK) {
        if (!spent_) log(HidLogLevel::Error, "Can't open update package {}: {}", path, error());
        return;
    }
    open_ = true;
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
    if (!spent_ && bytes <= left_) {
        left_ -= bytes;
        return true;
    }
    if (!spent_) {
        log(HidLogLevel::Error, "Update package {} decompresses to more than the {} bytes allowed for looking through it",
            path_, budget_);
    }
    spent_ = true;
    return false;
}

la_ssize_t PackageArchive::pull(archive* zip, void* self, const void** buffer) {
    auto* package = static_cast<PackageArchive*>(self);
    std::size_t size = 0;
    la_int64_t offset = 0;
    int rc = ARCHIVE_OK;
    do {
        rc = archive_read_data_block(package->outer_, buffer, &size, &offset);
    } while (rc == ARCHIVE_OK && size == 0);
    if (rc == ARCHIVE_EOF) return 0;
    if (rc != ARCHIVE_OK) {
        archive_set_error(zip, EIO, "%s", archiveError(package->outer_));
        return -1;
    }
    if (!package->spend(size)) {
        archive_set_error(zip, EFBIG, "the package decompresses to more than allowed");
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

}  // namespace kvd::devices::kelvad::hid::feature
