/*
 * Builds the LED bar effect request byte by byte and hands it to the engine as a priority request;
 * handle() returns a default result without reading the report.
 */
#include "reports/request/led_bar_effects.h"

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

LedBarEffects::LedBarEffects(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

HandleResult LedBarEffects::handle(const RawReport&) { return {}; }

uint32_t LedBarEffects::sendEffect(int effect, const Color& color, int effectState, int flags, int minimumDurationMs,
                                   std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    // Effect, effect state and flags are cut to their low byte; the RGB color takes bytes 3 to 5.
    report.setU8(2, static_cast<uint8_t>(effect));
    report.setU8(3, color.r);
    report.setU8(4, color.g);
    report.setU8(5, color.b);
    report.setU8(6, static_cast<uint8_t>(effectState));
    report.setU8(7, static_cast<uint8_t>(flags));
    report.setU32(8, static_cast<uint32_t>(minimumDurationMs));
    return protocolHandler().sendPriorityRequest(report, {}, std::move(callback), true, true);
}

}  // namespace kvd::devices::kelvad::hid::report::request
