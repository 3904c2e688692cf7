/*
 * Acknowledge::handle claims every report with the acknowledgement id and matches it to a pending
 * request through RequestInfo. A match clears that request's ack deadline and turns the device
 * code into a ReturnCode. The state it returns tells the engine whether the request ends now or
 * waits for data replies.
 */
#include "protocol/request_acknowledge.h"

#include "protocol/describe_report.h"
#include "protocol/log.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

// The empty list means this report names no ids it requires.
Acknowledge::Acknowledge(ProtocolHandler& handler) : RequestReport(handler, {}) {}

HandleResult Acknowledge::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    // From here on, the report is claimed whatever follows, so an unmatched or unexpected
    // acknowledgement is never offered to another report.
    result.state = HandleComplete;

    RequestInfo& info = requestInfo();
    if (info.size() == 0) {
        log(HidLogLevel::Warning, "Got an ACK but wasn't expecting any. Weird...");
        return result;
    }
    const uint16_t acknowledgedId = report.u16(ackfield::AcknowledgedIdOffset);
    const uint16_t code = report.u16(ackfield::CodeOffset);
    const auto replyId = info.findAcknowledged(report);
    if (!replyId) {
        log(HidLogLevel::Warning, "Got an ACK but wasn't expecting one {}", describeReport(report));
        // An unmatched acknowledgement with code 0 is only warned about. An unmatched one with a
        // non-zero code falls through to the error log below.
        if (code == 0) return result;
    } else {
        result.replyId = replyId;
        // Log text kept verbatim, spelling included (see protocol/log.h).
        if (code == 0 && info.alreadyAcknowledged(*replyId))
            log(HidLogLevel::Warning, "Weird we acknowlegde a request we already acknowledged. {}",
                describeReport(report));
        info.markAcknowledged(*replyId);
        // Device codes above 4 all map to DeviceError3. For example, code 7 becomes DeviceError3
        // and not Timeout.
        result.returnCode = static_cast<Report::ReturnCode>(code <= 4 ? code : 3);
        if (code == 0) {
            // An accepted acknowledgement ends the request only when no reply ids are expected.
            // Otherwise HandleMore keeps it pending, waiting for its data.
            result.state = info.expectsNoReply(*replyId) ? HandleComplete : HandleMore;
            return result;
        }
    }
    // Reached for any non-zero code, matched or not. The state stays HandleComplete, so a matched
    // request ends with the mapped error code.
    log(HidLogLevel::Error, "Report {} failed with return code {} ({}).", toHexString(acknowledgedId),
        static_cast<unsigned>(code), loggableText(report, ackfield::TextOffset, ackfield::TextLength));
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
