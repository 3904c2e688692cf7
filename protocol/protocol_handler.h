#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/raw_report.h"
#include "protocol/report.h"
#include "protocol/report_handler.h"

namespace kvd::devices::kelvad::hid::report {

class ProtocolHandlerPrivate;
class RequestInfo;
namespace request {
class BulkDataLog;
}

// The host side of the request/response protocol over 64-byte reports. It never
// touches the device: a transport pushes what it reads into the incoming queue
// and writes what it pops from the outgoing queue, and the protocol thread calls
// process() and then waits until nextTimeout() or until a hook wakes it.
class ProtocolHandler {
public:
    using CapabilityListener = std::function<void(const std::vector<uint16_t>&)>;
    // Takes the value out of a data-field read's payload; the engine reads the
    // queue depth through the data-field report but does not know its payload.
    using QueueDepthDecoder = std::function<std::optional<int32_t>(const std::any&)>;

    ProtocolHandler(std::unique_ptr<ReportHandler<request::RequestReport>>&& requestHandler,
                    std::unique_ptr<ReportHandler<response::ResponseReport>>&& responseHandler, uint16_t requester,
                    int apiVersionCheck, bool allowUnsupported);
    ~ProtocolHandler();
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    ReportHandler<request::RequestReport>& requestHandler();
    ReportHandler<response::ResponseReport>& responseHandler();
    RequestInfo& requestInfo();
    request::BulkDataLog& bulkDataLog();
    bool allowsUnsupportedReports() const;
    int deviceApiVersion() const;

    // Sending; any thread, each returns at once.
    uint32_t sendRequest(RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                         std::optional<ResponseCallback>&& callback, uint64_t delayMs = 0);
    void sendRequestWithId(uint32_t requestId, RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                           std::optional<ResponseCallback>&& callback, uint64_t delayMs = 0);
    uint32_t sendPriorityRequest(RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                                 std::optional<ResponseCallback>&& callback, bool atFront, bool dropOnTimeout);
    void sendPriorityRequestWithId(uint32_t requestId, RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                                   std::optional<ResponseCallback>&& callback, bool atFront, bool dropOnTimeout);
    void sendReport(RawReport report);
    // Removes the request from every send list and from the pending requests
    // without telling its callback.
    void cancelRequest(uint32_t requestId);

    // Settings and queries; any thread.
    void setAckTimeout(uint16_t reportId, std::chrono::milliseconds timeout);
    void setDataTimeout(uint16_t reportId, std::chrono::milliseconds timeout);
    void markAcknowledged(uint32_t replyId);
    bool countReply(std::optional<uint32_t> replyId, uint16_t expectedCount);
    void replaceRequestReport(uint32_t replyId, const RawReport& report);
    bool isReportSupported(uint16_t reportId) const;
    // The returned token removes the listener again; a removal waits for a call
    // of that listener running on another thread.
    uint64_t addSupportedReportsListener(CapabilityListener listener);
    void removeSupportedReportsListener(uint64_t token);
    void setSequentialMode(bool on);
    void reportError(int code, const std::string& message);

    // Hooks: set them before the protocol and transport threads start.
    void setErrorHandler(std::function<void(int, const std::string&)> handler);
    void setBusyHandler(std::function<void(bool)> handler);
    void setRequestQueuedHandler(std::function<void()> handler);
    void setReportQueuedHandler(std::function<void()> handler);
    void setReportSentHandler(std::function<void()> handler);
    // Without a decoder every queue-depth read leaves the depth unknown.
    void setQueueDepthDecoder(QueueDepthDecoder decoder);

    // Transport side.
    void pushIncomingReport(const RawReport& report);
    bool outgoingQueueEmpty() const;
    // True while a request or acknowledgement waits on a send list (flow
    // control or the next step has not handed it to the outgoing queue yet).
    bool hasUnsentRequests() const;
    // Call only after outgoingQueueEmpty() answered false; there is one consumer.
    RawReport popOutgoingReport();

    // Protocol thread.
    void process();
    std::optional<std::chrono::milliseconds> nextTimeout();
    // Reads the device's request-queue depth unless a read is in flight.
    void requestQueueDepth();

    // Any thread: queued as tasks for the protocol thread; `done` runs there.
    void abortCommunication(bool sendAbort, std::optional<std::function<void()>>&& done = std::nullopt);
    void clearState(std::optional<std::function<void()>>&& done = std::nullopt);

    // The start-up handshake: capability list, protocol version and queue depth.
    // Returns at once; `done` hears 0, error::HandshakeFailed or error::ApiTooNew once, on the protocol thread.
    void initialize(std::optional<std::function<void(int)>>&& done = std::nullopt);

    // The engine's internals, for the start-up handshake and for tests.
    ProtocolHandlerPrivate& privateImpl();

private:
    std::unique_ptr<ProtocolHandlerPrivate> d;
};

}  // namespace kvd::devices::kelvad::hid::report
