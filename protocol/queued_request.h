#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/raw_report.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report {

using SteadyClock = std::chrono::steady_clock;

// One request on a send list; the same record is kept per pending request.
struct QueuedRequest {
    RawReport report;
    int32_t requestId = 0;
    std::vector<uint16_t> expectedReplyIds;
    std::optional<ResponseCallback> callback;
    bool dropOnTimeout = false;
    std::optional<SteadyClock::time_point> ackDeadline;
    std::optional<SteadyClock::time_point> dataDeadline;
    int32_t attempts = 0;   // sends after a timeout
    uint64_t replyCount = 0;
    uint32_t replyId = 0;
    int32_t resends = 0;    // sends asked for by the report class (handle state 3)
    // When the transport last took it for writing; empty while it never went out.
    std::optional<SteadyClock::time_point> lastSent;
};

// One element of the outgoing queue.
struct OutgoingReport {
    RawReport report;
    uint32_t replyId = 0;
    bool tracked = false;  // belongs to a pending request whose acknowledgement wait starts when written
};

// How often a request is sent again, after a timeout or on request of its report class.
inline constexpr int32_t MaxRetries = 5;

}  // namespace kvd::devices::kelvad::hid::report
