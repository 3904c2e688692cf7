#include "reports/request/status.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

Status::Status(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

uint32_t Status::sendRead(std::optional<ResponseCallback>&& callback, std::chrono::milliseconds delay) {
    RawReport report;
    report.setReportId(ReportId);
    const auto delayMs = static_cast<uint64_t>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), delayMs);
}

std::string Status::errorString(uint8_t errorCode) const { return fmt::format("errorCode=0x{:x}", errorCode); }

std::string Status::errorIdentifier(std::string_view model, std::string_view name) {
    if (name.empty()) return fmt::format("{}-UNKNOWN_ERROR", ErrorPrefix);
    return fmt::format("{}-{}-{}", ErrorPrefix, model, name);
}

Status::StatusResult Status::decode(const RawReport& report) {
    StatusResult result;
    result.initialized = report.u8(2) != 0;
    result.occupied = report.u8(3);
    result.errorCode = report.u8(4);
    result.uptime = report.u32(5);
    result.measuring = report.u8(9) != 0;
    result.bootCompleted = report.u8(10) != 0;
    return result;
}

HandleResult Status::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const StatusResult status = decode(report);

    if (status.errorCode != 0) {
        protocolHandler().reportError(DeviceErrorCode, errorString(status.errorCode));
    } else {
        protocolHandler().reportError(0, "");
    }

    initializedListeners.call(status.initialized);
    occupiedListeners.call(status.occupied);
    errorCodeListeners.call(status.errorCode);
    uptimeListeners.call(status.uptime);
    measuringListeners.call(status.measuring);
    bootCompletedListeners.call(status.bootCompleted);

    result.payload = status;
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
