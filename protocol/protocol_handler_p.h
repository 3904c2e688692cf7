#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/bulk_data_log.h"
#include "protocol/held_numbers.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "protocol/protocol_handler.h"
#include "protocol/queued_request.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report {

namespace request {
class SupportedReports;
class ApiVersion;
class AbortReport;
}  // namespace request

namespace wire {
inline constexpr uint16_t SupportedReportsId = reportid::SupportedReports;
inline constexpr uint16_t AcknowledgeId = reportid::Acknowledge;
inline constexpr uint16_t BulkId = reportid::Bulk;
inline constexpr uint16_t DataFieldReadId = reportid::DataFieldRead;
inline constexpr uint16_t QueueDepthField = datafield::QueueDepth;
}  // namespace wire

// Runs a callback, hook or task so that an exception thrown by it is logged
// and does not leave the protocol step.
template <typename F>
void guarded(const char* what, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log(HidLogLevel::Error, "{} threw an exception: {}", what, e.what());
    } catch (...) {
        log(HidLogLevel::Error, "{} threw an exception", what);
    }
}

void invokeGuarded(std::optional<ResponseCallback>& callback, Report::ReturnCode code, const std::any& payload,
                   int32_t requestId);

// Locks, always taken in this order: sendMutex (also guarding the requestNo
// map and the held numbers), outgoingMutex, then the mutex of RequestInfo.
// incomingMutex and taskMutex guard one element at a time; listenersMutex
// only the listener table. Callbacks, tasks and hooks run with
// none held, except the busy hook and the callback of a request refused in
// sendEntry, which run under sendMutex (it is recursive, so they may queue).
class ProtocolHandlerPrivate {
public:
    using Clock = SteadyClock;
    using QueueDepthDecoder = ProtocolHandler::QueueDepthDecoder;

    ProtocolHandlerPrivate(ProtocolHandler* owner, std::unique_ptr<ReportHandler<request::RequestReport>>&& requests,
                           std::unique_ptr<ReportHandler<response::ResponseReport>>&& responses, uint16_t requester,
                           int apiVersionCheck, bool allowUnsupported);
    ~ProtocolHandlerPrivate();

    // Queueing, any thread.
    void queueRequest(QueuedRequest&& request, uint64_t delayMs);
    void queuePriority(QueuedRequest&& request, bool atFront);
    void queueReport(const RawReport& report);
    void cancelRequest(int32_t requestId);
    void queueTask(std::function<void()>&& task);
    void pushIncoming(const RawReport& report);
    bool outgoingEmpty() const;
    bool hasUnsent() const;
    RawReport popOutgoing();

    // The step and its parts, protocol thread.
    void process();
    void runTasks();
    void handleIncoming();
    void sendQueued();
    void handleTimeouts();
    std::optional<std::chrono::milliseconds> nextTimeout();
    void abortAll(bool sendAbort);
    void resetState();
    void requestQueueDepth();

    // The start-up handshake: capability list, protocol version, queue depth.
    void initialize(const std::shared_ptr<std::optional<std::function<void(int)>>>& done);
    void completeInitialize(const std::shared_ptr<std::optional<std::function<void(int)>>>& done);
    void finishInitialize(const std::shared_ptr<std::optional<std::function<void(int)>>>& done, int result);

    // State the start-up handshake settles; tests set it directly.
    void applyDeviceApiVersion(int version);
    int deviceApiVersion() const { return deviceApiVersion_.load(); }
    void setQueueDepth(std::optional<int32_t> depth);
    std::optional<int32_t> queueDepth() const;
    bool queueDepthReadInFlight() const {
        std::lock_guard lock(sendMutex_);
        return queueDepthReadInFlight_;
    }
    void setQueueDepthDecoder(QueueDepthDecoder decoder) { queueDepthDecoder_ = std::move(decoder); }
    void setInitialized(bool value) { initialized_ = value; }
    bool initialized() const { return initialized_.load(); }
    int apiVersionCheck() const { return apiVersionCheck_; }
    bool sequentialMode() const { return sequentialMode_; }

    // Capability listeners.
    uint64_t addCapabilityListener(ProtocolHandler::CapabilityListener listener);
    void removeCapabilityListener(uint64_t token);
    void notifyCapabilityListeners(const std::vector<uint16_t>& ids);
    bool isReportSupported(uint16_t reportId) const;

    void callHook(const std::function<void()>& hook, const char* what);
    void callBusy(bool busy);
    void reportError(int code, const std::string& message);

private:
    friend class ProtocolHandler;
    struct ListenerSlot {
        std::recursive_mutex mutex;  // held while the listener runs; removal waits for it
        bool alive = true;
        ProtocolHandler::CapabilityListener fn;
    };

    bool flowControlAllows() const;
    void sendEntry(QueuedRequest&& request);
    std::optional<uint16_t> assignRq(int32_t requestId);
    // A request has ended (`answered`: by its answer or a refusal): its
    // requestNo goes back to the pool, or is held while an answer to it may
    // still arrive.
    void endRequest(const QueuedRequest& ended, bool answered);
    void releaseRequestNo(int32_t requestId);
    void noteLateAnswer(const RawReport& report);
    // Whether a request id holds these requestNo bits.
    bool requestNoMapped(uint16_t bits) const;
    void pushOutgoing(const RawReport& report, std::optional<uint32_t> replyId);
    void finishRequest(const HandleResult& result, const RawReport& incoming);
    void dropOutgoing();
    // Fails every request that waits for the device with Aborted and forgets its numbers.
    void failPendingRequests();
    void onQueueDepthRead(Report::ReturnCode code, const std::any& payload);

    ProtocolHandler* owner_;

    // Listeners first: the reports in the registries remove theirs when destroyed.
    mutable std::mutex listenersMutex_;
    std::map<uint64_t, std::shared_ptr<ListenerSlot>> capabilityListeners_;
    uint64_t nextListenerToken_ = 1;

    std::unique_ptr<ReportHandler<request::RequestReport>> requestRegistry_;
    RequestInfo requestInfo_;

    mutable std::recursive_mutex sendMutex_;
    std::deque<QueuedRequest> normalList_;
    std::vector<int32_t> priorityIds_;
    std::deque<QueuedRequest> priorityList_;
    std::list<std::pair<Clock::time_point, QueuedRequest>> delayedList_;
    std::deque<QueuedRequest> replyList_;
    std::deque<QueuedRequest> bulkList_;
    std::unordered_map<int32_t, uint16_t> requestNoMap_;
    HeldNumbers heldNumbers_;

    int32_t queueDepth_ = 0;
    bool queueDepthKnown_ = false;
    bool queueDepthReadInFlight_ = false;
    std::optional<int32_t> queueDepthRequestId_;
    bool sequentialMode_ = false;
    QueueDepthDecoder queueDepthDecoder_;

    std::unique_ptr<ReportHandler<response::ResponseReport>> responseRegistry_;
    std::shared_ptr<request::SupportedReports> supportedReports_;
    std::shared_ptr<request::AbortReport> abortReport_;
    std::shared_ptr<request::ApiVersion> apiVersionReport_;
    std::unique_ptr<request::BulkDataLog> bulkDataLog_;

    int apiVersionCheck_;
    std::atomic<int> deviceApiVersion_{1};
    std::atomic<bool> initialized_{false};

    std::function<void(int, const std::string&)> errorHandler_;
    std::function<void(bool)> busyHandler_;

    std::mutex incomingMutex_;
    std::deque<RawReport> incoming_;
    std::function<void()> requestQueuedHandler_;

    mutable std::recursive_mutex outgoingMutex_;
    std::deque<OutgoingReport> outgoing_;
    std::function<void()> reportQueuedHandler_;
    std::function<void()> reportSentHandler_;

    std::atomic<uint32_t> requestCounter_{0};
    uint16_t requester_;
    bool allowUnsupported_;

    mutable std::mutex taskMutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace kvd::devices::kelvad::hid::report
