#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::response {

// Sends the host's acknowledgements (report 0x0020) of reports the device started.
class Acknowledge : public ResponseReport {
public:
    static constexpr std::string_view InterfaceName = "Acknowledge";
    static constexpr uint16_t ReportId = reportid::Acknowledge;
    static constexpr std::size_t MaxTextLength = ackfield::TextLength - 1;  // room for the terminator

    explicit Acknowledge(ProtocolHandler& handler);

    // Never takes a report: every acknowledgement goes to the request side.
    int32_t handle(const RawReport& report) override;

    void acknowledge(const RawReport& report);
    void acknowledgeWithCode(const RawReport& report, uint16_t code, std::string_view text);

    // The acknowledgement bytes for a report, as sent.
    static RawReport build(const RawReport& report, uint16_t code, std::string_view text);
};

}  // namespace kvd::devices::kelvad::hid::report::response
