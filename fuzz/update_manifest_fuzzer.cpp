// The manifest parser and the image selection that follows it: any bytes as
// manifest.json give a manifest or InvalidManifest, never an exception; a
// manifest that parsed is then matched against a fixed package, and whatever
// it selects was read whole, within its cap, and passed its crc32.

#include <cstdint>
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

std::string packagePath;

void checkSelected(FwUpdate::Error error, const std::vector<uint8_t>& data, uint32_t crc, std::size_t cap) {
    if (error != FwUpdate::Error::Ok) return;
    if (data.empty() || data.size() > cap) fail("a selected image is empty or beyond its cap");
    if (crc != 0 && FwUpdatePrivate::checkUpdateFile("image", crc, data) != FwUpdate::Error::Ok)
        fail("a selected image fails its crc32");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvad_fuzz::installLogSink();
    packagePath = kelvad_fuzz::writeSeedPackage("manifest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const auto manifest = FwUpdatePrivate::parseManifest(bytes);
    if (!manifest) return 0;

    kvd::devices::kelvad::hid::report::ReportHandler<kvd::devices::kelvad::hid::report::request::RequestReport>
        reports;
    FwUpdatePrivate d(nullptr, reports, kelvad_fuzz::StmChipField, kelvad_fuzz::EspChipField);
    d.stmChip = kelvad_fuzz::SeedStmChip;
    d.espChip = kelvad_fuzz::SeedEspChip;
    const FwUpdatePrivate::Versions versions{};
    auto [stmError, stm] = d.selectStmUpdate(packagePath, *manifest, versions, false);
    if (stm) checkSelected(stmError, stm->data, stm->crc32, FwUpdatePrivate::MaxImageSize);
    auto [espError, esp] = d.selectEspUpdate(packagePath, *manifest, versions, true);
    if (esp) {
        for (const auto& file : esp->files)
            checkSelected(espError, file.data, file.crc32,
                          std::min<std::size_t>(esp->maxFlashSize, FwUpdatePrivate::MaxImageSize));
    }
    if ((stmError != FwUpdate::Error::Ok && stm) || (espError != FwUpdate::Error::Ok && esp))
        fail("a failed selection still selected an image");
    return 0;
}
