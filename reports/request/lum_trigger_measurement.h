#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// The luminescence trigger of whichever reader the session has: the features
// find it under this name and ask for the model's class.
class LumTriggerMeasurement : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = interfacename::LumTriggerMeasurement;

    LumTriggerMeasurement(ProtocolHandler& handler, const std::vector<uint16_t>& reportIds)
        : RequestReport(handler, reportIds) {}
};

}  // namespace kvd::devices::kelvad::hid::report::request
