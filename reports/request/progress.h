#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// Remaining time and progress of a running measurement (0x0360).
class Progress : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "Progress";
    static constexpr uint16_t ReportId = reportid::Progress;

    struct ProgressResult {
        std::chrono::milliseconds remainingTime{0};
        uint8_t percent = 0;
    };

    explicit Progress(ProtocolHandler& handler);

    uint32_t sendRead(std::optional<ResponseCallback>&& callback = std::nullopt);
    HandleResult handle(const RawReport& report) override;

    static ProgressResult decode(const RawReport& report);

    ListenerList<std::chrono::milliseconds> remainingTimeListeners;
    ListenerList<uint8_t> percentListeners;
};

}  // namespace kvd::devices::kelvad::hid::report::request
