#include "reports/request/environment.h"

#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

Environment::Environment(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

uint32_t Environment::sendRead(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

Environment::EnvValues Environment::decode(const RawReport& report) {
    EnvValues values;
    values.temperature = static_cast<float>(report.i16(2) / 100.0);
    values.humidity = static_cast<float>(report.i16(4) / 1000.0);
    values.accelerationX = report.i16(6);
    values.accelerationY = report.i16(8);
    values.accelerationZ = report.i16(10);
    return values;
}

HandleResult Environment::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const EnvValues values = decode(report);
    result.payload = values;
    temperatureListeners.call(values.temperature);
    humidityListeners.call(values.humidity);
    accelerationListeners.call(values.accelerationX, values.accelerationY, values.accelerationZ);
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
