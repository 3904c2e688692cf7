#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Shows an effect on the reader's LED bar (report 0x0351). Effects go out
// ahead of ordinary requests and are not sent again when unanswered.
class LedBarEffects : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "LedBarEffects";
    static constexpr uint16_t ReportId = reportid::LedBarEffects;

    struct Color {
        uint8_t r = 0;
        uint8_t g = 0;
        uint8_t b = 0;
    };

    explicit LedBarEffects(ProtocolHandler& handler);

    HandleResult handle(const RawReport& report) override;
    uint32_t sendEffect(int effect, const Color& color, int effectState, int flags, int minimumDurationMs,
                        std::optional<ResponseCallback>&& callback = std::nullopt);
};

}  // namespace kvd::devices::kelvad::hid::report::request
