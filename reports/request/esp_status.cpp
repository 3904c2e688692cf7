/*
 * Decodes the ESP status reply at fixed byte offsets and keeps the listeners that are given each
 * decoded result.
 */
#include "reports/request/esp_status.h"

namespace kvd::devices::kelvad::hid::report::request {

void EspStatus::addListener(std::function<void(const EspStatusResult&)> listener) {
    listeners_.add(std::move(listener));
}

EspStatus::EspStatusResult EspStatus::decode(const RawReport& report) {
    EspStatusResult result;
    result.connectionState = report.u8(2);
    result.lastConnectionError = report.u8(3);
    // Any nonzero byte counts as connected.
    result.isConnectedToCloud = report.u8(4) != 0;
    // The four-byte fields at 5 and 10 sit between single bytes, so every field starts right where
    // the previous one ends.
    result.lastCloudConnectionError = report.u32(5);
    result.selfTestStatus = report.u8(9);
    result.selfTestErrors = report.u32(10);
    result.wifiMode = report.u8(14);
    result.wifiRssi = report.i16(15);
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
