#include <any>

#include "firmware_update/fw_update_p.h"
#include "reports/request/led_bar_effects.h"

namespace kvd::devices::kelvad::hid::feature {

using report::request::LedBarEffects;

namespace {

// How the LED bar shows an update: a yellow progress bar that stays up for a
// minute unless the next value replaces it, and goes when the update is done.
constexpr int ProgressEffect = 1;
constexpr LedBarEffects::Color ProgressColor{255, 242, 0};
constexpr int ProgressFlags = 22;
constexpr int RunningDurationMs = 60000;
constexpr uint8_t FullValue = 255;

void answerAtOnce(std::optional<report::ResponseCallback>& callback) {
    report::invokeCallback(callback, report::Report::ReturnCode::Ok, std::any(), 0);
}

}  // namespace

void FwUpdatePrivate::startProgress(int stmBlocks, int espBlocks) {
    stmTotal = stmBlocks;
    espTotal = espBlocks;
    stmDone = 0;
    espCurrent = 0;
    espFinished = 0;
    // Not a value a transfer starts with, so the first value (0) is always shown.
    lastLedValue = FullValue;
    active = true;
}

void FwUpdatePrivate::stopProgress() { active = false; }

void FwUpdatePrivate::stmProgress(int done, int /*total*/) {
    if (!active) return;
    stmDone = done;
    updateProgress();
}

void FwUpdatePrivate::espProgress(int done, int /*total*/) {
    if (!active) return;
    espCurrent = done;
    updateProgress();
}

void FwUpdatePrivate::espFileFinished(int blocks) {
    if (!active) return;
    espFinished += blocks;
    espCurrent = 0;
}

void FwUpdatePrivate::updateProgress(bool force) {
    if (!active) return;
    showProgress(stmDone + espFinished + espCurrent, stmTotal + espTotal, force);
}

void FwUpdatePrivate::showProgress(int done, int total, bool force,
                                   std::optional<report::ResponseCallback>&& callback) {
    // An update with nothing to transfer is complete; this also keeps the
    // division below defined.
    if (total == 0) {
        done = 1;
        total = 1;
    }
    auto* leds = reports.getReport<LedBarEffects>();
    if (leds == nullptr) return answerAtOnce(callback);
    const auto value =
        static_cast<uint8_t>((static_cast<uint32_t>(done) * FullValue) / static_cast<uint32_t>(total));
    if (value == lastLedValue && !force) return answerAtOnce(callback);
    lastLedValue = value;
    if (!leds->isSupported()) return answerAtOnce(callback);
    const int duration = done == total ? 0 : RunningDurationMs;
    leds->sendEffect(ProgressEffect, ProgressColor, value, ProgressFlags, duration, std::move(callback));
}

}  // namespace kvd::devices::kelvad::hid::feature
