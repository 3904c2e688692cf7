#include <algorithm>
#include <string>

#include "firmware_update/fw_update_p.h"
#include "protocol/protocol_constants.h"
#include "reports/request/data_fields.h"

namespace kvd::devices::kelvad::hid::feature {

using report::request::DataFields;

namespace {

// Versions compared as numbers: the manifest's are signed, the reader's unsigned.
bool sameVersion(int32_t manifestVersion, uint32_t deviceVersion) {
    return static_cast<int64_t>(manifestVersion) == static_cast<int64_t>(deviceVersion);
}

// The largest file an ESP image can hold: no more than its flash, never more than the cap.
std::size_t espFileCap(const FwUpdate::ESPUpdate& esp) {
    return std::min<std::size_t>(esp.maxFlashSize, FwUpdatePrivate::MaxImageSize);
}

}  // namespace

std::optional<std::string> FwUpdatePrivate::textField(uint16_t id) const {
    const auto* fields = reports.getReport<DataFields>();
    if (fields == nullptr) return std::nullopt;
    const DataFields::Field field = fields->dataField(id);
    // A value of another kind is no name at all; the configured one serves better.
    if (!field.value) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*field.value)) return *text;
    return std::nullopt;
}

std::string FwUpdatePrivate::stmChipName() const { return textField(stmFieldId).value_or(stmChip); }

std::string FwUpdatePrivate::espChipName() const {
    if (!espFieldId) return espChip;
    return textField(*espFieldId).value_or(espChip);
}

bool FwUpdatePrivate::refNumberAccepted(const UpdateManifest& manifest, bool acceptUnsetRefNumber) const {
    const std::string ref = textField(report::datafield::RefNumber).value_or(refNumber);
    const auto& refs = manifest.supportedRefNumbers;
    if (std::find(refs.begin(), refs.end(), ref) != refs.end()) return true;
    return acceptUnsetRefNumber && (ref.empty() || ref == RefNotSet || ref == refNumber);
}

std::pair<FwUpdate::Error, std::optional<FwUpdate::STMUpdate>> FwUpdatePrivate::selectStmUpdate(
    const std::string& zipPath, const UpdateManifest& manifest, const Versions& versions, bool ignoreStmDev) {
    const std::string chip = stmChipName();
    const auto forChip = [&](const FwUpdate::STMUpdate& image) { return image.revision == chip; };
    const auto& images = manifest.stmUpdates;
    if (std::none_of(images.begin(), images.end(), forChip)) return {Error::NoStmImage, std::nullopt};

    // A development build on the reader is replaced even by the same version.
    const bool devBuild = versions.stmDev != 0 && !ignoreStmDev;
    const auto wanted = std::find_if(images.begin(), images.end(), [&](const FwUpdate::STMUpdate& image) {
        return forChip(image) && (!sameVersion(image.version, versions.stm) || devBuild);
    });
    if (wanted == images.end()) return {Error::Ok, std::nullopt};

    FwUpdate::STMUpdate stm = *wanted;
    stm.data = readFileFromArchive(zipPath, stm.file, MaxImageSize);
    const Error check = checkUpdateFile(stm.file, stm.crc32, stm.data);
    if (check != Error::Ok) return {check, std::nullopt};
    return {Error::Ok, std::move(stm)};
}

std::pair<FwUpdate::Error, std::optional<FwUpdate::ESPUpdate>> FwUpdatePrivate::selectEspUpdate(
    const std::string& zipPath, const UpdateManifest& manifest, const Versions& versions, bool factoryReset) {
    const std::string chip = espChipName();
    const auto forChip = [&](const FwUpdate::ESPUpdate& image) { return image.revision == chip; };
    const auto& images = manifest.espUpdates;
    if (std::none_of(images.begin(), images.end(), forChip)) return {Error::NoEspImage, std::nullopt};

    // Unlike the STM chip, a development build or a factory reset always reflashes.
    const bool force = versions.espDev != 0 || factoryReset;
    const auto wanted = std::find_if(images.begin(), images.end(), [&](const FwUpdate::ESPUpdate& image) {
        return forChip(image) && (!sameVersion(image.version, versions.esp) || force);
    });
    if (wanted == images.end()) return {Error::Ok, std::nullopt};

    FwUpdate::ESPUpdate esp = *wanted;
    for (auto& file : esp.files) {
        file.data = readFileFromArchive(zipPath, file.file, espFileCap(esp));
        const Error check = checkUpdateFile(file.file, file.crc32, file.data);
        if (check != Error::Ok) return {check, std::nullopt};
    }
    return {Error::Ok, std::move(esp)};
}

FwUpdate::SelectedUpdates FwUpdatePrivate::validateAndSelect(const std::string& zipPath, const Versions& versions,
                                                             bool factoryReset, bool acceptUnsetRefNumber,
                                                             bool ignoreStmDev) {
    const auto bytes = readFileFromArchive(zipPath, ManifestName, MaxManifestSize);
    if (bytes.empty()) return {Error::InvalidManifest, {}, {}};
    const auto manifest = parseManifest(bytes);
    if (!manifest) return {Error::InvalidManifest, {}, {}};
    if (!refNumberAccepted(*manifest, acceptUnsetRefNumber)) return {Error::RefNumberNotSupported, {}, {}};

    FwUpdate::SelectedUpdates selected;
    auto [stmError, stm] = selectStmUpdate(zipPath, *manifest, versions, ignoreStmDev);
    if (stmError != Error::Ok) return {stmError, {}, {}};
    selected.stm = std::move(stm);

    if (!manifest->espUpdates.empty() && espFieldId) {
        auto [espError, esp] = selectEspUpdate(zipPath, *manifest, versions, factoryReset);
        if (espError != Error::Ok) return {espError, {}, {}};
        selected.esp = std::move(esp);
    }
    return selected;
}

}  // namespace kvd::devices::kelvad::hid::feature
