/*
 * Turns the absorbance reader's measurement pages into plates on the protocol thread, while
 * trigger and reset prepare or drop the buffers from the caller's thread. handle stores each
 * result or auxiliary page by its index and counts result pages in order. On the last result page
 * it delivers the plates, asks for a resend, or reports a wavelength mismatch. Each decision is
 * made under mutex_ and carried out after it is released, so listeners and the engine run without
 * it. A successful calibrate is followed by a Status read.
 */
#include "reports/request/tarvo_trigger_measurement.h"

#include <fmt/format.h>

#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"
#include "reports/request/plate_pages.h"
#include "reports/request/status.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {
// Room for a long multi-wavelength run without reallocating while pages arrive.
constexpr std::size_t ReservedPlates = 96;
}  // namespace

TarvoTriggerMeasurement::TarvoTriggerMeasurement(ProtocolHandler& handler)
    : AbsTriggerMeasurement(handler, {ReportId, ReplyId}) {
    // The reader sends the first page only once the whole plate is measured.
    setDataTimeout(ReplyId, PageTimeout);
}

// Base state first, then the buffers: a page that arrives after this finds none and is dropped as
// NoMeasurement.
void TarvoTriggerMeasurement::reset() {
    AbsTriggerMeasurement::reset();
    std::lock_guard lock(mutex_);
    measurementBuffers_.reset();
}

void TarvoTriggerMeasurement::trigger(uint16_t signalNm, uint16_t referenceNm, uint8_t flags,
                                      std::optional<ResponseCallback>&& callback) {
    {
        // Set before the base sends the request, so the first page handled on the protocol thread
        // already finds empty buffers and the wavelengths to check against.
        std::lock_guard lock(mutex_);
        configuredSignalWavelength_ = static_cast<int16_t>(signalNm);
        configuredReferenceWavelength_ = static_cast<int16_t>(referenceNm);
        partCounter_ = 0;
        sequenceError_ = false;
        measurementBuffers_.emplace();
        measurementBuffers_->resultPlates.reserve(ReservedPlates);
    }
    AbsTriggerMeasurement::trigger(signalNm, referenceNm, flags, std::move(callback));
}

void TarvoTriggerMeasurement::calibrate(short signalNm, short referenceNm, unsigned char flags,
                                        std::optional<ResponseCallback>&& callback) {
    // The calibration's own reply says nothing about its success; the status does.
    auto afterCalibration = [this, callback = std::move(callback)](Report::ReturnCode code, const std::any& payload,
                                                                   unsigned int requestId) mutable {
        // Any code other than Ok goes to the caller unchanged, with an empty payload.
        if (code != Report::ReturnCode::Ok) {
            invokeCallback(callback, code, {}, requestId);
            return;
        }
        // Without a registered Status report the calibration's own result and payload are passed
        // on; otherwise the caller's callback completes with the status read.
        auto* status = protocolHandler().requestHandler().getReport<Status>();
        if (status == nullptr) {
            invokeCallback(callback, code, payload, requestId);
            return;
        }
        status->sendRead(std::move(callback), std::chrono::milliseconds(0));
    };
    AbsTriggerMeasurement::calibrate(signalNm, referenceNm, flags, std::move(afterCalibration));
}

void TarvoTriggerMeasurement::logPage(const RawReport& report) const {
    // Page 0 also gets a header: signal nm, the reference only when it is at least 1, and byte 60
    // in hex; e.g. 450, 620 and 0x01 give "450 nm/ 620 nm  0x1".
    if (report.u8(2) == 0) {
        const int16_t ref = report.i16(6);
        const std::string refPart = ref >= 1 ? fmt::format("/ {} nm ", ref) : std::string();
        const std::string header =
            fmt::format("{} nm{} {}", report.i16(4), refPart, fmt::format("0x{:X}", report.u8(60)));
        logDevice(HidLogLevel::Debug, header);
        tellText(header);
    }
    std::string line;
    // Each value is printed nine wide with three decimals, e.g. 0.1234 as "    0.123 ".
    for (float value : plate::pageValues(report)) line += fmt::format("{:9.3f} ", value);
    logDevice(HidLogLevel::Debug, line);
    tellText(line);
}

void TarvoTriggerMeasurement::markRepeat(uint32_t replyId) {
    // Sets RequestRepeat in byte FlagsByte of the request stored for replyId, so a resend asks for
    // the last measurement rather than a new one.
    plate::markRepeat(protocolHandler(), requestInfo(), replyId, FlagsByte, RequestRepeat);
}

HandleResult TarvoTriggerMeasurement::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReplyId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const uint8_t flags = report.u8(60);
    // A page flagged PageEndsRequest closes the request at once, before any buffer or reply id is
    // checked, and stores nothing.
    if (flags & PageEndsRequest) {
        result.state = HandleComplete;
        return result;
    }
    logPage(report);

    const uint8_t page = report.u8(2);
    const bool lastPage = plate::isLastPage(page, report.u8(3));
    const int16_t sig = report.i16(4);
    const int16_t ref = report.i16(6);
    // What this page decided, carried out below without the lock.
    enum class Next { NoMeasurement, Wait, Resend, Deliver, Mismatch, DeliverAux } next = Next::Wait;
    bool outOfOrder = false;
    Plates plates;
    int32_t configuredSig = 0;
    int32_t configuredRef = 0;
    {
        std::lock_guard lock(mutex_);
        // A page that answers no pending request belongs to an exchange that
        // has ended (a late answer to an earlier transmission): stored, it
        // would become part of another measurement's plate.
        if (!measurementBuffers_ || !result.replyId) {
            next = Next::NoMeasurement;
        } else {
            Buffers& buffers = *measurementBuffers_;
            // A repeated page 0 means the reader is sending the whole measurement again: what came
            // so far is discarded and the count restarts.
            if ((flags & PageRepeated) && page == 0) {
                buffers.resultPlates.clear();
                sequenceError_ = false;
                partCounter_ = 0;
            }
            // From the first result page on, any resend of the request asks for
            // these values again instead of a new measurement.
            if (flags & PageResult) markRepeat(*result.replyId);
            // Pages are stored by their own index even when out of order; the error only counts on
            // the last page. E.g. pages 0, 2, 1 move partCounter_ to 1, flag page 2, then accept
            // page 1, and the last result page asks for a resend.
            if (flags & PageResult) {
                plate::storePage(buffers.resultPlates, page, plate::pageValues(report));
                if (page == partCounter_) {
                    ++partCounter_;
                } else {
                    outOfOrder = true;
                    sequenceError_ = true;
                }
            } else if (flags & PageAuxiliary) {
                plate::storePage(buffers.auxPlates, page, plate::pageValues(report));
            }
            configuredSig = configuredSignalWavelength_;
            configuredRef = configuredReferenceWavelength_;
            // Only the last result page decides; e.g. configured 450/0 accepts a reply of 450/-1,
            // while configured 450/620 needs exactly 620.
            if (lastPage && (flags & PageResult)) {
                // A reference below 1 is no reference, on either side.
                const bool match = sig == configuredSig && (configuredRef < 1 ? ref < 1 : ref == configuredRef);
                if (!match) {
                    next = Next::Mismatch;
                    // Without buffers, any further page of this exchange is handled as
                    // NoMeasurement.
                    measurementBuffers_.reset();
                } else if (sequenceError_) {
                    next = Next::Resend;
                    // The marked request is resent and the repeated pages fill empty plates again.
                    buffers.resultPlates.clear();
                    sequenceError_ = false;
                    partCounter_ = 0;
                } else {
                    next = Next::Deliver;
                    plates = std::move(buffers.resultPlates);
                    measurementBuffers_.reset();
                }
            } else if (lastPage && (flags & PageAuxiliary)) {
                // Auxiliary plates are handed on without ending the measurement; the request stays
                // open with HandleMore.
                next = Next::DeliverAux;
                plates = std::move(buffers.auxPlates);
                buffers.auxPlates.clear();
            }
        }
    }

    if (next == Next::NoMeasurement) {
        log(HidLogLevel::Warning, "Got unexpected tarvo_measurement_in_t report.");
        // The report is consumed without completing any request.
        result.replyId.reset();
        result.state = HandleComplete;
        return result;
    }
    if (outOfOrder) log(HidLogLevel::Warning, "Got tarvo_measurement_in_t with unexpected sequence number.");
    if (lastPage && (flags & PageResult))
        log(HidLogLevel::Info, "Absorbance measurement completed in {:.1f}s", report.u32(8) / 1000.0);
    switch (next) {
        case Next::Resend:
            log(HidLogLevel::Error, "There was a sequence error. Requesting last measurement.");
            result.state = HandleResend;
            return result;
        case Next::Deliver:
            resultListeners.call(plates);
            result.payload = Result(std::in_place_index<1>, std::move(plates));
            result.state = HandleComplete;
            return result;
        case Next::Mismatch: {
            const std::string text = fmt::format(
                "Got incompatible tarvo_measurement_in_t report:\n\tConfigured: Signal = {}nm / Reference = "
                "{}nm\n\tReceived: Signal = {}nm / Reference = {}nm",
                configuredSig, configuredRef, sig, ref);
            log(HidLogLevel::Warning, "{}", text);
            logDevice(HidLogLevel::Warning, text);
            result.returnCode = Report::ReturnCode::Failed;
            // Result listeners hear an empty list, the engine gets the prefixed mismatch
            // identifier under DeviceStatus, and the request ends with Failed.
            resultListeners.call(Plates{});
            protocolHandler().reportError(error::DeviceStatus,
                                          fmt::format("{}-{}", Status::ErrorPrefix, MismatchName));
            result.state = HandleComplete;
            return result;
        }
        case Next::DeliverAux:
            auxListeners.call(plates);
            [[fallthrough]];
        default:
            result.state = HandleMore;
            return result;
    }
}

}  // namespace kvd::devices::kelvad::hid::report::request
