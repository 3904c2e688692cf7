/*
 * Sends the heartbeat request with byte 2 set to 1 to enable or 0 to disable, naming no reply
 * report to wait for.
 */
#include "reports/request/heartbeat.h"

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

Heartbeat::Heartbeat(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

// Returns an empty result for every report offered to it.
HandleResult Heartbeat::handle(const RawReport&) { return {}; }

uint32_t Heartbeat::send(bool enabled, std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    report.setU8(2, enabled ? 1 : 0);
    // Returns the request id the engine gives the send.
    return protocolHandler().sendRequest(report, {}, std::move(callback), 0);
}

}  // namespace kvd::devices::kelvad::hid::report::request
