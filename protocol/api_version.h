#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Reads the protocol version the device speaks (report 0x0050).
class ApiVersion : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "ApiVersion";
    static constexpr uint16_t ReportId = reportid::ApiVersion;

    explicit ApiVersion(ProtocolHandler& handler);

    HandleResult handle(const RawReport& report) override;
    uint32_t read(std::optional<ResponseCallback>&& callback = std::nullopt);

    // Called on the protocol thread with every version read; add them before it runs.
    std::vector<std::function<void(unsigned int)>> listeners;
};

}  // namespace kvd::devices::kelvad::hid::report::request
