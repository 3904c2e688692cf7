/*
 * Runs the engine behind ProtocolHandler: requests wait on five send lists (reply, priority,
 * delayed, normal, bulk) under sendMutex_, and sendQueued moves them to the outgoing queue in that
 * order as far as flow control allows. A request sent with a number gets its rq value from
 * assignRq, is entered into requestInfo_ to await its answer, and has its acknowledgement deadline
 * armed when the transport pops it. Flow control depends on the device's protocol version: up to
 * version 2 the queue depth caps the pending requests; above it the depth is a credit that each
 * report handed out spends and a data-field read renews. When a request ends, heldNumbers_ keeps
 * its number back so that late answers cannot reach a newer request.
 */
#include "protocol/protocol_handler_p.h"

#include <algorithm>

#include "protocol/abort_report.h"
#include "protocol/api_version.h"
#include "protocol/describe_report.h"
#include "protocol/supported_reports.h"

namespace kvd::devices::kelvad::hid::report {

// Every request callback passes through here; the stored int32_t id is cast back to the unsigned
// value sendRequest returned.
void invokeGuarded(std::optional<ResponseCallback>& callback, Report::ReturnCode code, const std::any& payload,
                   int32_t requestId) {
    guarded("A request callback",
            [&] { invokeCallback(callback, code, payload, static_cast<unsigned int>(requestId)); });
}

// Null registries are replaced by empty ones. The capability hookup is handed to callWhenAvailable
// for the SupportedReports request report, which ProtocolHandler's constructor creates only after
// this constructor returns.
ProtocolHandlerPrivate::ProtocolHandlerPrivate(ProtocolHandler* owner,
                                               std::unique_ptr<ReportHandler<request::RequestReport>>&& requests,
                                               std::unique_ptr<ReportHandler<response::ResponseReport>>&& responses,
                                               uint16_t requester, int apiVersionCheck, bool allowUnsupported)
    : owner_(owner),
      requestRegistry_(requests ? std::move(requests) : std::make_unique<ReportHandler<request::RequestReport>>()),
      responseRegistry_(responses ? std::move(responses)
                                  : std::make_unique<ReportHandler<response::ResponseReport>>()),
      bulkDataLog_(std::make_unique<request::BulkDataLog>(*owner)),
      apiVersionCheck_(apiVersionCheck),
      requester_(requester),
      allowUnsupported_(allowUnsupported) {
    requestRegistry_->callWhenAvailable<request::SupportedReports>([this](request::SupportedReports& report) {
        report.addListener([this](const std::vector<uint16_t>& ids) {
            // During the handshake the handshake itself tells the listeners.
            if (initialized_) notifyCapabilityListeners(ids);
        });
    });
}

ProtocolHandlerPrivate::~ProtocolHandlerPrivate() {
    // Queued and pending requests go without their callbacks; the reports go
    // while the listener table they unregister from still exists.
    {
        std::lock_guard lock(sendMutex_);
        normalList_.clear();
        priorityList_.clear();
        delayedList_.clear();
        replyList_.clear();
        bulkList_.clear();
    }
    // Pending transmissions are taken out without their callbacks as well, and no number is held
    // for them.
    requestInfo_.takeAll();
    supportedReports_.reset();
    abortReport_.reset();
    apiVersionReport_.reset();
    bulkDataLog_.reset();
    requestRegistry_.reset();
    responseRegistry_.reset();
}

// ---- queueing -------------------------------------------------------------

void ProtocolHandlerPrivate::queueRequest(QueuedRequest&& request, uint64_t delayMs) {
    {
        // A zero delay goes straight to the normal list; otherwise the entry carries its due time,
        // e.g. delayMs 50 queued at t is due at t+50 ms, and is then taken by sendQueued ahead of
        // the normal list.
        std::lock_guard lock(sendMutex_);
        if (delayMs == 0)
            normalList_.push_back(std::move(request));
        else
            delayedList_.emplace_back(Clock::now() + std::chrono::milliseconds(delayMs), std::move(request));
    }
    callHook(requestQueuedHandler_, "The request-queued handler");
}

void ProtocolHandlerPrivate::queuePriority(QueuedRequest&& request, bool atFront) {
    {
        std::lock_guard lock(sendMutex_);
        // priorityIds_ records every id queued as priority; cancelRequest erases it again.
        priorityIds_.push_back(request.requestId);
        if (atFront)
            priorityList_.push_front(std::move(request));
        else
            priorityList_.push_back(std::move(request));
    }
    callHook(requestQueuedHandler_, "The request-queued handler");
}

void ProtocolHandlerPrivate::queueReport(const RawReport& report) {
    QueuedRequest entry;
    entry.report = report;
    {
        std::lock_guard lock(sendMutex_);
        // Bulk-id reports wait on the bulk list, which sendQueued empties last; every other
        // unnumbered report goes on the reply list, which it empties first.
        if (report.reportId() == wire::BulkId)
            bulkList_.push_back(std::move(entry));
        else
            replyList_.push_back(std::move(entry));
    }
    callHook(requestQueuedHandler_, "The request-queued handler");
}

void ProtocolHandlerPrivate::cancelRequest(int32_t requestId) {
    std::vector<QueuedRequest> removed;  // destroyed once no lock is held
    {
        std::lock_guard lock(sendMutex_);
        // stable_partition keeps the entries that stay in their order, so a cancel does not
        // reorder the rest of the list.
        auto take = [&](std::deque<QueuedRequest>& list) {
            auto it = std::stable_partition(list.begin(), list.end(),
                                            [&](const QueuedRequest& r) { return r.requestId != requestId; });
            std::move(it, list.end(), std::back_inserter(removed));
            list.erase(it, list.end());
        };
        take(normalList_);
        take(priorityList_);
        for (auto it = delayedList_.begin(); it != delayedList_.end();) {
            if (it->second.requestId == requestId) {
                removed.push_back(std::move(it->second));
                it = delayedList_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase(priorityIds_, requestId);
        // Transmissions still pending in requestInfo_ are taken out too; each removed entry then
        // ends unanswered, so its number is held for answers already on their way.
        for (QueuedRequest& pending : requestInfo_.removeRequest(requestId)) removed.push_back(std::move(pending));
        for (const QueuedRequest& request : removed) endRequest(request, false);
        // Covers an id that had no queued or pending part, for which no endRequest ran above.
        requestNoMap_.erase(requestId);
    }
}

// Tasks wait under their own mutex; the hook wakes the protocol thread, and nextTimeout asks for a
// 1 ms wake-up while any task waits.
void ProtocolHandlerPrivate::queueTask(std::function<void()>&& task) {
    {
        std::lock_guard lock(taskMutex_);
        tasks_.push_back(std::move(task));
    }
    callHook(requestQueuedHandler_, "The request-queued handler");
}

// Only appends and wakes; nextTimeout likewise returns 1 ms while anything is in the incoming
// queue.
void ProtocolHandlerPrivate::pushIncoming(const RawReport& report) {
    {
        std::lock_guard lock(incomingMutex_);
        incoming_.push_back(report);
    }
    callHook(requestQueuedHandler_, "The request-queued handler");
}

bool ProtocolHandlerPrivate::outgoingEmpty() const {
    std::lock_guard lock(outgoingMutex_);
    return outgoing_.empty();
}

bool ProtocolHandlerPrivate::hasUnsent() const {
    std::lock_guard lock(sendMutex_);
    // Delayed requests are meant for later and do not count.
    return !replyList_.empty() || !priorityList_.empty() || !normalList_.empty() || !bulkList_.empty();
}

RawReport ProtocolHandlerPrivate::popOutgoing() {
    RawReport report;
    {
        std::lock_guard lock(outgoingMutex_);
        if (outgoing_.empty()) {
            log(HidLogLevel::Error, "The outgoing queue was read while empty");
            return report;
        }
        // Untracked entries (replies, bulk chunks) carry replyId 0 and arm no deadline.
        OutgoingReport out = outgoing_.front();
        outgoing_.pop_front();
        // The acknowledgement wait starts when the report is written, not when it was queued.
        if (out.tracked) requestInfo_.armAckDeadline(out.replyId, Clock::now());
        report = out.report;
    }
    callHook(reportSentHandler_, "The report-sent handler");
    return report;
}

// Only unsent reports go; tracked reports dropped here never have their acknowledgement deadline
// armed, while their entries stay in requestInfo_.
void ProtocolHandlerPrivate::dropOutgoing() {
    std::lock_guard lock(outgoingMutex_);
    outgoing_.clear();
}

// ---- sending --------------------------------------------------------------

bool ProtocolHandlerPrivate::flowControlAllows() const {
    // With the depth unknown, only one request may be pending. At version 2 or below the depth
    // caps the pending requests: depth 3 with 2 pending allows another, with 3 it holds, and
    // sequential mode allows one only when nothing is pending. Above version 2 any remaining
    // credit allows, whatever is pending.
    const bool nothingPending = requestInfo_.empty();
    if (!queueDepthKnown_) return nothingPending;
    if (deviceApiVersion() <= 2) {
        if (nothingPending) return true;
        if (sequentialMode_) return false;
        return static_cast<int64_t>(requestInfo_.size()) < queueDepth_;
    }
    return queueDepth_ > 0;
}

void ProtocolHandlerPrivate::sendQueued() {
    std::lock_guard lock(sendMutex_);
    // A spent credit is raised again only by a depth read; with none in flight
    // it would hold every list for good, so the depth counts as unknown.
    if (deviceApiVersion() > 2 && queueDepthKnown_ && queueDepth_ <= 0 && !queueDepthReadInFlight_)
        queueDepthKnown_ = false;
    // Replies go first and never enter requestInfo_, so with the depth unknown they keep flowing
    // while a request is pending; above version 2 each one still spends a credit in pushOutgoing.
    while (flowControlAllows() && !replyList_.empty()) {
        const RawReport report = replyList_.front().report;
        replyList_.pop_front();
        pushOutgoing(report, std::nullopt);
    }
    // Every loop checks flow control again after each send, since sendEntry may add a pending
    // request or spend a credit, and none of the later lists moves while a reply is queued.
    while (flowControlAllows() && replyList_.empty() && !priorityList_.empty()) {
        QueuedRequest request = std::move(priorityList_.front());
        priorityList_.pop_front();
        sendEntry(std::move(request));
    }
    while (flowControlAllows() && replyList_.empty() && priorityList_.empty()) {
        const auto now = Clock::now();
        // The first due entry in list order is taken, not necessarily the earliest due; each pass
        // reads a fresh now and stops at the first pass that finds nothing due.
        auto due = std::find_if(delayedList_.begin(), delayedList_.end(),
                                [&](const auto& element) { return element.first <= now; });
        if (due == delayedList_.end()) break;
        QueuedRequest request = std::move(due->second);
        delayedList_.erase(due);
        sendEntry(std::move(request));
    }
    while (flowControlAllows() && replyList_.empty() && priorityList_.empty() && !normalList_.empty()) {
        QueuedRequest request = std::move(normalList_.front());
        normalList_.pop_front();
        sendEntry(std::move(request));
    }
    // Reached once the normal list is empty or flow control has stopped it; in the latter case
    // this loop does not run either.
    while (flowControlAllows() && replyList_.empty() && priorityList_.empty() && !bulkList_.empty()) {
        const RawReport report = bulkList_.front().report;
        bulkList_.pop_front();
        pushOutgoing(report, std::nullopt);
    }
}

// Takes requests off the send lists and, directly, the queue-depth reads, so it does not check
// flow control itself.
void ProtocolHandlerPrivate::sendEntry(QueuedRequest&& request) {
    std::lock_guard lock(sendMutex_);
    const uint16_t reportId = request.report.reportId();
    // SupportedReports is exempt: the capability list has to be read before any id can count as
    // supported.
    if (reportId != wire::SupportedReportsId && !allowUnsupported_ && !isReportSupported(reportId)) {
        log(HidLogLevel::Warning, "Sadly the requested report is not supported by the device. Requested reportid: {}",
            toHexString(reportId));
        invokeGuarded(request.callback, Report::ReturnCode::NotSupported, {}, request.requestId);
        endRequest(request, false);
        return;
    }
    callBusy(true);
    // Only the first transmission gets a number; a resend (attempts above zero) keeps the rq it
    // already carries, so an answer to the earlier transmission still matches it.
    if (request.attempts <= 0) {
        const auto rqValue = assignRq(request.requestId);
        if (!rqValue) {
            // Numbering it would misroute replies: the request fails instead.
            invokeGuarded(request.callback, Report::ReturnCode::Failed, {}, request.requestId);
            endRequest(request, false);
            return;
        }
        request.report.setRq(*rqValue);
    }
    request.replyCount = 0;
    // A replyId marks the outgoing entry as tracked, so popOutgoing arms its acknowledgement
    // deadline when the transport takes it.
    const uint32_t replyId = requestInfo_.addRequest(request);
    pushOutgoing(request.report, replyId);
}

// An id keeps one request number for all its parts. A new id gets the lowest number that is not
// pending in requestInfo_, not carried by a report waiting on the reply or bulk list, not held for
// late answers and not mapped to another id; if all RequestNoCount numbers are taken, the request
// is refused.
std::optional<uint16_t> ProtocolHandlerPrivate::assignRq(int32_t requestId) {
    std::lock_guard lock(sendMutex_);
    auto it = requestNoMap_.find(requestId);
    if (it == requestNoMap_.end()) {
        auto heldBy = [&](const std::deque<QueuedRequest>& list, uint16_t bits) {
            return std::any_of(list.begin(), list.end(),
                               [&](const QueuedRequest& r) { return (r.report.rq() & rq::RequestNoMask) == bits; });
        };
        const auto now = Clock::now();
        for (uint16_t n = 0; n < rq::RequestNoCount; ++n) {
            const auto bits = static_cast<uint16_t>(n << rq::RequestNoShift);
            if (requestInfo_.containsRequestNo(bits) || heldBy(replyList_, bits) || heldBy(bulkList_, bits)) continue;
            if (heldNumbers_.held(bits, now) || requestNoMapped(bits)) continue;
            it = requestNoMap_.emplace(requestId, bits).first;
            break;
        }
        if (it == requestNoMap_.end()) {
            log(HidLogLevel::Critical,
                "Number of active requests exceeds request_info capabilities. Request {} is refused.", requestId);
            return std::nullopt;
        }
    }
    // Within the number, the first message number not pending is used, so several parts of one id
    // can be pending at once; e.g. with message numbers 0 and 1 pending, m is 2 and the rq is the
    // requester bits, the number bits and 2 combined.
    const uint16_t bits = it->second;
    for (uint16_t m = 0; m < rq::MessageNoCount; ++m) {
        if (!requestInfo_.containsRq(static_cast<uint16_t>(bits + m)))
            return static_cast<uint16_t>((requester_ & rq::RequesterMask) | bits | m);
    }
    // Log text kept verbatim, spelling included (see protocol/log.h).
    log(HidLogLevel::Critical,
        "Number of active messages for request {} exceeds request_info capabilities. Message loss or misrouting may "
        "occour.",
        bits);
    return std::nullopt;
}

// Every ended request passes here, answered or not. The hold is taken before the number leaves the
// map, so at no moment is the number free for assignRq while answers to it may still come.
void ProtocolHandlerPrivate::endRequest(const QueuedRequest& ended, bool answered) {
    {
        std::lock_guard lock(sendMutex_);
        heldNumbers_.hold(ended, answered, Clock::now());
    }
    releaseRequestNo(ended.requestId);
}

// Reports of other requesters are ignored: only numbers this host gave out are held.
void ProtocolHandlerPrivate::noteLateAnswer(const RawReport& report) {
    if (rq::requester(report.rq()) != (requester_ & rq::RequesterMask)) return;
    std::lock_guard lock(sendMutex_);
    // Still the number of a request id with later parts: the report may be
    // theirs, which their own bookkeeping counts.
    const bool inUse = requestNoMapped(rq::requestNoBits(report.rq()));
    heldNumbers_.noteArrival(report, !inUse, Clock::now());
}

// Linear in the number of mapped ids.
bool ProtocolHandlerPrivate::requestNoMapped(uint16_t bits) const {
    std::lock_guard lock(sendMutex_);
    return std::any_of(requestNoMap_.begin(), requestNoMap_.end(),
                       [&](const auto& entry) { return entry.second == bits; });
}

// A transmission of the id still pending in requestInfo_ also keeps the number; the reply and bulk
// lists are not searched.
void ProtocolHandlerPrivate::releaseRequestNo(int32_t requestId) {
    std::lock_guard lock(sendMutex_);
    if (!requestNoMap_.count(requestId) || requestInfo_.containsRequest(requestId)) return;
    auto queued = [&](const QueuedRequest& r) { return r.requestId == requestId; };
    // Later parts of the same request id, waiting on any list, keep the number.
    if (std::any_of(normalList_.begin(), normalList_.end(), queued) ||
        std::any_of(priorityList_.begin(), priorityList_.end(), queued) ||
        std::any_of(delayedList_.begin(), delayedList_.end(), [&](const auto& e) { return queued(e.second); }))
        return;
    requestNoMap_.erase(requestId);
}

// Every report handed out, tracked or not, is logged at debug level and, above version 2, spends
// one credit.
void ProtocolHandlerPrivate::pushOutgoing(const RawReport& report, std::optional<uint32_t> replyId) {
    {
        std::lock_guard lock(outgoingMutex_);
        log(HidLogLevel::Debug, " <-out--  {}", describeReport(report));
        outgoing_.push_back(OutgoingReport{report, replyId.value_or(0), replyId.has_value()});
    }
    if (deviceApiVersion() > 2) {
        if (queueDepthKnown_) {
            // Floored at zero: a credit of 3 falls to 2, then to 1, at which a read starts.
            queueDepth_ = std::max(queueDepth_ - 1, 0);
            // Re-reading at 1 or below (not only when falling from 2 to 1) keeps a
            // device that reported a depth of 1 from holding every list for good.
            if (queueDepth_ <= 1) requestQueueDepth();
        } else {
            // With the depth unknown, every report handed out asks for a read; requestQueueDepth
            // ignores the call while a read is in flight, including the call made by the read's
            // own sendEntry.
            requestQueueDepth();
        }
    }
    // Runs under whatever lock the caller holds; from sendQueued that is sendMutex_.
    callHook(reportQueuedHandler_, "The report-queued handler");
}

// ---- queue depth ----------------------------------------------------------

void ProtocolHandlerPrivate::requestQueueDepth() {
    // The flag is set before sendEntry so that the read's own pushOutgoing starts no second read.
    // The read goes straight to sendEntry, past the send lists and flow control, so it leaves even
    // when the credit is spent.
    std::lock_guard lock(sendMutex_);
    if (queueDepthReadInFlight_) return;
    queueDepthReadInFlight_ = true;
    QueuedRequest request;
    request.report.setReportId(wire::DataFieldReadId);
    request.report.setU16(2, wire::QueueDepthField);
    request.requestId = static_cast<int32_t>(requestCounter_.fetch_add(1));
    queueDepthRequestId_ = request.requestId;
    request.expectedReplyIds = {wire::DataFieldReadId};
    request.callback = ResponseCallback(
        [this](Report::ReturnCode code, const std::any& payload, unsigned int) { onQueueDepthRead(code, payload); });
    sendEntry(std::move(request));
}

void ProtocolHandlerPrivate::onQueueDepthRead(Report::ReturnCode code, const std::any& payload) {
    std::lock_guard lock(sendMutex_);
    queueDepthReadInFlight_ = false;
    // A read that ended without a depth (refused by the device or by the
    // engine, timed out, aborted) leaves the depth unknown rather than as the
    // spent credit it was: only a depth read could raise that again, so flow
    // control would hold every list for good. Unknown, one request at a time
    // is pending, as before the handshake read the depth.
    if (code != Report::ReturnCode::Ok) {
        queueDepthKnown_ = false;
        return;
    }
    const std::optional<int32_t> value = queueDepthDecoder_ ? queueDepthDecoder_(payload) : std::nullopt;
    // A decoded value above 1 becomes a credit one below it, capped at 128: 5 gives 4, 300 gives
    // 128; 0, 1 or a missing decoder leave the depth unknown.
    if (value && *value > 1) {
        queueDepthKnown_ = true;
        queueDepth_ = std::min(*value - 1, 128);
    } else {
        queueDepthKnown_ = false;
    }
}

// nullopt makes the depth unknown; a value is used as given, without the minus one and the cap
// that a read applies.
void ProtocolHandlerPrivate::setQueueDepth(std::optional<int32_t> depth) {
    std::lock_guard lock(sendMutex_);
    queueDepthKnown_ = depth.has_value();
    queueDepth_ = depth.value_or(0);
}

std::optional<int32_t> ProtocolHandlerPrivate::queueDepth() const {
    std::lock_guard lock(sendMutex_);
    return queueDepthKnown_ ? std::optional<int32_t>(queueDepth_) : std::nullopt;
}

// Unlocked; flow control and pushOutgoing branch on this version, and requestInfo_ is given the
// same one.
void ProtocolHandlerPrivate::applyDeviceApiVersion(int version) {
    deviceApiVersion_ = version;
    requestInfo_.setProtocolVersion(version);
}

// ---- waiting --------------------------------------------------------------

std::optional<std::chrono::milliseconds> ProtocolHandlerPrivate::nextTimeout() {
    using std::chrono::milliseconds;
    // Starts from requestInfo_'s next deadline and keeps the smallest wait; nullopt means nothing
    // is due, and only a hook wakes the thread.
    std::optional<milliseconds> result = requestInfo_.nextDeadline();
    auto keep = [&](milliseconds value) {
        if (!result || value < *result) result = value;
    };
    {
        std::lock_guard lock(sendMutex_);
        const bool mayHandOut = flowControlAllows();
        const auto now = Clock::now();
        for (const auto& [sendTime, request] : delayedList_) {
            // floor rounds down: 1.7 ms left gives 1 ms and counts as due, while 2.4 ms left gives
            // a 2 ms wait.
            const auto left = std::chrono::floor<milliseconds>(sendTime - now);
            // A due request that flow control holds back waits for what frees it
            // (a reply, a timeout or an abort), each of which has its own wake-up.
            if (left < milliseconds(2)) {
                if (mayHandOut) keep(milliseconds(1));
            } else {
                keep(left);
            }
        }
        // Requests flow control held during the step and frees now (the last
        // pending one just timed out) go out in the next step.
        if (mayHandOut && (!replyList_.empty() || !priorityList_.empty() || !normalList_.empty() || !bulkList_.empty()))
            keep(milliseconds(1));
    }
    {
        std::lock_guard lock(taskMutex_);
        // A waiting task or incoming report needs the next step at once; 1 ms is the shortest wait
        // returned.
        if (!tasks_.empty()) keep(milliseconds(1));
    }
    {
        std::lock_guard lock(incomingMutex_);
        if (!incoming_.empty()) keep(milliseconds(1));
    }
    return result;
}

// ---- listeners and hooks --------------------------------------------------

bool ProtocolHandlerPrivate::isReportSupported(uint16_t reportId) const {
    // False for every id until the SupportedReports report exists and its list contains the id;
    // with allowUnsupported, sendEntry skips this check.
    return supportedReports_ && supportedReports_->contains(reportId);
}

// Each listener gets its own slot and mutex, so a removal can wait for a call in progress without
// blocking the whole table; tokens come from a counter advanced under the table lock.
uint64_t ProtocolHandlerPrivate::addCapabilityListener(ProtocolHandler::CapabilityListener listener) {
    auto slot = std::make_shared<ListenerSlot>();
    slot->fn = std::move(listener);
    std::lock_guard lock(listenersMutex_);
    const uint64_t token = nextListenerToken_++;
    capabilityListeners_.emplace(token, std::move(slot));
    return token;
}

// The slot leaves the table first, then its mutex is taken: this waits for a call running on
// another thread, and after it the listener is not called again, even by a notify that copied the
// slot beforehand.
void ProtocolHandlerPrivate::removeCapabilityListener(uint64_t token) {
    std::shared_ptr<ListenerSlot> slot;
    {
        std::lock_guard lock(listenersMutex_);
        auto it = capabilityListeners_.find(token);
        if (it == capabilityListeners_.end()) return;
        slot = std::move(it->second);
        capabilityListeners_.erase(it);
    }
    std::lock_guard lock(slot->mutex);
    slot->alive = false;
    slot->fn = nullptr;
}

// Slots are copied under the table lock and called after it is released; a listener added
// meanwhile misses this round, and one removed meanwhile is skipped by its alive flag.
void ProtocolHandlerPrivate::notifyCapabilityListeners(const std::vector<uint16_t>& ids) {
    std::vector<std::shared_ptr<ListenerSlot>> slots;
    {
        std::lock_guard lock(listenersMutex_);
        for (auto& [token, slot] : capabilityListeners_) slots.push_back(slot);
    }
    for (auto& slot : slots) {
        std::lock_guard lock(slot->mutex);
        if (slot->alive && slot->fn) guarded("A capability listener", [&] { slot->fn(ids); });
    }
}

// Each hook is called only when set, wrapped in guarded under the given label.
void ProtocolHandlerPrivate::callHook(const std::function<void()>& hook, const char* what) {
    if (hook) guarded(what, hook);
}

void ProtocolHandlerPrivate::callBusy(bool busy) {
    if (busyHandler_) guarded("The busy handler", [&] { busyHandler_(busy); });
}

void ProtocolHandlerPrivate::reportError(int code, const std::string& message) {
    if (errorHandler_) guarded("The error handler", [&] { errorHandler_(code, message); });
}

}  // namespace kvd::devices::kelvad::hid::report
