#pragma once

// The update package the fuzz targets and their seeds are built around: its
// reader, chips, image files and manifest, and a writer of zip archives.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "fuzz/fuzz_support.h"
#include "protocol/protocol_constants.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/zip_writer.h"

namespace kelvad_fuzz {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t StmChipField = kvd::devices::kelvad::hid::report::datafield::StmChip;
inline constexpr uint16_t EspChipField = kvd::devices::kelvad::hid::report::datafield::EspChip;
inline constexpr const char* SeedRefNumber = "QT RVN 204";
inline constexpr const char* SeedStmChip = "STM32F401CC";
inline constexpr const char* SeedEspChip = "ESP32-S3";
inline constexpr const char* SeedStmFile = "stm.bin";
inline constexpr const char* SeedEspBootFile = "esp_boot.bin";
inline constexpr const char* SeedEspAppFile = "esp_app.bin";

inline Bytes seedStmImage() { return kelvad_test::pattern(200, 1); }
inline Bytes seedEspBootImage() { return kelvad_test::pattern(120, 2); }
inline Bytes seedEspAppImage() { return kelvad_test::pattern(160, 3); }

using kelvad_test::crcOf;

// A manifest for the seed package: one STM and one ESP image for its chips
// with their crc32s, and an image of a type nobody knows.
inline std::string seedManifest() {
    return std::string(R"({"productName": "Tarvo", "supportedRefNumbers": [")") + SeedRefNumber +
           R"(", "other"], "version": 3, "releaseDate": "2024-09-01", "images": [)" +
           R"({"type": "STM", "revision": ")" + SeedStmChip + R"(", "version": 10500, "releaseDate": "2024-08-30", )" +
           R"("file": {"file": ")" + SeedStmFile + R"(", "crc32": )" + std::to_string(crcOf(seedStmImage())) + "}}, " +
           R"({"type": "ESP", "revision": ")" + SeedEspChip + R"(", "version": 20200, "maxFlashSize": 4194304, )" +
           R"("files": [{"file": ")" + SeedEspBootFile + R"(", "address": 0, "crc32": )" +
           std::to_string(crcOf(seedEspBootImage())) + R"(}, {"file": ")" + SeedEspAppFile +
           R"(", "address": 65536, "crc32": 0}]}, )" + R"({"type": "FPGA", "revision": "X"}]})";
}

struct Entry {
    std::string name;
    Bytes bytes;
    bool deflate = true;
    // Written without its size in the headers, as a streaming writer does: the
    // reader learns it only from the data.
    bool sizeUnknown = false;
};

// A zip archive of the entries, as libarchive writes one; the time stamps are
// fixed so that the same entries give the same bytes.
inline Bytes zipOf(const std::vector<Entry>& entries) {
    std::size_t room = 4096;
    for (const auto& e : entries) room += e.bytes.size() + 2 * e.name.size() + 256;
    Bytes out(room);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) fail(archive_error_string(a));
    for (const auto& e : entries) {
        if (e.deflate)
            archive_write_zip_set_compression_deflate(a);
        else
            archive_write_zip_set_compression_store(a);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_mtime(entry, 1725148800, 0);
        if (!e.sizeUnknown) archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        if (archive_write_header(a, entry) != ARCHIVE_OK) fail(archive_error_string(a));
        if (!e.bytes.empty() &&
            archive_write_data(a, e.bytes.data(), e.bytes.size()) != static_cast<la_ssize_t>(e.bytes.size()))
            fail(archive_error_string(a));
        archive_entry_free(entry);
    }
    if (archive_write_close(a) != ARCHIVE_OK) fail(archive_error_string(a));
    archive_write_free(a);
    out.resize(used);
    return out;
}

inline std::vector<Entry> seedEntries() {
    const std::string manifest = seedManifest();
    return {{"manifest.json", Bytes(manifest.begin(), manifest.end()), true},
            {SeedStmFile, seedStmImage(), true},
            {SeedEspBootFile, seedEspBootImage(), false},
            {SeedEspAppFile, seedEspAppImage(), true}};
}

// A file of this process in the temporary directory, removed again at exit.
inline std::string scratchPath(const std::string& tag) {
    const char* dir = std::getenv("TMPDIR");
    static std::vector<std::string> paths;
    paths.push_back(std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kelvad-fuzz-" +
                    std::to_string(getpid()) + "-" + tag + ".zip");
    static const bool registered = [] {
        std::atexit([] {
            for (const auto& p : paths) std::remove(p.c_str());
        });
        return true;
    }();
    (void)registered;
    return paths.back();
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot write a scratch file");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        fail("cannot write a scratch file");
    std::fclose(file);
}

// The seed package at a scratch path; returns the path.
inline std::string writeSeedPackage(const std::string& tag) {
    const std::string path = scratchPath(tag);
    writeFile(path, zipOf(seedEntries()));
    return path;
}

}  // namespace kelvad_fuzz
