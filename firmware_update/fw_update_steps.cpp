// The steps of a firmware update. Everything after FwUpdatePrivate::flash runs
// on the protocol thread inside reply callbacks: the update's data lives in
// the captures of the pending callbacks, and every path ends in exactly one
// call of the caller's callback through finishFlashing. Reports are looked up
// anew at every step, because a reboot registers the session's reports anew.
#include <any>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "firmware_update/bootloader_esp_flash.h"
#include "firmware_update/bootloader_flash.h"
#include "firmware_update/bootloader_reboot.h"
#include "firmware_update/fw_update_p.h"
#include "firmware_update/package_archive.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "reports/request/data_fields.h"
#include "reports/request/status.h"
#include "reports/request/versions.h"

namespace kvd::devices::kelvad::hid::feature {

using report::log;
using report::Report;
using report::request::BootloaderEspFlash;
using report::request::BootloaderFlash;
using report::request::BootloaderReboot;
using report::request::DataFields;
using report::request::Status;
using ReturnCode = Report::ReturnCode;
using Error = FwUpdate::Error;

namespace {

// The reader needs this long to boot; it is polled once a second.
constexpr int BootPolls = 30;
// With 30 polls 1000 ms apart, callWhenBootDone waits about 30 seconds; the first poll goes out
// with no delay, since every caller here passes 0.
constexpr int BootPollIntervalMs = 1000;
// Lets the LED bar show the finished update before the reader restarts.
constexpr std::chrono::milliseconds FinalLedPause{100};

// True only for a failed reboot whose result holds ReconnectResult::Ambiguous; a result of any
// other type gives false, and reboot turns true into TooManyDevices.
bool ambiguousReconnect(ReturnCode code, const std::any& result) {
    if (code == ReturnCode::Ok) return false;
    const auto* reconnect = std::any_cast<BootloaderReboot::ReconnectResult>(&result);
    return reconnect != nullptr && *reconnect == BootloaderReboot::ReconnectResult::Ambiguous;
}

// A path whose status cannot be read is reported like a missing one, so that
// the caller always hears an outcome.
bool pathFound(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw; not_found, unknown and none count as missing, and
    // any existing type passes.
    const auto type = std::filesystem::status(path, ec).type();
    return !ec && type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::unknown &&
           type != std::filesystem::file_type::none;
}

// An empty optional and an empty std::function are both skipped, so a caller that passes no
// callback gets no error.
void callOnce(std::optional<FwUpdate::ErrorCallback>& callback, Error error) {
    if (callback && *callback) (*callback)(error);
}

}  // namespace

// Reads the reference number and chip fields into DataFields first, then the versions, and hands
// both to checkValidityAndStartFlash; a failed field read still goes on, because the validation
// falls back to the configured values.
void FwUpdatePrivate::flash(const std::string& path, std::optional<FwUpdate::ErrorCallback> callback,
                            bool factoryReset, bool acceptUnsetRefNumber, bool ignoreStmDev, HeldPackage held) {
    // A held package no longer depends on its path.
    if (!held && !pathFound(path)) {
        log(HidLogLevel::Error, "Can't open file: {}", path);
        return finishFlashing(Error::FileNotFound, std::move(callback));
    }

    // Mutable because it moves the captured callback and held package onward; it runs once, from
    // exactly one of the two paths below.
    auto readVersions = [this, path, callback, factoryReset, acceptUnsetRefNumber, ignoreStmDev, held]() mutable {
        auto* versions = reports.getReport<report::request::Versions>();
        // Without a supported Versions report, an empty Versions goes to validation instead of
        // failing the update.
        if (versions == nullptr || !versions->isSupported()) {
            return checkValidityAndStartFlash(path, Versions{}, std::move(callback), factoryReset,
                                              acceptUnsetRefNumber, ignoreStmDev, std::move(held));
        }
        versions->sendRead([this, path, callback, factoryReset, acceptUnsetRefNumber, ignoreStmDev, held](
                               ReturnCode code, const std::any& result, unsigned int) mutable {
            const auto* values = std::any_cast<Versions>(&result);
            // A reply that is not Ok, or that carries no VersionsResult, ends the update with
            // VersionReadFailed.
            if (code != ReturnCode::Ok || values == nullptr) {
                return finishFlashing(Error::VersionReadFailed, std::move(callback));
            }
            checkValidityAndStartFlash(path, *values, std::move(callback), factoryReset, acceptUnsetRefNumber,
                                       ignoreStmDev, std::move(held));
        });
    };

    // The reference number and chip names land in the DataFields table; the
    // validation reads them there, or uses the configured values.
    auto* fields = reports.getReport<DataFields>();
    if (fields == nullptr) return readVersions();
    std::vector<uint16_t> ids{report::datafield::RefNumber, stmFieldId};
    if (espFieldId) ids.push_back(*espFieldId);
    // The read's outcome is ignored: whatever it stored or failed to store, the versions are read
    // next.
    fields->readDataFieldValues(std::move(ids),
                                [readVersions](ReturnCode, const std::any&, unsigned int) mutable { readVersions(); });
}

void FwUpdatePrivate::checkValidityAndStartFlash(const std::string& path, const Versions& versions,
                                                 std::optional<FwUpdate::ErrorCallback> callback, bool factoryReset,
                                                 bool acceptUnsetRefNumber, bool ignoreStmDev, HeldPackage held) {
    // Read here, on the protocol thread, once for the whole update.
    const HeldPackage package =
        held ? std::move(held) : std::make_shared<const PackageFile>(readPackageFile(path, MaxPackageFileSize));
    FwUpdate::SelectedUpdates selected =
        validateAndSelect(*package, versions, factoryReset, acceptUnsetRefNumber, ignoreStmDev);
    if (selected.error != Error::Ok) return finishFlashing(selected.error, std::move(callback));

    // These counts size the progress display for the whole update. For example, an STM image of 20
    // blocks and ESP files of 10 and 3 blocks give 20 and 13.
    const int stmBlocks = selected.stm ? report::request::stmBlockCount(selected.stm->data.size()) : 0;
    int espBlocks = 0;
    if (selected.esp) {
        for (const auto& file : selected.esp->files) espBlocks += report::request::espBlockCount(file.data.size());
    }
    startProgress(stmBlocks, espBlocks);

    std::shared_ptr<FwUpdate::ESPUpdate> esp;
    if (selected.esp) esp = std::make_shared<FwUpdate::ESPUpdate>(std::move(*selected.esp));

    if (selected.stm) {
        // The chip name before flashing is kept so that reflashOrContinue can tell whether the new
        // STM image changed the reported revision.
        const std::string chipBefore = stmChipName();
        auto stm = std::make_shared<const FwUpdate::STMUpdate>(std::move(*selected.stm));
        // Only the STM stage may select images again: the package is kept for it.
        return flashSTM(stm, [this, esp, package, callback, factoryReset, acceptUnsetRefNumber, ignoreStmDev,
                              chipBefore](Error error) mutable {
            if (error != Error::Ok) return finishFlashing(error, std::move(callback));
            reflashOrContinue(esp, package, std::move(callback), factoryReset, acceptUnsetRefNumber, ignoreStmDev,
                              chipBefore);
        });
    }
    // Without an STM image the ESP stage starts at once; its shared Done ends in finishFlashing.
    if (esp) {
        return startESPFlashing(esp, factoryReset, std::make_shared<Done>([this, callback](Error error) mutable {
                                    finishFlashing(error, std::move(callback));
                                }));
    }
    // With nothing to flash, finishFlashing with Ok still runs the closing reboots.
    finishFlashing(Error::Ok, std::move(callback));
}

void FwUpdatePrivate::reboot(Error failure, Done done) {
    auto* rebooter = reports.getReport<BootloaderReboot>();
    // Without a reboot report, the step fails with the caller's failure code.
    if (rebooter == nullptr) return done(failure);
    rebooter->reboot([failure, done = std::move(done)](ReturnCode code, const std::any& result, unsigned int) {
        if (code == ReturnCode::Ok) return done(Error::Ok);
        // An ambiguous reconnect (more than one reader) becomes TooManyDevices; every other
        // failure gives the step's own code.
        done(ambiguousReconnect(code, result) ? Error::TooManyDevices : failure);
    });
}

bool FwUpdatePrivate::runsBootloader() const {
    auto* bootloader = reports.getReport<BootloaderFlash>();
    return bootloader != nullptr && bootloader->isSupported();
}

void FwUpdatePrivate::flashSTM(std::shared_ptr<const FwUpdate::STMUpdate> stm, Done done) {
    // If the reader already runs its bootloader, the image is flashed at once; otherwise it
    // reboots into the bootloader first, and a failed reboot gives BootloaderRebootFailed.
    if (runsBootloader()) return flashSTMInBootloaderMode(stm, std::move(done));
    reboot(Error::BootloaderRebootFailed, [this, stm, done = std::move(done)](Error error) {
        if (error != Error::Ok) return done(error);
        flashSTMInBootloaderMode(stm, done);
    });
}

void FwUpdatePrivate::flashSTMInBootloaderMode(std::shared_ptr<const FwUpdate::STMUpdate> stm, Done done) {
    // Shows progress before the first block, at whatever LED value the counters give now.
    updateProgress();
    auto* bootloader = reports.getReport<BootloaderFlash>();
    // The reboot brought back a reader that does not run its bootloader.
    if (bootloader == nullptr) return done(Error::StmFlashFailed);
    bootloader->flash(stm->data, [this, stm, done = std::move(done)](ReturnCode code, const std::any&, unsigned int) {
        // Any failed transfer, a checksum mismatch included, becomes StmFlashFailed. A successful
        // transfer reboots so the new image runs, and after the reconnect a forced update redraws
        // the LEDs.
        if (code != ReturnCode::Ok) return done(Error::StmFlashFailed);
        reboot(Error::StmFlashFailed, [this, done](Error error) {
            if (error == Error::Ok) updateProgress(true);
            done(error);
        });
    });
}

void FwUpdatePrivate::reflashOrContinue(std::shared_ptr<FwUpdate::ESPUpdate> esp, HeldPackage package,
                                        std::optional<FwUpdate::ErrorCallback> callback, bool factoryReset,
                                        bool acceptUnsetRefNumber, bool ignoreStmDev,
                                        const std::string& chipBefore) {
    // Runs after the STM field was read again, so stmChipName sees the revision the new image
    // reports.
    auto decide = [this, esp, package, callback, factoryReset, acceptUnsetRefNumber, ignoreStmDev,
                   chipBefore]() mutable {
        const std::string chipNow = stmChipName();
        log(HidLogLevel::Info, "Previous ({}) and current ({}) revision", chipBefore, chipNow);
        if (chipNow != chipBefore) {
            // The image just flashed made the chip report another revision:
            // the images for that revision are selected and flashed. A reader
            // that changes again after that would restart the update forever.
            if (ignoreStmDev) {
                // ignoreStmDev is true only on the repeated run, so a second change ends the
                // update here.
                log(HidLogLevel::Error, "The revision changed again after a repeated update");
                return finishFlashing(Error::StmFlashFailed, std::move(callback));
            }
            const std::string path = package->path;
            // The update starts over from flash with the held bytes and ignoreStmDev set, so
            // fields and versions are read anew and the repeated run compares against the new
            // revision.
            return flash(path, std::move(callback), factoryReset, acceptUnsetRefNumber, true, std::move(package));
        }
        if (!esp) return finishFlashing(Error::Ok, std::move(callback));
        startESPFlashing(esp, factoryReset, std::make_shared<Done>([this, callback](Error error) mutable {
                             finishFlashing(error, std::move(callback));
                         }));
    };
    auto* fields = reports.getReport<DataFields>();
    if (fields == nullptr) return decide();
    fields->readDataFieldValue(stmFieldId,
                               [decide](ReturnCode, const std::any&, unsigned int) mutable { decide(); });
}

// Without a factory reset the files are flashed directly. With one, after boot completes, a
// flash-out is sent with the image's maxFlashSize and 0. A refused flash-out is tried once more
// after a double reboot, and a second refusal gives EspFlashFailed.
void FwUpdatePrivate::startESPFlashing(std::shared_ptr<FwUpdate::ESPUpdate> esp, bool factoryReset, SharedDone done) {
    if (!factoryReset) return flashESP(esp, done);
    // sendFlashOut takes itself as a parameter because a lambda cannot name itself; the retry
    // inside doubleReboot's callback calls it through self with retry false.
    auto sendFlashOut = [this, esp, done](bool retry, auto&& self) -> void {
        auto* espFlash = reports.getReport<BootloaderEspFlash>();
        auto onFlashOut = [this, esp, done, retry, self](ReturnCode code) {
            if (code == ReturnCode::Ok) return flashESP(esp, done);
            if (!retry) return (*done)(Error::EspFlashFailed);
            doubleReboot([self, done](Error error) {
                if (error != Error::Ok) return (*done)(error);
                self(false, self);
            });
        };
        // A missing ESP flash report is treated like a refusal, so it also gets the one retry
        // after a double reboot.
        if (espFlash == nullptr) return onFlashOut(ReturnCode::NotSupported);
        espFlash->sendFlashOut(esp->maxFlashSize, 0,
                               [onFlashOut](ReturnCode code, const std::any&, unsigned int) { onFlashOut(code); });
    };
    callWhenBootDone(
        [sendFlashOut, done](bool booted) {
            if (!booted) return (*done)(Error::EspFlashFailed);
            sendFlashOut(true, sendFlashOut);
        },
        BootPolls, 0);
}

// Takes files off the back of the shared list one at a time, waiting for boot before each, and
// calls itself again on success. The list is consumed, so an empty list means every file is done
// and gives Ok.
void FwUpdatePrivate::flashESP(std::shared_ptr<FwUpdate::ESPUpdate> esp, SharedDone done) {
    if (esp->files.empty()) return (*done)(Error::Ok);
    callWhenBootDone(
        [this, esp, done](bool booted) {
            if (!booted) return (*done)(Error::EspFlashFailed);
            // Files go from the last in the manifest to the first.
            auto file = std::make_shared<const FwUpdate::ESPUpdateFile>(std::move(esp->files.back()));
            esp->files.pop_back();
            flashESP(file, std::make_shared<Done>([this, esp, done](Error error) {
                         if (error != Error::Ok) return (*done)(error);
                         flashESP(esp, done);
                     }),
                     true);
        },
        BootPolls, 0);
}

// Each file gets one retry after a double reboot; the retry passes false, so a second failure
// gives EspFlashFailed.
void FwUpdatePrivate::flashESP(std::shared_ptr<const FwUpdate::ESPUpdateFile> file, SharedDone done, bool retry) {
    // Empty data means the file's bytes were never filled; this ends the update as FileNotFound.
    if (file->data.empty()) {
        log(HidLogLevel::Error, "Can't open file: {}", file->file);
        return (*done)(Error::FileNotFound);
    }
    auto onFlashed = [this, file, done, retry](ReturnCode code) {
        if (code == ReturnCode::Ok) {
            // The file's whole block count is added to the finished ESP blocks only once the
            // transfer succeeded.
            espFileFinished(report::request::espBlockCount(file->data.size()));
            return (*done)(Error::Ok);
        }
        if (!retry) return (*done)(Error::EspFlashFailed);
        doubleReboot([this, file, done](Error error) {
            if (error != Error::Ok) return (*done)(error);
            flashESP(file, done, false);
        });
    };
    auto* espFlash = reports.getReport<BootloaderEspFlash>();
    if (espFlash == nullptr) return onFlashed(ReturnCode::NotSupported);
    espFlash->flash(file->data, file->address,
                    [onFlashed](ReturnCode code, const std::any&, unsigned int) { onFlashed(code); });
}

// Reboots twice in a row, then forces a progress redraw and waits for boot. The first step that
// fails decides the error: RebootFailed, or TooManyDevices when a reconnect was ambiguous.
void FwUpdatePrivate::doubleReboot(Done done) {
    reboot(Error::RebootFailed, [this, done](Error first) {
        if (first != Error::Ok) return done(first);
        reboot(Error::RebootFailed, [this, done](Error second) {
            if (second != Error::Ok) return done(second);
            updateProgress(true);
            callWhenBootDone([done](bool booted) { done(booted ? Error::Ok : Error::RebootFailed); }, BootPolls, 0);
        });
    });
}

void FwUpdatePrivate::callWhenBootDone(std::function<void(bool)> callback, int retries, int delayMs) {
    // Each unfinished poll lowers retries by one. Starting at 30, the 30th status without
    // bootCompleted leads to the call with 0, which gives false.
    if (retries <= 0) return callback(false);
    auto* status = reports.getReport<Status>();
    if (status == nullptr) return callback(false);
    // The first poll goes out after delayMs, and each later one after BootPollIntervalMs.
    status->sendRead(
        [this, callback, retries](ReturnCode code, const std::any& result, unsigned int) {
            const auto* values = std::any_cast<Status::StatusResult>(&result);
            // A failed status read stops the polling at once, without a retry.
            if (code != ReturnCode::Ok || values == nullptr) return callback(false);
            if (values->bootCompleted) return callback(true);
            callWhenBootDone(callback, retries - 1, BootPollIntervalMs);
        },
        std::chrono::milliseconds(delayMs));
}

// A failure stops the display and reports at once. Success shows a full LED bar; after the LED
// request's reply, whatever its outcome, the reader reboots twice, and the code checks that the
// application, not the bootloader, runs.
void FwUpdatePrivate::finishFlashing(Error error, std::optional<FwUpdate::ErrorCallback> callback) {
    if (error != Error::Ok) {
        log(HidLogLevel::Error, "Flashing failed with error {}", static_cast<int>(error));
        stopProgress();
        return callOnce(callback, error);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime);
    log(HidLogLevel::Info, "Firmware update finished in {}s", static_cast<double>(elapsed.count()) / 1000.0);
    auto closingReboots = [this, callback](ReturnCode, const std::any&, unsigned int) mutable {
        // Blocks the protocol thread briefly; nothing else of this reader is
        // waiting for it at the end of an update.
        std::this_thread::sleep_for(FinalLedPause);
        auto fail = [this, callback](Error error) mutable {
            stopProgress();
            // TooManyDevices from the closing reboots is passed on as is; any other failure
            // becomes FinalRebootFailed, whatever code reboot gave.
            callOnce(callback, error == Error::TooManyDevices ? error : Error::FinalRebootFailed);
        };
        reboot(Error::FinalRebootFailed, [this, callback, fail](Error first) mutable {
            if (first != Error::Ok) return fail(first);
            reboot(Error::FinalRebootFailed, [this, callback, fail](Error second) mutable {
                if (second != Error::Ok) return fail(second);
                // A reconnect only says that a reader answers again, and a
                // bootloader answers too: one that refused the reboots with a
                // device code (the reconnect then finds the reader that never
                // restarted), or one the application did not start from. The
                // update succeeded only if the application runs.
                if (runsBootloader()) {
                    log(HidLogLevel::Error, "The reader still runs its bootloader after the closing reboots");
                    return fail(Error::FinalRebootFailed);
                }
                stopProgress();
                callOnce(callback, Error::Ok);
            });
        });
    };
    // Forcing sends the full bar even when the LED value did not change; the closing reboots run
    // from its callback, which hears exactly once.
    showProgress(1, 1, true, std::move(closingReboots));
}

}  // namespace kvd::devices::kelvad::hid::feature
