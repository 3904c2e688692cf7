/*
 * Declares the progress read. SingleReplyReport sends it, decodes the reply through decode() and
 * passes the result to notify(), which calls the remaining-time listeners before the percent
 * listeners.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/single_reply_report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Remaining time and progress of a running measurement (0x0360).
class Progress : public SingleReplyReport<Progress> {
public:
    static constexpr std::string_view InterfaceName = "Progress";
    static constexpr uint16_t ReportId = reportid::Progress;

    struct ProgressResult {
        std::chrono::milliseconds remainingTime{0};
        uint8_t percent = 0;
    };

    using SingleReplyReport::SingleReplyReport;

    static ProgressResult decode(const RawReport& report);

    // These run on the protocol thread for every progress reply, also one that answers no pending
    // request.
    ListenerList<std::chrono::milliseconds> remainingTimeListeners;
    ListenerList<uint8_t> percentListeners;

private:
    // SingleReplyReport calls the private notify() on the derived object, so it needs friend
    // access.
    friend SingleReplyReport;
    void notify(const ProgressResult& progress);
};

}  // namespace kvd::devices::kelvad::hid::report::request
