/*
 * Sends the shared absorbance request and keeps the state of a calibration sequence under one
 * mutex. trigger ends any running sequence and sends a measurement that expects
 * measurementResponseId. calibrate picks start or next by comparing with the last calibrated
 * wavelength, and it wraps the caller's callback so that calibrationDone records the confirmed
 * wavelengths before the caller hears the outcome. Text listeners are stored by id and called from
 * a copy outside the lock.
 */
#include "reports/request/abs_trigger_measurement.h"

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

AbsTriggerMeasurement::AbsTriggerMeasurement(ProtocolHandler& handler, const std::vector<uint16_t>& reportIds)
    : RequestReport(handler, reportIds) {
    // A factor of 1.0 keeps at least as many buckets as listeners, and the map rehashes once the
    // count passes the bucket count.
    textListeners_.max_load_factor(1.0f);
}

// lastCalibrationWavelength_ is kept, but with calibrating_ false the next calibrate starts a new
// sequence regardless of it.
void AbsTriggerMeasurement::reset() {
    std::lock_guard lock(mutex_);
    calibrating_ = false;
    calibratedWavelengths_.clear();
}

RawReport AbsTriggerMeasurement::makeRequest(uint16_t signalNm, uint16_t referenceNm, uint8_t isRef, uint8_t flags) {
    RawReport report;
    report.setReportId(ReportId);
    report.setU16(2, signalNm);
    report.setU16(4, referenceNm);
    report.setU8(6, isRef);
    report.setU8(FlagsByte, flags);
    return report;
}

void AbsTriggerMeasurement::trigger(uint16_t signalNm, uint16_t referenceNm, uint8_t flags,
                                    std::optional<ResponseCallback>&& callback) {
    const RawReport report = makeRequest(signalNm, referenceNm, Measurement, flags);
    {
        // A measurement ends the calibration sequence; what it calibrated stays known.
        std::lock_guard lock(mutex_);
        calibrating_ = false;
    }
    protocolHandler().sendRequest(report, {measurementResponseId()}, std::move(callback), 0);
}

void AbsTriggerMeasurement::calibrate(short signalNm, short referenceNm, unsigned char flags,
                                      std::optional<ResponseCallback>&& callback) {
    uint8_t isRef = CalibrationStart;
    {
        std::lock_guard lock(mutex_);
        // The same wavelength again means the caller starts over, not a further one.
        if (calibrating_ && signalNm != static_cast<int16_t>(lastCalibrationWavelength_)) {
            // For example, calibrate(405) starts a sequence and calibrate(450) then continues it,
            // while a second calibrate(450) clears the list and starts again.
            isRef = CalibrationNext;
        } else {
            calibratedWavelengths_.clear();
            calibrating_ = true;
        }
        lastCalibrationWavelength_ = signalNm;
    }
    // A negative short wraps when cast, so -1 goes out as 65535.
    const RawReport report =
        makeRequest(static_cast<uint16_t>(signalNm), static_cast<uint16_t>(referenceNm), isRef, flags);
    auto result = [this, signalNm, referenceNm, callback = std::move(callback)](
                      Report::ReturnCode code, const std::any& payload, unsigned int requestId) mutable {
        // Runs before the caller's callback, so calibratedWavelengths() already holds this step's
        // wavelengths when the caller hears of it.
        calibrationDone(code, signalNm, referenceNm);
        invokeCallback(callback, code, payload, requestId);
    };
    protocolHandler().sendRequest(report, {calibrationResponseId()}, std::move(result), 0);
}

// A failed step ends the sequence but keeps the wavelengths already confirmed. A successful step
// appends only positive values, so signal 405 with reference 0 adds just 405.
void AbsTriggerMeasurement::calibrationDone(Report::ReturnCode code, short signalNm, short referenceNm) {
    std::lock_guard lock(mutex_);
    if (code != Report::ReturnCode::Ok) {
        calibrating_ = false;
        return;
    }
    if (signalNm > 0) calibratedWavelengths_.push_back(signalNm);
    if (referenceNm > 0) calibratedWavelengths_.push_back(referenceNm);
}

void AbsTriggerMeasurement::addTextListener(uint64_t id, TextListener&& listener) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    textListeners_.try_emplace(id, std::move(listener));
}

void AbsTriggerMeasurement::removeTextListener(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    textListeners_.erase(id);
}

bool AbsTriggerMeasurement::calibrating() const {
    std::lock_guard lock(mutex_);
    return calibrating_;
}

std::vector<int> AbsTriggerMeasurement::calibratedWavelengths() const {
    std::lock_guard lock(mutex_);
    return calibratedWavelengths_;
}

void AbsTriggerMeasurement::tellText(const std::string& text) const {
    std::vector<TextListener> copy;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, listener] : textListeners_) copy.push_back(listener);
    }
    // Listeners run in the unordered map's unspecified order.
    for (const auto& listener : copy) listener(text);
}

}  // namespace kvd::devices::kelvad::hid::report::request
