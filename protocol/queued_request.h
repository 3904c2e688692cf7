#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/raw_report.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report {

using SteadyClock = std::chrono::steady_clock;

// What the transmissions of one request had back while it was pending: once
// it has ended, it tells whether an answer to any of them can still come.
struct AnswerTally {
    // When the transport took the first and the last transmission for writing.
    std::optional<SteadyClock::time_point> firstSent;
    std::optional<SteadyClock::time_point> lastSent;
    int32_t transmissions = 0;
    int32_t acknowledgements = 0;  // with any code
    int32_t accepted = 0;          // acknowledgements with code 0
    int32_t answers = 0;           // replies that ended an answer (complete, or asking for a resend)
    uint64_t answerReports = 0;    // the replies of every answer counted, the last part included
    // The longest deadlines applied to the request: what it was sent with,
    // not what another report set for its ids later.
    std::chrono::milliseconds ackWindow{0};
    std::chrono::milliseconds dataWindow{0};

    // Counts an acknowledgement of the request (report 0x0020), whatever its code.
    void countAcknowledgement(const RawReport& ack) {
        ++acknowledgements;
        if (ack.u16(ackfield::CodeOffset) == 0) ++accepted;
    }
};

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
    AnswerTally tally;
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
