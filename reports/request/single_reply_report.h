#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "protocol/protocol_handler.h"
#include "protocol/raw_report.h"
#include "protocol/report.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

// A read whose request carries nothing but the report id and whose one reply,
// of the same id, is decoded whole. `Derived` gives its `ReportId`, a static
// `decode(const RawReport&)` and a `notify(result)` that calls its listeners.
// The result goes to the request's callback as the payload and to the
// listeners, also when the reply answers no pending request (the engine then
// drops the payload).
template <typename Derived>
class SingleReplyReport : public RequestReport {
public:
    explicit SingleReplyReport(ProtocolHandler& handler) : RequestReport(handler, {Derived::ReportId}) {}

    // Returns the request id. A negative delay sends at once.
    uint32_t sendRead(std::optional<ResponseCallback>&& callback = std::nullopt,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        RawReport report;
        report.setReportId(Derived::ReportId);
        const auto delayMs = static_cast<uint64_t>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
        return protocolHandler().sendRequest(report, {Derived::ReportId}, std::move(callback), delayMs);
    }

    HandleResult handle(const RawReport& report) override {
        HandleResult result;
        if (report.reportId() != Derived::ReportId) return result;
        result.replyId = requestInfo().findReply(report, true);
        const auto values = Derived::decode(report);
        result.payload = values;
        static_cast<Derived*>(this)->notify(values);
        result.state = HandleComplete;
        return result;
    }
};

}  // namespace kvd::devices::kelvad::hid::report::request
