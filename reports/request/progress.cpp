#include "reports/request/progress.h"

#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

Progress::Progress(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

uint32_t Progress::sendRead(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

Progress::ProgressResult Progress::decode(const RawReport& report) {
    ProgressResult result;
    result.remainingTime = std::chrono::milliseconds(static_cast<int64_t>(report.u32(2)));
    result.percent = report.u8(6);
    return result;
}

HandleResult Progress::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const ProgressResult progress = decode(report);
    remainingTimeListeners.call(progress.remainingTime);
    percentListeners.call(progress.percent);
    result.payload = progress;
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
