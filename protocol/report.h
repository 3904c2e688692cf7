#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/raw_report.h"

namespace kvd::devices::kelvad::hid::report {

class ProtocolHandler;
class RequestInfo;

// Base of every report object: the host's handler for one kind of device report.
class Report {
public:
    // Outcome of one request, handed to its callback.
    enum class ReturnCode : int {
        Ok = 0,
        DeviceUnsupported = 1,
        DeviceError2 = 2,
        DeviceError3 = 3,  // also every device code of 5 and above
        DeviceError4 = 4,
        Aborted = 5,
        Failed = 6,
        Timeout = 7,
        NotSupported = 8,
        ReconnectFailed = 9,
    };

    explicit Report(ProtocolHandler& handler) : handler_(handler) {}
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    virtual ~Report() = default;

    // Drops per-exchange state; reports that collect multi-part replies override it.
    virtual void reset() {}

    ProtocolHandler& protocolHandler() const { return handler_; }

private:
    ProtocolHandler& handler_;
};

const char* toString(Report::ReturnCode code);

// What a request report's handle() hands back to the engine for one input report.
struct HandleResult {
    // 2: not this report's; 1: completes the matched request; 0: taken, more parts
    // to come; 3: the request must be sent again.
    int32_t state = 2;
    std::optional<uint32_t> replyId;
    std::optional<std::vector<uint16_t>> expectedReplyIds;
    std::any payload;
    Report::ReturnCode returnCode = Report::ReturnCode::Ok;
};

inline constexpr int32_t HandleNotMine = 2;
inline constexpr int32_t HandleComplete = 1;
inline constexpr int32_t HandleMore = 0;
inline constexpr int32_t HandleResend = 3;

// Taken, and completing no request: for a report that no request waits for.
inline HandleResult takenForNone() {
    HandleResult result;
    result.state = HandleComplete;
    return result;
}

using ResponseCallback = std::function<void(Report::ReturnCode, const std::any& payload, unsigned int requestId)>;

// Calls the callback when there is one; an engaged optional holding an empty
// function throws std::bad_function_call.
void invokeCallback(std::optional<ResponseCallback>& callback, Report::ReturnCode code, const std::any& payload,
                    unsigned int requestId);

namespace request {

// A report the host sends and whose replies it decodes.
class RequestReport : public Report {
public:
    RequestReport(ProtocolHandler& handler, const std::vector<uint16_t>& requiredReportIds);
    ~RequestReport() override;

    virtual HandleResult handle(const RawReport& report) = 0;
    virtual bool isSupported() const { return supported_.load(); }

    // Called with the new value whenever the support flag changes, in registration order.
    std::vector<std::function<void(bool)>> supportListeners;

    RequestInfo& requestInfo();
    void markAcknowledged(uint32_t replyId);
    bool countReply(std::optional<uint32_t> replyId, uint16_t expectedCount);
    void setAckTimeout(uint16_t reportId, std::chrono::seconds timeout);
    void setDataTimeout(uint16_t reportId, std::chrono::seconds timeout);
    void setSupported(bool value);

    // Replies that match no pending, acknowledged request belong to an
    // exchange that has ended (a late answer to an earlier transmission, or
    // to a request given up or aborted): their content must reach nobody.
    // True for such a reply, which is then logged as unexpected.
    static bool unexpectedReply(const RawReport& report, const std::optional<uint32_t>& replyId);
    // The same, leaving alone what the reader sends on its own (requester 0),
    // which is no reply to anyone.
    static bool unexpectedLateReply(const RawReport& report, const std::optional<uint32_t>& replyId);

private:
    void evaluateSupport();

    std::atomic<bool> supported_{false};
    std::vector<uint16_t> requiredReportIds_;
    std::optional<uint64_t> capabilityListenerToken_;
};

}  // namespace request

namespace response {

// A report the device sends on its own initiative.
class ResponseReport : public Report {
public:
    ResponseReport(ProtocolHandler& handler, std::vector<uint16_t>&& reportIds)
        : Report(handler), reportIds_(std::move(reportIds)) {}

    // 2: not this report's; 0: taken, more to come; 1: taken and complete.
    virtual int32_t handle(const RawReport& report) = 0;

    const std::vector<uint16_t>& reportIds() const { return reportIds_; }

    // The same `rq` with messageNo advanced by one (127 wraps to 0); requester
    // and requestNo bits are kept.
    static uint16_t nextMessageNo(uint16_t rqValue);

private:
    std::vector<uint16_t> reportIds_;
};

}  // namespace response

}  // namespace kvd::devices::kelvad::hid::report
