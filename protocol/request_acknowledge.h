#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Consumes the device's acknowledgements (report 0x0020) of host requests.
class Acknowledge : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "Acknowledge";
    static constexpr uint16_t ReportId = reportid::Acknowledge;

    explicit Acknowledge(ProtocolHandler& handler);

    HandleResult handle(const RawReport& report) override;
};

}  // namespace kvd::devices::kelvad::hid::report::request
