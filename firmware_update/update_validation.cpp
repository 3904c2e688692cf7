#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "firmware_update/fw_update_p.h"
#include "firmware_update/package_archive.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "reports/request/data_fields.h"

namespace kvd::devices::kelvad::hid::feature {

using report::log;
using report::request::DataFields;

namespace {

// Versions compared as numbers: the manifest's are signed, the reader's unsigned.
bool sameVersion(int32_t manifestVersion, uint32_t deviceVersion) {
    return static_cast<int64_t>(manifestVersion) == static_cast<int64_t>(deviceVersion);
}

// What the files of an ESP image may take together: no more than its flash,
// never more than the cap.
std::size_t espImageCap(const FwUpdate::ESPUpdate& esp) {
    return std::min<std::size_t>(esp.maxFlashSize, FwUpdatePrivate::MaxImageSize);
}

// Hands a file the bytes the second pass read of its entry, the last of its
// files taking them over; the file is then checked as every image file is.
FwUpdate::Error takeFile(FwUpdatePrivate::PackageContents& contents, const std::string& name, uint32_t crc,
                         std::vector<uint8_t>& data) {
    using State = FwUpdatePrivate::PackageEntry::State;
    auto& entry = contents.entries[name];
    // Refused entries were logged with their reason when they were found.
    if (entry.state == State::Refused) return FwUpdate::Error::FileCheckFailed;
    if (entry.state == State::Read) {
        if (--entry.uses == 0) {
            data = std::move(entry.bytes);
        } else {
            data = entry.bytes;
        }
    }
    return FwUpdatePrivate::checkUpdateFile(name, crc, data);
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

std::string FwUpdatePrivate::stmChipName() const { return textField(stmFieldId).value_or(configured(stmChip)); }

std::string FwUpdatePrivate::espChipName() const {
    if (!espFieldId) return configured(espChip);
    return textField(*espFieldId).value_or(configured(espChip));
}

bool FwUpdatePrivate::refNumberAccepted(const UpdateManifest& manifest, bool acceptUnsetRefNumber) const {
    const std::string configuredRef = configured(refNumber);
    const std::string ref = textField(report::datafield::RefNumber).value_or(configuredRef);
    const auto& refs = manifest.supportedRefNumbers;
    if (std::find(refs.begin(), refs.end(), ref) != refs.end()) return true;
    return acceptUnsetRefNumber && (ref.empty() || ref == RefNotSet || ref == configuredRef);
}

std::pair<FwUpdate::Error, std::optional<FwUpdate::STMUpdate>> FwUpdatePrivate::selectStmUpdate(
    const UpdateManifest& manifest, const Versions& versions, bool ignoreStmDev) const {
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
    return {Error::Ok, *wanted};
}

std::pair<FwUpdate::Error, std::optional<FwUpdate::ESPUpdate>> FwUpdatePrivate::selectEspUpdate(
    const UpdateManifest& manifest, const Versions& versions, bool factoryReset) const {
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
    return {Error::Ok, *wanted};
}

FwUpdate::SelectedUpdates FwUpdatePrivate::validateAndSelect(const std::string& zipPath, const Versions& versions,
                                                             bool factoryReset, bool acceptUnsetRefNumber,
                                                             bool ignoreStmDev) {
    return validateAndSelect(readPackageFile(zipPath, MaxPackageFileSize), versions, factoryReset,
                             acceptUnsetRefNumber, ignoreStmDev);
}

FwUpdate::SelectedUpdates FwUpdatePrivate::validateAndSelect(const PackageFile& package, const Versions& versions,
                                                             bool factoryReset, bool acceptUnsetRefNumber,
                                                             bool ignoreStmDev) {
    // First pass: the manifest.
    const auto bytes = readFileFromArchive(package, ManifestName, MaxManifestSize);
    if (bytes.empty()) return {Error::InvalidManifest, {}, {}};
    const auto manifest = parseManifest(bytes);
    if (!manifest) return {Error::InvalidManifest, {}, {}};
    if (!refNumberAccepted(*manifest, acceptUnsetRefNumber)) return {Error::RefNumberNotSupported, {}, {}};

    auto [stmError, stm] = selectStmUpdate(*manifest, versions, ignoreStmDev);
    if (stmError != Error::Ok) return {stmError, {}, {}};
    Error espError = Error::Ok;
    std::optional<FwUpdate::ESPUpdate> esp;
    if (!manifest->espUpdates.empty() && espFieldId) {
        std::tie(espError, esp) = selectEspUpdate(*manifest, versions, factoryReset);
    }
    // No package can hold the entries of more files than this; each file
    // costs the reader a transfer of its own.
    if (esp && esp->files.size() > MaxPackageEntries) {
        log(HidLogLevel::Error, "The ESP image for {} names {} files, more than the {} a package may hold",
            esp->revision, esp->files.size(), MaxPackageEntries);
        espError = Error::FileCheckFailed;
    }

    // Second pass: every file of the selected images at once; the files of
    // the ESP image share one room, checked before an entry is read.
    PackageWants wants;
    if (stm) {
        wants.rooms.push_back(MaxImageSize);
        wants.files.emplace_back(stm->file, wants.rooms.size() - 1);
    }
    if (esp && espError == Error::Ok) {
        wants.rooms.push_back(espImageCap(*esp));
        for (const auto& file : esp->files) wants.files.emplace_back(file.file, wants.rooms.size() - 1);
    }
    PackageContents contents;
    if (!wants.files.empty()) contents = readPackage(package, wants);
    if (contents.refused) return {Error::FileCheckFailed, {}, {}};

    // The checks in the order of the images and their files.
    if (stm) {
        const Error check = takeFile(contents, stm->file, stm->crc32, stm->data);
        if (check != Error::Ok) return {check, {}, {}};
    }
    if (espError != Error::Ok) return {espError, {}, {}};
    if (esp) {
        for (auto& file : esp->files) {
            const Error check = takeFile(contents, file.file, file.crc32, file.data);
            if (check != Error::Ok) return {check, {}, {}};
        }
    }
    return {Error::Ok, std::move(stm), std::move(esp)};
}

}  // namespace kvd::devices::kelvad::hid::feature
