/*
 * Decodes the reader status reply, reports the device error or its absence to the engine, then
 * calls one listener list per field. Subclasses name their model's error codes through
 * errorString(); this base form prints the code in hex.
 */
#include "reports/request/status.h"

#include <fmt/format.h>

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

std::string Status::errorString(uint8_t errorCode) const { return fmt::format("errorCode=0x{:x}", errorCode); }

std::string Status::errorIdentifier(std::string_view model, std::string_view name) {
    if (name.empty()) return fmt::format("{}-UNKNOWN_ERROR", ErrorPrefix);
    return fmt::format("{}-{}-{}", ErrorPrefix, model, name);
}

Status::StatusResult Status::decode(const RawReport& report) {
    StatusResult result;
    result.initialized = report.u8(2) != 0;
    result.occupied = report.u8(3);
    result.errorCode = report.u8(4);
    // Uptime takes 32 bits from byte 5, so the fields after it start at byte 9.
    result.uptime = report.u32(5);
    result.measuring = report.u8(9) != 0;
    result.bootCompleted = report.u8(10) != 0;
    return result;
}

void Status::notify(const StatusResult& status) {
    // Every status reaches the engine: a nonzero code goes with its text, a zero code as 0 with
    // empty text.
    if (status.errorCode != 0) {
        protocolHandler().reportError(DeviceErrorCode, errorString(status.errorCode));
    } else {
        protocolHandler().reportError(0, "");
    }

    initializedListeners.call(status.initialized);
    occupiedListeners.call(status.occupied);
    errorCodeListeners.call(status.errorCode);
    uptimeListeners.call(status.uptime);
    measuringListeners.call(status.measuring);
    bootCompletedListeners.call(status.bootCompleted);
}

}  // namespace kvd::devices::kelvad::hid::report::request
