#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Tells the device to abort a pending request of one report id (report 0x0060).
class AbortReport : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "request:AbortReport";
    static constexpr uint16_t ReportId = reportid::Abort;

    explicit AbortReport(ProtocolHandler& handler);

    HandleResult handle(const RawReport& report) override;
    void abort(uint16_t reportId, std::optional<ResponseCallback>&& callback = std::nullopt);
};

}  // namespace kvd::devices::kelvad::hid::report::request
