#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/queued_request.h"

namespace kvd::devices::kelvad::hid::report {

class RequestInfoPrivate;

// The requests handed to the outgoing queue and not finished yet, with their
// acknowledgement and data deadlines. Every operation takes the bookkeeping's
// own mutex, the innermost lock of the engine; no callback runs under it.
class RequestInfo {
public:
    using Entry = QueuedRequest;

    RequestInfo();
    ~RequestInfo();
    RequestInfo(const RequestInfo&) = delete;
    RequestInfo& operator=(const RequestInfo&) = delete;

    // Engine side.
    uint32_t addRequest(const Entry& entry);
    void armAckDeadline(uint32_t replyId, SteadyClock::time_point now);
    std::optional<std::chrono::milliseconds> nextDeadline() const;
    std::vector<Entry> expire();
    std::optional<Entry> take(uint32_t replyId);
    std::vector<Entry> takeAll();
    // Removes every entry of the request id and returns them.
    std::vector<Entry> removeRequest(int32_t requestId);
    void addExpectedReplyIds(uint32_t replyId, const std::vector<uint16_t>& ids);
    void startDataWait(uint32_t replyId);
    // Counts an input report that the handlers matched with the pending entry
    // (`state`: their result) in the entry's answer tally.
    void noteAnswer(uint32_t replyId, const RawReport& report, int32_t state);

    void setProtocolVersion(int version);
    int protocolVersion() const;
    void setAckTimeout(uint16_t reportId, std::chrono::milliseconds timeout);
    void setDataTimeout(uint16_t reportId, std::chrono::milliseconds timeout);
    std::chrono::milliseconds ackTimeout(uint16_t reportId) const;
    std::chrono::milliseconds dataTimeout(uint16_t reportId) const;

    std::size_t size() const;
    bool empty() const;
    bool containsReply(uint32_t replyId) const;
    bool containsRequest(int32_t requestId) const;
    bool containsRequestNo(uint16_t bits) const;
    bool containsRq(uint16_t value) const;
    std::vector<uint16_t> pendingReportIds() const;

    // Report-handler side.
    std::optional<uint32_t> findReply(const RawReport& reply, bool acknowledged) const;
    std::optional<uint32_t> findAcknowledged(const RawReport& ack) const;
    void markAcknowledged(uint32_t replyId);
    bool alreadyAcknowledged(uint32_t replyId) const;
    bool expectsNoReply(uint32_t replyId) const;
    bool countReply(std::optional<uint32_t> replyId, uint16_t expectedCount);
    RawReport requestReport(uint32_t replyId) const;
    void replaceRequestReport(uint32_t replyId, const RawReport& report);

private:
    std::unique_ptr<RequestInfoPrivate> d;
};

}  // namespace kvd::devices::kelvad::hid::report
