/*
 * Turns each data reply of the single-channel absorbance reader into an optical density and
 * reports it. handle() matches the reply to its pending request, decodes the four intensities with
 * duration and wavelength, and gets the µOD from microOd(). A valid transient reading goes to the
 * listeners and keeps the request open. The final reading completes the request, with the µOD as
 * payload when it is valid and Failed when it is not. Every reading is logged and told as text.
 */
#include "reports/request/pelto_trigger_measurement.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "protocol/log.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {
// Below this fraction of the blank's signal the sample counts as opaque.
constexpr double OpaqueSignalRatio = 0.00001;
}  // namespace

PeltoTriggerMeasurement::PeltoTriggerMeasurement(ProtocolHandler& handler)
    : AbsTriggerMeasurement(handler, {ReportId, ReplyId, reportid::Status}) {}

std::optional<int> PeltoTriggerMeasurement::microOd(const Reading& r) {
    // The zero checks come before any division, so no ratio is ever computed with a zero divisor.
    if (r.reference == 0 || r.referenceZero == 0 || r.signalZero == 0) return std::nullopt;
    const double signalRatio = static_cast<double>(r.signal) / r.signalZero;
    // Signal 5 against a signalZero of 1000000 gives 0.000005, below the threshold, so the reading
    // is 5 OD whatever the reference says.
    if (signalRatio < OpaqueSignalRatio) return MaxMicroOd;
    const double referenceRatio = static_cast<double>(r.reference) / r.referenceZero;
    const double transmission = signalRatio / referenceRatio;
    // A negative reference ratio has no logarithm; converting the NaN to int
    // would be undefined, so the reading has no value.
    if (!(transmission > 0.0)) return std::nullopt;
    // A transmission of 0.1 gives -log10 = 1, which is 1000000 µOD; rounding keeps whole
    // millionths.
    const double value = std::round(-std::log10(transmission) * 1000000.0);
    // Guards the int conversion: a value that is not finite or lies outside int32 yields no value.
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

HandleResult PeltoTriggerMeasurement::handle(const RawReport& report) {
    HandleResult result;
    // Any other registered id, such as the status id, gets a default result here.
    if (report.reportId() != ReplyId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const Reading reading{report.i32(2), report.i32(6), report.i32(10), report.i32(14)};
    const uint32_t durationMs = report.u32(18);
    const uint16_t wavelength = report.u16(22);
    const bool final = (report.u8(24) & FinalValue) != 0;
    const std::string values = fmt::format(
        "data_signal = {}\tdata_signal_zero = {}\tdata_reference ={}\tdata_reference_zero ={}\tduration_ms={}"
        "\twavelenth={}\trawData={} {} {} {}",
        reading.signal, reading.signalZero, reading.reference, reading.referenceZero, durationMs, wavelength,
        report.u32(26), report.u32(30), report.u32(34), report.u32(38));

    const std::optional<int> od = microOd(reading);
    if (od) {
        const std::string text =
            fmt::format("{} measurement received: {:5.3f} OD", final ? "Final" : "Transient", *od / 1000000.0);
        log(HidLogLevel::Info, "{}", text);
        logDevice(HidLogLevel::Info, text);
        tellText(text);
        tellText(values);
        // A transient reading goes to the listeners and the request stays open.
        if (!final) {
            odListeners.call(od, false);
            result.state = HandleMore;
            return result;
        }
        logDevice(HidLogLevel::Info, "Measurement finished.");
        odListeners.call(od, true);
        // The µOD becomes the request's payload as the first alternative of Result.
        result.payload = Result(std::in_place_index<0>, *od);
        result.state = HandleComplete;
        return result;
    }

    // Listeners hear an empty value only for a final invalid reading; an invalid transient reading
    // does not reach them at all.
    if (final) odListeners.call(std::optional<int>(), true);
    // The reason repeats microOd's first check; when no divisor is zero, the text names a negative
    // reference ratio.
    const bool zeroDivisor = reading.reference == 0 || reading.referenceZero == 0 || reading.signalZero == 0;
    const std::string reason = zeroDivisor ? "divisor is zero" : "reference ratio is negative";
    const std::string text =
        fmt::format("Invalid measurement received, {}.\tdata_signal_zero = {}\tdata_reference ={}\tdata_reference_zero ={}",
                    reason, reading.signalZero, reading.reference, reading.referenceZero);
    log(HidLogLevel::Info, "{}", text);
    logDevice(HidLogLevel::Info, text);
    tellText(fmt::format("Invalid measurement received, {}.\t{}", reason, values));
    if (!final) {
        result.state = HandleMore;
        return result;
    }
    // A final reading without a value is no successful measurement.
    result.returnCode = Report::ReturnCode::Failed;
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
