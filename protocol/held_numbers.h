#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "protocol/queued_request.h"
#include "protocol/raw_report.h"

namespace kvd::devices::kelvad::hid::report {

// requestNo bits of ended requests to which an answer may still come: a number
// given to the next request meanwhile would take that answer for its own.
// A number is held until every transmission of its request has had its final
// answer (answered in full, or refused), or else until no answer can come
// within the deadlines the request was sent with. Not locked: the engine calls
// it under its send-lists mutex.
class HeldNumbers {
public:
    using Clock = SteadyClock;

    // The request has ended (`answered`: by an answer, a refusal included).
    void hold(const QueuedRequest& ended, bool answered, Clock::time_point now);
    // Whether the number is held at `now`; a hold that has run out is dropped.
    bool held(uint16_t bits, Clock::time_point now);
    // An input report of the host's own requester that carries a held number:
    // counts it as an answer to that number's request, or, with `countable`
    // false (the number serves a request again), only keeps the hold going.
    void noteArrival(const RawReport& report, bool countable, Clock::time_point now);
    void clear();

private:
    struct Hold {
        uint16_t reportId = 0;
        std::vector<uint16_t> replyIds;
        AnswerTally tally;
        uint64_t answerSize = 0;   // replies one answer takes; 0 unknown
        uint64_t lateReports = 0;  // replies of a late answer still arriving
        bool countable = true;     // the answers it gets can be told apart
        Clock::time_point until;
    };
    static bool settled(const Hold& hold);
    static std::chrono::milliseconds window(const Hold& hold);

    std::unordered_map<uint16_t, Hold> holds_;
};

}  // namespace kvd::devices::kelvad::hid::report
