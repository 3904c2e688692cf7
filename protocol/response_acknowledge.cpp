/*
 * Builds and sends the host's acknowledgement of a report the device started. The acknowledgement
 * carries the acknowledged report's id and rq field, a status code and an optional text. The
 * handler never claims an incoming report for itself.
 */
#include "protocol/response_acknowledge.h"

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::response {

Acknowledge::Acknowledge(ProtocolHandler& handler) : ResponseReport(handler, {ReportId}) {}

int32_t Acknowledge::handle(const RawReport&) { return HandleNotMine; }

RawReport Acknowledge::build(const RawReport& report, uint16_t code, std::string_view text) {
    RawReport ack;
    ack.setReportId(ReportId);
    ack.setU16(ackfield::AcknowledgedIdOffset, report.reportId());
    ack.setU16(ackfield::CodeOffset, code);
    ack.setText(ackfield::TextOffset, text, MaxTextLength);  // the rest stays zero, so the text is terminated
    // The rq value is copied from the answered report, so the acknowledgement carries the same rq
    // field.
    ack.setRq(report.rq());
    return ack;
}

// A plain acknowledgement is code 0 with an empty text.
void Acknowledge::acknowledge(const RawReport& report) { protocolHandler().sendReport(build(report, 0, {})); }

void Acknowledge::acknowledgeWithCode(const RawReport& report, uint16_t code, std::string_view text) {
    protocolHandler().sendReport(build(report, code, text));
}

}  // namespace kvd::devices::kelvad::hid::report::response
