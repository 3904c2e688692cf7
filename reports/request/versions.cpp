#include "reports/request/versions.h"

#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

Versions::Versions(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

uint32_t Versions::sendRead(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

void Versions::addListener(std::function<void(const VersionsResult&)> listener) {
    listeners_.add(std::move(listener));
}

Versions::VersionsResult Versions::decode(const RawReport& report) {
    return {report.u32(2), report.u32(6), report.u32(10), report.u32(14), report.u32(18), report.u32(22)};
}

HandleResult Versions::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const VersionsResult versions = decode(report);
    result.payload = versions;
    listeners_.call(versions);
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
