// The manifest parser and the image selection that follows it: any bytes as
// manifest.json give a manifest or InvalidManifest, never an exception; a
// manifest that parsed is then put into a fixed package in place of its own,
// and whatever the checks select was read whole, within its caps, and passed
// its crc32.

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/seed_package.h"

namespace {

using kvd::devices::kelvad::hid::feature::FwUpdate;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;
using kelvad_fuzz::fail;

// One scratch path for the process, set once in LLVMFuzzerInitialize; each input overwrites the
// package file at it.
std::string packagePath;

// Fails the run when an image is empty or larger than the cap. A crc of 0 skips the crc32 check,
// as for the seed's esp_app.bin, whose manifest lists crc32 0.
void checkSelected(const std::vector<uint8_t>& data, uint32_t crc, std::size_t cap) {
    if (data.empty() || data.size() > cap) fail("a selected image is empty or beyond its cap");
    if (crc != 0 && FwUpdatePrivate::checkUpdateFile("image", crc, data) != FwUpdate::Error::Ok)
        fail("a selected image fails its crc32");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvad_fuzz::installLogSink();
    packagePath = kelvad_fuzz::scratchPath("manifest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    // Input that does not parse ends here: only parsed manifests go on to selection.
    const auto manifest = FwUpdatePrivate::parseManifest(bytes);
    if (!manifest) return 0;

    kvd::devices::kelvad::hid::report::ReportHandler<kvd::devices::kelvad::hid::report::request::RequestReport>
        reports;
    // The chip revisions and reference number are the seed manifest's, so a manifest close to the
    // seed can select images.
    FwUpdatePrivate d(nullptr, reports, kelvad_fuzz::StmChipField, kelvad_fuzz::EspChipField);
    d.stmChip = kelvad_fuzz::SeedStmChip;
    d.espChip = kelvad_fuzz::SeedEspChip;
    d.refNumber = kelvad_fuzz::SeedRefNumber;
    const FwUpdatePrivate::Versions versions{};
    auto [stmError, stm] = d.selectStmUpdate(*manifest, versions, false);
    auto [espError, esp] = d.selectEspUpdate(*manifest, versions, true);
    // Whatever the input, a selection that reports an error must not also give an image.
    if ((stmError != FwUpdate::Error::Ok && stm) || (espError != FwUpdate::Error::Ok && esp))
        fail("a failed selection still selected an image");

    auto entries = kelvad_fuzz::seedEntries();
    // The front entry of seedEntries() is manifest.json; the fuzz bytes replace it, and the three
    // seed images stay.
    entries.front().bytes = bytes;
    kelvad_fuzz::writeFile(packagePath, kelvad_fuzz::zipOf(entries));
    const auto selected = d.validateAndSelect(packagePath, versions, true, true, false);
    if (selected.error != FwUpdate::Error::Ok) {
        if (selected.stm || selected.esp) fail("a failed validation still selected an image");
        return 0;
    }
    if (selected.stm) checkSelected(selected.stm->data, selected.stm->crc32, FwUpdatePrivate::MaxImageSize);
    if (selected.esp) {
        // Each ESP file and all of them together must fit the smaller of maxFlashSize and
        // MaxImageSize. In the seed, 120 + 160 = 280 bytes must fit within min(4194304,
        // MaxImageSize).
        const std::size_t cap = std::min<std::size_t>(selected.esp->maxFlashSize, FwUpdatePrivate::MaxImageSize);
        std::size_t together = 0;
        for (const auto& file : selected.esp->files) {
            checkSelected(file.data, file.crc32, cap);
            together += file.data.size();
        }
        if (together > cap) fail("the files of the ESP image are beyond their cap together");
    }
    return 0;
}
