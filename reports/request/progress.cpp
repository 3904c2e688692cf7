/*
 * Decodes a progress reply and passes its two values to their listeners.
 */
#include "reports/request/progress.h"

namespace kvd::devices::kelvad::hid::report::request {

Progress::ProgressResult Progress::decode(const RawReport& report) {
    ProgressResult result;
    // Remaining time is a 32-bit millisecond count at byte 2, and percent is one byte at 6.
    result.remainingTime = std::chrono::milliseconds(static_cast<int64_t>(report.u32(2)));
    result.percent = report.u8(6);
    return result;
}

void Progress::notify(const ProgressResult& progress) {
    remainingTimeListeners.call(progress.remainingTime);
    percentListeners.call(progress.percent);
}

}  // namespace kvd::devices::kelvad::hid::report::request
