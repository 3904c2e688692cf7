/*
 * Reads the device's API version. read sends an empty request of ReportId that expects ReportId
 * back; handle takes that reply, passes the u32 at byte 2 to every listener, logs it, and returns
 * it as the payload of a complete result.
 */
#include "protocol/api_version.h"

#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

ApiVersion::ApiVersion(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

HandleResult ApiVersion::handle(const RawReport& report) {
    HandleResult result;
    // A foreign id gets the default result, leaving the report to other handlers.
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const unsigned int version = report.u32(2);
    // Listeners run before the log line and before the result is returned.
    for (auto& listener : listeners) listener(version);
    result.payload = version;
    log(HidLogLevel::Info, "Device api version: {}", version);
    result.state = HandleComplete;
    return result;
}

uint32_t ApiVersion::read(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

}  // namespace kvd::devices::kelvad::hid::report::request
