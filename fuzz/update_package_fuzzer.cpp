// The package reader: any bytes as the archive give an entry or nothing,
// within the entry's cap and never allocating beyond it (the run's
// -malloc_limit_mb enforces that), and the validation of the whole package
// ends in one error code.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/seed_package.h"

namespace {

using kvd::devices::kelvad::hid::feature::FwUpdate;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;
using kelvad_fuzz::fail;

std::string packagePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvad_fuzz::installLogSink();
    packagePath = kelvad_fuzz::scratchPath("package");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The reader takes a path: the input becomes the file at it.
    kelvad_fuzz::writeFile(packagePath, kelvad_fuzz::Bytes(data, data + size));

    const auto manifest = FwUpdatePrivate::readFileFromArchive(packagePath, FwUpdatePrivate::ManifestName,
                                                               FwUpdatePrivate::MaxManifestSize);
    if (manifest.size() > FwUpdatePrivate::MaxManifestSize) fail("the manifest is beyond its cap");
    const auto image = FwUpdatePrivate::readFileFromArchive(packagePath, kelvad_fuzz::SeedStmFile);
    if (image.size() > FwUpdatePrivate::MaxImageSize) fail("an image is beyond its cap");

    kvd::devices::kelvad::hid::report::ReportHandler<kvd::devices::kelvad::hid::report::request::RequestReport>
        reports;
    FwUpdatePrivate d(nullptr, reports, kelvad_fuzz::StmChipField, kelvad_fuzz::EspChipField);
    d.stmChip = kelvad_fuzz::SeedStmChip;
    d.espChip = kelvad_fuzz::SeedEspChip;
    d.refNumber = kelvad_fuzz::SeedRefNumber;
    const auto selected = d.validateAndSelect(packagePath, FwUpdatePrivate::Versions{}, false, false, false);
    if (selected.error != FwUpdate::Error::Ok && (selected.stm || selected.esp))
        fail("a failed validation still selected an image");
    if (selected.stm && (selected.stm->data.empty() || selected.stm->data.size() > FwUpdatePrivate::MaxImageSize))
        fail("the selected STM image is empty or beyond its cap");
    return 0;
}
