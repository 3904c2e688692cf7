/*
 * Public face of the protocol engine: every call forwards to a ProtocolHandlerPrivate built in the
 * constructor, which owns the report registries, the send lists, the pending-request table and the
 * hooks. Sending calls take a fresh id from one atomic counter, wrap the report into a
 * QueuedRequest and hand it to the private queueing methods, which wake the protocol thread
 * through the request-queued hook. Abort and clear-state never run on the caller's thread: they
 * are queued as tasks that the protocol thread runs between its own steps.
 */
#include "protocol/protocol_handler.h"

#include "protocol/abort_report.h"
#include "protocol/api_version.h"
#include "protocol/protocol_handler_p.h"
#include "protocol/request_acknowledge.h"
#include "protocol/response_acknowledge.h"
#include "protocol/supported_reports.h"

namespace kvd::devices::kelvad::hid::report {

// Null handlers are replaced by empty registries inside the private part. The engine's own
// protocol reports are created only after the private part exists, each bound to this handler; the
// casts keep typed pointers to three of them, and a failed cast leaves that pointer null.
ProtocolHandler::ProtocolHandler(std::unique_ptr<ReportHandler<request::RequestReport>>&& requestHandler,
                                 std::unique_ptr<ReportHandler<response::ResponseReport>>&& responseHandler,
                                 uint16_t requester, int apiVersionCheck, bool allowUnsupported)
    : d(std::make_unique<ProtocolHandlerPrivate>(this, std::move(requestHandler), std::move(responseHandler),
                                                 requester, apiVersionCheck, allowUnsupported)) {
    auto& requests = *d->requestRegistry_;
    requests.createReport<request::Acknowledge>(*this);
    d->supportedReports_ =
        std::dynamic_pointer_cast<request::SupportedReports>(requests.createReport<request::SupportedReports>(*this));
    d->apiVersionReport_ =
        std::dynamic_pointer_cast<request::ApiVersion>(requests.createReport<request::ApiVersion>(*this));
    d->abortReport_ =
        std::dynamic_pointer_cast<request::AbortReport>(requests.createReport<request::AbortReport>(*this));
    d->responseRegistry_->createReport<response::Acknowledge>(*this);
}

ProtocolHandler::~ProtocolHandler() = default;

// These return references into the private part, valid only as long as this handler lives.
ReportHandler<request::RequestReport>& ProtocolHandler::requestHandler() { return *d->requestRegistry_; }
ReportHandler<response::ResponseReport>& ProtocolHandler::responseHandler() { return *d->responseRegistry_; }
RequestInfo& ProtocolHandler::requestInfo() { return d->requestInfo_; }
request::BulkDataLog& ProtocolHandler::bulkDataLog() { return *d->bulkDataLog_; }
bool ProtocolHandler::allowsUnsupportedReports() const { return d->allowUnsupported_; }
int ProtocolHandler::deviceApiVersion() const { return d->deviceApiVersion(); }

uint32_t ProtocolHandler::sendRequest(RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                                      std::optional<ResponseCallback>&& callback, uint64_t delayMs) {
    // fetch_add gives each caller a distinct id across threads; the engine's queue-depth reads
    // draw from the same counter, so their ids do not clash with the caller's.
    const uint32_t id = d->requestCounter_.fetch_add(1);
    sendRequestWithId(id, report, std::move(expectedReplyIds), std::move(callback), delayMs);
    return id;
}

// For callers that reuse one id over several requests: the engine keeps one request number per id
// while any part of it is still queued or pending.
void ProtocolHandler::sendRequestWithId(uint32_t requestId, RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                                        std::optional<ResponseCallback>&& callback, uint64_t delayMs) {
    QueuedRequest request;
    request.report = report;
    // Stored as int32_t; an id of 2^31 or more is held as a negative value, and the callback gets
    // the same bits back as unsigned.
    request.requestId = static_cast<int32_t>(requestId);
    request.expectedReplyIds = std::move(expectedReplyIds);
    request.callback = std::move(callback);
    d->queueRequest(std::move(request), delayMs);
}

uint32_t ProtocolHandler::sendPriorityRequest(RawReport report, std::vector<uint16_t>&& expectedReplyIds,
                                              std::optional<ResponseCallback>&& callback, bool atFront,
                                              bool dropOnTimeout) {
    const uint32_t id = d->requestCounter_.fetch_add(1);
    sendPriorityRequestWithId(id, report, std::move(expectedReplyIds), std::move(callback), atFront, dropOnTimeout);
    return id;
}

void ProtocolHandler::sendPriorityRequestWithId(uint32_t requestId, RawReport report,
                                                std::vector<uint16_t>&& expectedReplyIds,
                                                std::optional<ResponseCallback>&& callback, bool atFront,
                                                bool dropOnTimeout) {
    QueuedRequest request;
    request.report = report;
    request.requestId = static_cast<int32_t>(requestId);
    request.expectedReplyIds = std::move(expectedReplyIds);
    request.callback = std::move(callback);
    request.dropOnTimeout = dropOnTimeout;
    // atFront puts it ahead of every priority request already waiting; either way, priority
    // requests go out once the reply list is empty, before any delayed, normal or bulk request.
    d->queuePriority(std::move(request), atFront);
}

// For unnumbered reports such as acknowledgements and bulk chunks: they go to the reply or bulk
// list and never enter the pending-request table.
void ProtocolHandler::sendReport(RawReport report) { d->queueReport(report); }
void ProtocolHandler::cancelRequest(uint32_t requestId) { d->cancelRequest(static_cast<int32_t>(requestId)); }

void ProtocolHandler::setAckTimeout(uint16_t reportId, std::chrono::milliseconds timeout) {
    d->requestInfo_.setAckTimeout(reportId, timeout);
}
void ProtocolHandler::setDataTimeout(uint16_t reportId, std::chrono::milliseconds timeout) {
    d->requestInfo_.setDataTimeout(reportId, timeout);
}
void ProtocolHandler::markAcknowledged(uint32_t replyId) { d->requestInfo_.markAcknowledged(replyId); }
bool ProtocolHandler::countReply(std::optional<uint32_t> replyId, uint16_t expectedCount) {
    return d->requestInfo_.countReply(replyId, expectedCount);
}
void ProtocolHandler::replaceRequestReport(uint32_t replyId, const RawReport& report) {
    d->requestInfo_.replaceRequestReport(replyId, report);
}
bool ProtocolHandler::isReportSupported(uint16_t reportId) const { return d->isReportSupported(reportId); }
uint64_t ProtocolHandler::addSupportedReportsListener(CapabilityListener listener) {
    return d->addCapabilityListener(std::move(listener));
}
void ProtocolHandler::removeSupportedReportsListener(uint64_t token) { d->removeCapabilityListener(token); }
// Unlocked write, read by flow control: a device at protocol version 2 or below then gets only one
// pending request at a time, whatever its queue depth.
void ProtocolHandler::setSequentialMode(bool on) { d->sequentialMode_ = on; }
void ProtocolHandler::reportError(int code, const std::string& message) { d->reportError(code, message); }

void ProtocolHandler::setErrorHandler(std::function<void(int, const std::string&)> handler) {
    d->errorHandler_ = std::move(handler);
}
void ProtocolHandler::setBusyHandler(std::function<void(bool)> handler) { d->busyHandler_ = std::move(handler); }
void ProtocolHandler::setRequestQueuedHandler(std::function<void()> handler) {
    d->requestQueuedHandler_ = std::move(handler);
}
void ProtocolHandler::setReportQueuedHandler(std::function<void()> handler) {
    d->reportQueuedHandler_ = std::move(handler);
}
void ProtocolHandler::setReportSentHandler(std::function<void()> handler) {
    d->reportSentHandler_ = std::move(handler);
}
void ProtocolHandler::setQueueDepthDecoder(QueueDepthDecoder decoder) { d->setQueueDepthDecoder(std::move(decoder)); }

// Only appends under the incoming lock and wakes the protocol thread; the report is dealt with in
// a later process().
void ProtocolHandler::pushIncomingReport(const RawReport& report) { d->pushIncoming(report); }
bool ProtocolHandler::outgoingQueueEmpty() const { return d->outgoingEmpty(); }
bool ProtocolHandler::hasUnsentRequests() const { return d->hasUnsent(); }
// On an empty queue the engine logs an error and returns a default-constructed report.
RawReport ProtocolHandler::popOutgoingReport() { return d->popOutgoing(); }

void ProtocolHandler::process() { d->process(); }
std::optional<std::chrono::milliseconds> ProtocolHandler::nextTimeout() { return d->nextTimeout(); }
void ProtocolHandler::requestQueueDepth() { d->requestQueueDepth(); }

// The task holds a raw pointer to the private part and runs on the protocol thread; done is called
// after abortAll returns, inside guarded.
void ProtocolHandler::abortCommunication(bool sendAbort, std::optional<std::function<void()>>&& done) {
    d->queueTask([p = d.get(), sendAbort, done = std::move(done)]() mutable {
        p->abortAll(sendAbort);
        if (done) guarded("The completion of an abort", [&] { (*done)(); });
    });
}

// Same pattern as the abort: resetState runs on the protocol thread between steps, then done.
void ProtocolHandler::clearState(std::optional<std::function<void()>>&& done) {
    d->queueTask([p = d.get(), done = std::move(done)]() mutable {
        p->resetState();
        if (done) guarded("The completion of a clear-state", [&] { (*done)(); });
    });
}

ProtocolHandlerPrivate& ProtocolHandler::privateImpl() { return *d; }

}  // namespace kvd::devices::kelvad::hid::report
