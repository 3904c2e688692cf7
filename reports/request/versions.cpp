/*
 * Registers version listeners and decodes the reply's six words from consecutive four-byte fields
 * at bytes 2 to 25, in the order the result declares them.
 */
#include "reports/request/versions.h"

namespace kvd::devices::kelvad::hid::report::request {

void Versions::addListener(std::function<void(const VersionsResult&)> listener) {
    listeners_.add(std::move(listener));
}

Versions::VersionsResult Versions::decode(const RawReport& report) {
    return {report.u32(2), report.u32(6), report.u32(10), report.u32(14), report.u32(18), report.u32(22)};
}

}  // namespace kvd::devices::kelvad::hid::report::request
