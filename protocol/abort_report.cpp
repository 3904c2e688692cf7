/*
 * Builds and sends the abort request, which names another report id in the u16 at byte 2 and lists
 * no reply ids; its own handle claims no report.
 */
#include "protocol/abort_report.h"

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

AbortReport::AbortReport(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

// Returns a default result, the same one other reports give for an id they do not handle.
HandleResult AbortReport::handle(const RawReport&) { return {}; }

void AbortReport::abort(uint16_t reportId, std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    report.setU16(2, reportId);
    protocolHandler().sendRequest(report, {}, std::move(callback), 0);
}

}  // namespace kvd::devices::kelvad::hid::report::request
