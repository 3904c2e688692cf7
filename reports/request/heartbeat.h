#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Tells the reader whether a host is polling it (report 0x0040); the
// acknowledgement completes the request.
class Heartbeat : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "Heartbeat";
    static constexpr uint16_t ReportId = reportid::Heartbeat;

    explicit Heartbeat(ProtocolHandler& handler);

    HandleResult handle(const RawReport& report) override;
    uint32_t send(bool enabled, std::optional<ResponseCallback>&& callback = std::nullopt);
};

}  // namespace kvd::devices::kelvad::hid::report::request
