#include "reports/request/esp_status.h"

#include <algorithm>

#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

EspStatus::EspStatus(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

uint32_t EspStatus::sendRead(std::optional<ResponseCallback>&& callback, std::chrono::milliseconds delay) {
    RawReport report;
    report.setReportId(ReportId);
    const auto delayMs = static_cast<uint64_t>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), delayMs);
}

void EspStatus::addListener(std::function<void(const EspStatusResult&)> listener) {
    listeners_.add(std::move(listener));
}

EspStatus::EspStatusResult EspStatus::decode(const RawReport& report) {
    EspStatusResult result;
    result.connectionState = report.u8(2);
    result.lastConnectionError = report.u8(3);
    result.isConnectedToCloud = report.u8(4) != 0;
    result.lastCloudConnectionError = report.u32(5);
    result.selfTestStatus = report.u8(9);
    result.selfTestErrors = report.u32(10);
    result.wifiMode = report.u8(14);
    result.wifiRssi = report.i16(15);
    return result;
}

HandleResult EspStatus::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const EspStatusResult status = decode(report);
    result.payload = status;
    listeners_.call(status);
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
