#pragma once

#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Locks the bootloader (0x0130); the device's acknowledgement is the whole answer.
class BootloaderLock : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "BootloaderLock";
    static constexpr uint16_t ReportId = reportid::BootloaderLock;

    explicit BootloaderLock(ProtocolHandler& handler);

    uint32_t sendLock(std::optional<ResponseCallback>&& callback = std::nullopt);
    HandleResult handle(const RawReport&) override { return {}; }
};

}  // namespace kvd::devices::kelvad::hid::report::request
