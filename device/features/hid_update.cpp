/*
 * Connects the firmware updater to one reader session. setDeviceType gives the updater the
 * reference number and STM chip of known models. updateSupported decides support from the two
 * bootloader reports. update runs a flash behind a ReadChain that first checks support and an open
 * line. The updater's outcome callback waits briefly after a success, then maps the updater error
 * to an interface code and fulfils the promise.
 */
#include "device/features/hid_update.h"

#include <chrono>
#include <thread>
#include <utility>

#include "device/features/feature_read_chain.h"
#include "device/hid_serial_device.h"
#include "firmware_update/bootloader_flash.h"
#include "firmware_update/bootloader_reboot.h"
#include "protocol/protocol_constants.h"

namespace kelvad::device::library::detail::device::features {

namespace rpt = kvd::devices::kelvad::hid::report;
using kvd::devices::kelvad::hid::feature::FwUpdate;
using rpt::request::BootloaderFlash;
using rpt::request::BootloaderReboot;

namespace {

// The data fields that name the reader's STM and ESP chips.
constexpr unsigned short kStmChipField = rpt::datafield::StmChip;
constexpr unsigned short kEspChipField = rpt::datafield::EspChip;
// Gives the reader time to settle after the closing reboots before the caller
// talks to it again.
constexpr std::chrono::milliseconds kSettleAfterUpdate{200};

// One row per model whose updater settings differ from the updater's defaults.
struct TypeValues {
    int type;
    const char* refNumber;
    const char* stmChip;
};
constexpr TypeValues kTypeValues[] = {
    {Tarvo, "QT RVN 204", "STM32F401CC"},
    {Pelto, "QT LSK 204", "STM32L412"},
};

}  // namespace

HidUpdate::HidUpdate(HidSerialDevice* device, rpt::ProtocolHandler& protocol)
    : device_(device), updater_(protocol.requestHandler(), kStmChipField, kEspChipField) {}

void HidUpdate::setDeviceType(int type) {
    // Other models keep the updater's own defaults.
    for (const auto& values : kTypeValues) {
        // The loop does not stop at a match, so if a type appeared twice its last row would win.
        if (values.type != type) continue;
        updater_.setRefNumber(values.refNumber);
        updater_.setStmChip(values.stmChip);
    }
}

bool HidUpdate::updateSupported() const {
    auto& reports = device_->protocolHandler().requestHandler();
    // The flash report is checked first; the reboot report is only consulted when flashing is
    // unavailable or unsupported.
    if (auto* flash = reports.getReport<BootloaderFlash>(); flash != nullptr && flash->isSupported()) return true;
    auto* reboot = reports.getReport<BootloaderReboot>();
    return reboot != nullptr && reboot->isSupported();
}

kelvad_error_code HidUpdate::errorCodeFromUpdateError(FwUpdate::Error error) {
    switch (error) {
        case FwUpdate::Error::Ok: return NO_ERROR;
        case FwUpdate::Error::FileNotFound: return FIRMWARE_UPDATE_FILE_NOT_FOUND;
        case FwUpdate::Error::InvalidManifest:
        case FwUpdate::Error::RefNumberNotSupported:
        case FwUpdate::Error::FileCheckFailed:
        case FwUpdate::Error::NoStmImage:
        case FwUpdate::Error::NoEspImage: return FIRMWARE_UPDATE_FILE_NOT_VALID;
        case FwUpdate::Error::TooManyDevices: return FIRMWARE_UPDATE_TOO_MANY_DEVICES;
        // Any outcome not listed above, including ones not named here, counts as a plain failure.
        default: return FIRMWARE_UPDATE_FAILED;
    }
}

std::future<kelvad_error_code> HidUpdate::update(const std::string& path, bool factoryReset) {
    // Support is checked before openness, so an unsupported reader is answered without regard to
    // the line's state.
    return ReadChain(*device_)
        .requireSupported([this] { return updateSupported(); })
        .requireOpen()
        .post([this, path, factoryReset](const CodePromise& promise) {
            updater_.flash(
                path,
                [promise](FwUpdate::Error error) {
                    // The wait happens before the promise is fulfilled, so a caller released by
                    // the future cannot reach the reader during the settle time.
                    if (error == FwUpdate::Error::Ok) std::this_thread::sleep_for(kSettleAfterUpdate);
                    fulfil(promise, errorCodeFromUpdateError(error));
                },
                factoryReset, false);
        });
}

}  // namespace kelvad::device::library::detail::device::features
