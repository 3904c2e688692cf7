// What the worst update packages cost one pass of the package reader: the
// time and the peak memory beyond the process's footprint before the pass.
// Writes the packages into a scratch directory, then reads each in a child
// process of its own, so that every peak is the package's own:
//
//   build/bench/kelvad_package_bench [directory, /tmp by default]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "firmware_update/package_archive.h"
#include "tests/support/zip_writer.h"

namespace {

using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;
using kvd::devices::kelvad::hid::feature::PackageFile;
using kvd::devices::kelvad::hid::feature::readPackageFile;
using kelvad_test::ZipBytes;

void writeFile(const std::string& path, const ZipBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The process's peak resident memory: its own, unlike getrusage's, which
// carries the parent's peak across fork and exec.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

ZipBytes honest() {
    std::vector<kelvad_test::RawEntry> entries = {
        kelvad_test::rawEntry("manifest.json", {'{', '}'}, kelvad_test::ZipDeflated),
        kelvad_test::rawEntry("stm.bin", ZipBytes(200000, 7), kelvad_test::ZipBzip2)};
    return kelvad_test::zipOfRaw(entries);
}

struct Package {
    const char* what;
    std::string file;
};

std::vector<Package> makePackages(const std::string& dir) {
    std::vector<Package> made;
    auto keep = [&](const char* what, const char* name, const ZipBytes& bytes) {
        writeFile(dir + "/" + name, bytes);
        made.push_back({what, dir + "/" + name});
    };
    keep("an honest package (bzip2 image of 200 kB)", "kelvad-honest.zip", honest());
    {
        std::vector<kelvad_test::RawEntry> empties = {
            kelvad_test::rawEntry("manifest.json", {'{', '}'}, kelvad_test::ZipStored)};
        for (int i = 0; i < 1000000; ++i) empties.push_back(kelvad_test::rawEntry(std::to_string(i), {}, 0));
        keep("1 000 000 empty entries", "kelvad-million.zip", kelvad_test::zipOfRaw(empties));
    }
    {
        ZipBytes shared = honest();
        kelvad_test::addCentralRecords(shared, "stm.bin", 4000000);
        keep("4 000 000 central records sharing one local header", "kelvad-shared.zip", shared);
    }
    {
        ZipBytes commented = honest();
        kelvad_test::addCentralRecords(commented, "stm.bin", 1000, 0xFFFF);
        keep("1000 central records of 64 KiB comments", "kelvad-comments.zip", commented);
    }
    {
        ZipBytes far(FwUpdatePrivate::MaxLookBytes + 4096, 0);
        const ZipBytes zip = honest();
        far.insert(far.end(), zip.begin(), zip.end());
        kelvad_test::addZip64End(far, 0);
        keep("zip64 end record 32 MiB before the directory", "kelvad-far.zip", far);
    }
    {
        ZipBytes padded = honest();
        padded.insert(padded.begin(), FwUpdatePrivate::MaxUnpackedPackage - padded.size() - 1, 0);
        keep("gzipped whole, 33 MiB decompressed (self-extracting)", "kelvad-whole.zip.gz",
             kelvad_test::compressedWith(padded, archive_write_add_filter_gzip));
    }
    // Sparse: a few kilobytes of disk each.
    auto sparse = [&](const char* what, const char* name, uint64_t size) {
        const std::vector<kelvad_test::RawEntry> entries = {
            kelvad_test::rawEntry("manifest.json", {'{', '}'}, kelvad_test::ZipStored),
            kelvad_test::rawEntry("stm.bin", ZipBytes(200000, 7), kelvad_test::ZipStored)};
        if (kelvad_test::writeSparsePackage(dir + "/" + name, entries, size)) made.push_back({what, dir + "/" + name});
    };
    sparse("sparse file of 16 GiB, an lzma entry sized only by a descriptor at its end", "kelvad-sparse.zip",
           uint64_t{16} << 30);
    sparse("the same, 64 MiB (the largest file read)", "kelvad-sparse-bound.zip", FwUpdatePrivate::MaxPackageFileSize);
    return made;
}

// The file read once, then one pass for the manifest and one for the image
// over its bytes, as an update makes them, in a process of its own.
void measure(const char* what, const char* path) {
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    const PackageFile file = readPackageFile(path, FwUpdatePrivate::MaxPackageFileSize);
    const auto manifest = FwUpdatePrivate::readPackage(file, {{FwUpdatePrivate::MaxManifestSize},
                                                              {{FwUpdatePrivate::ManifestName, 0}}});
    const auto image = FwUpdatePrivate::readPackage(file, {{FwUpdatePrivate::MaxImageSize}, {{"stm.bin", 0}}});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("| %s | %s | %.1f ms | %.1f MiB |\n", what, manifest.refused || image.refused ? "refused" : "read", ms,
                static_cast<double>(peakKiB() - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "read") {
        measure(argv[2], argv[3]);
        return 0;
    }
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::vector<Package> packages = makePackages(dir);
    std::printf("| package (the file and both passes of an update) | outcome | time | peak memory beyond the footprint |\n");
    std::printf("|---|---|---|---|\n");
    std::fflush(stdout);
    for (const auto& package : packages) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", "kelvad_package_bench", "read", package.what, package.file.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    for (const auto& package : packages) std::remove(package.file.c_str());
    return 0;
}
