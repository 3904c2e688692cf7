/*
 * The public face of the firmware update. The constructor builds the private state and feeds its
 * progress counters from the STM and ESP transfer reports. flash stamps the start time and hands
 * off to the private flash, and the setters store the fallback reference number and chip names
 * under the config mutex.
 */
#include "firmware_update/fw_update.h"

#include <chrono>

#include "firmware_update/bootloader_esp_flash.h"
#include "firmware_update/bootloader_flash.h"
#include "firmware_update/fw_update_p.h"

namespace kvd::devices::kelvad::hid::feature {

using report::request::BootloaderEspFlash;
using report::request::BootloaderFlash;

FwUpdate::FwUpdate(Reports& reports, unsigned short stmFieldId, std::optional<unsigned short> espFieldId)
    : d(std::make_unique<FwUpdatePrivate>(this, reports, stmFieldId, espFieldId)) {
    // The transfer reports come and go with the reader's mode (a reboot into
    // the bootloader registers them anew): each registration gets a listener.
    FwUpdatePrivate* p = d.get();
    // The listener captures the raw private pointer, which lives as long as this FwUpdate.
    reports.callWhenAvailable<BootloaderFlash>(
        [p](BootloaderFlash& flash) { flash.addProgressListener([p](int done, int total) { p->stmProgress(done, total); }); });
    reports.callWhenAvailable<BootloaderEspFlash>([p](BootloaderEspFlash& flash) {
        flash.addProgressListener([p](int done, int total) { p->espProgress(done, total); });
    });
}

FwUpdate::~FwUpdate() = default;

void FwUpdate::flash(const std::string& path, std::optional<ErrorCallback> callback, bool factoryReset,
                     bool acceptUnsetRefNumber) {
    // The start time feeds the duration that finishFlashing logs on success.
    d->startTime = std::chrono::steady_clock::now();
    // false here: the first selection respects a development build, and only the repeat after a
    // revision change passes true.
    d->flash(path, std::move(callback), factoryReset, acceptUnsetRefNumber, false);
}

void FwUpdate::setRefNumber(const std::string& refNumber) {
    std::lock_guard lock(d->configMutex);
    d->refNumber = refNumber;
}

void FwUpdate::setStmChip(const std::string& chip) {
    std::lock_guard lock(d->configMutex);
    d->stmChip = chip;
}

void FwUpdate::setEspChip(const std::string& chip) {
    std::lock_guard lock(d->configMutex);
    d->espChip = chip;
}

}  // namespace kvd::devices::kelvad::hid::feature
