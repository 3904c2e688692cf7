// The protocol thread's step: tasks, incoming reports, sending, deadlines;
// and the abort and clear-state work that runs as tasks.
#include <algorithm>

#include "protocol/abort_report.h"
#include "protocol/describe_report.h"
#include "protocol/protocol_constants.h"
#include "protocol/protocol_handler_p.h"
#include "protocol/response_acknowledge.h"
#include "protocol/supported_reports.h"

namespace kvd::devices::kelvad::hid::report {

namespace {
constexpr int ErrorRequestGivenUp = error::RequestGivenUp;

HidLogLevel retryLevel(const RawReport& report) {
    return report.reportId() == wire::SupportedReportsId ? HidLogLevel::Debug : HidLogLevel::Warning;
}

}  // namespace

// Each part is guarded on its own, so a throw in one still lets the later parts run. Incoming
// answers are handled before sending, so a request that finishRequest puts back for a resend goes
// out in this same step.
void ProtocolHandlerPrivate::process() {
    guarded("Running the queued tasks", [&] { runTasks(); });
    guarded("Handling the incoming reports", [&] { handleIncoming(); });
    guarded("Sending the queued requests", [&] { sendQueued(); });
    guarded("Handling the timeouts", [&] { handleTimeouts(); });
}

// Pops one task under taskMutex_ and runs it with the lock released, so a task may queue more
// tasks; those run in this same loop, which returns only once the queue is empty.
void ProtocolHandlerPrivate::runTasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(taskMutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        guarded("A protocol task", task);
    }
}

// Same pattern as runTasks: one report is taken under incomingMutex_ and handled unlocked.
// noteLateAnswer sees every report before any handler does.
void ProtocolHandlerPrivate::handleIncoming() {
    for (;;) {
        RawReport report;
        {
            std::lock_guard lock(incomingMutex_);
            if (incoming_.empty()) return;
            report = incoming_.front();
            incoming_.pop_front();
        }
        log(HidLogLevel::Debug, " --in--> {}", describeReport(report));
        noteLateAnswer(report);

        // A report goes to the request registry if it is an acknowledge, carries this handler's
        // requester bits, carries requester 0, or the device API version is 2 or lower; in that
        // last case the requester field is not consulted at all.
        const uint16_t requester = rq::requester(report.rq());
        const bool requestSide = report.reportId() == wire::AcknowledgeId ||
                                 requester == (requester_ & rq::RequesterMask) || requester == 0 ||
                                 deviceApiVersion() <= 2;
        bool handled = false;
        if (requestSide) {
            HandleResult result;
            bool failed = false;
            // Handlers are tried in snapshot order, and the first whose state is not HandleNotMine
            // ends the search. The inner catch records the failure and rethrows, so guarded still
            // logs it.
            for (auto& candidate : requestRegistry_->snapshot()) {
                guarded("A report handler", [&] {
                    try {
                        result = candidate->handle(report);
                    } catch (...) {
                        failed = true;
                        throw;
                    }
                });
                if (failed || result.state != HandleNotMine) break;
            }
            // The bulk log handler is asked only when no registered request report claimed the
            // report.
            if (!failed && result.state == HandleNotMine)
                guarded("The bulk log handler", [&] {
                    try {
                        result = bulkDataLog_->handle(report);
                    } catch (...) {
                        failed = true;
                        throw;
                    }
                });
            if (failed) {
                // A handler that failed on the report has seen it: it is not answered as unknown.
                handled = true;
            } else {
                // A request is finished only if the reply id still names a request waiting in
                // requestInfo_. A claimed report for a request that has already ended counts as
                // handled but changes nothing.
                if (result.replyId && requestInfo_.containsReply(*result.replyId)) {
                    requestInfo_.noteAnswer(*result.replyId, report, result.state);
                    finishRequest(result, report);
                }
                handled = result.state != HandleNotMine;
            }
        } else {
            for (auto& candidate : responseRegistry_->snapshot()) {
                int32_t state = HandleNotMine;
                guarded("A report handler", [&] {
                    try {
                        state = candidate->handle(report);
                    } catch (...) {
                        // A throwing response handler counts as having taken the report, so it is
                        // not answered as unhandled.
                        state = HandleComplete;
                        throw;
                    }
                });
                if (state != HandleNotMine) {
                    handled = true;
                    break;
                }
            }
        }
        if (!handled) {
            log(HidLogLevel::Warning, "Unhandled report received: {}", describeReport(report));
            // Unclaimed reports are answered with acknowledge code 1, but only if an Acknowledge
            // response report is registered.
            if (auto* ack = responseRegistry_->getReport<response::Acknowledge>()) ack->acknowledgeWithCode(report, 1, {});
        }
    }
}

void ProtocolHandlerPrivate::finishRequest(const HandleResult& result, const RawReport& incoming) {
    const uint32_t replyId = *result.replyId;
    switch (result.state) {
        // priorityIds_ is cleared only when no priority request is still queued. The busy hook
        // turns off when this was the last pending request. The callback runs before endRequest,
        // which returns the requestNo to the pool because the request was answered.
        case HandleComplete: {
            auto entry = requestInfo_.take(replyId);
            if (!entry) return;
            {
                std::lock_guard lock(sendMutex_);
                if (priorityList_.empty()) priorityIds_.clear();
            }
            if (requestInfo_.empty()) callBusy(false);
            invokeGuarded(entry->callback, result.returnCode, result.payload, entry->requestId);
            endRequest(*entry, true);
            return;
        }
        // The request stays pending and now waits for data, with any further reply ids it expects
        // added first.
        case HandleMore:
            if (result.expectedReplyIds) requestInfo_.addExpectedReplyIds(replyId, *result.expectedReplyIds);
            requestInfo_.startDataWait(replyId);
            return;
        // Resends are counted in `resends`, apart from the timeout `attempts`. Once `resends` has
        // reached MaxRetries, the next resend request fails with Failed instead, and its number is
        // held, not freed.
        case HandleResend: {
            auto entry = requestInfo_.take(replyId);
            if (!entry) return;
            if (entry->resends >= MaxRetries) {
                log(HidLogLevel::Warning, "Giving up on: {}", describeReport(entry->report));
                if (requestInfo_.empty()) callBusy(false);
                invokeGuarded(entry->callback, Report::ReturnCode::Failed, {}, entry->requestId);
                endRequest(*entry, false);
                return;
            }
            ++entry->resends;
            // Fresh deadlines: the old ones belong to the previous send.
            entry->ackDeadline.reset();
            entry->dataDeadline.reset();
            std::lock_guard lock(sendMutex_);
            // The request goes to the front of the normal queue, even if it was a priority
            // request, so it is sent before anything queued behind it.
            normalList_.push_front(std::move(*entry));
            return;
        }
        // Any other state is only logged, and the entry stays in requestInfo_.
        default:
            log(HidLogLevel::Debug,
                "Something weird happend. We got a expected reply that was not processed.\n\tRequested ID: "
                "{}\n\tUnproccessed ID: {}",
                toHexString(requestInfo_.requestReport(replyId).reportId()), toHexString(incoming.reportId()));
    }
}

void ProtocolHandlerPrivate::handleTimeouts() {
    std::vector<QueuedRequest> expired = requestInfo_.expire();
    if (expired.empty()) return;
    std::vector<QueuedRequest> givenUp;
    std::vector<QueuedRequest> dropped;
    bool requeued = false;
    for (QueuedRequest& entry : expired) {
        // No retry here: the number is ended as unanswered, and the Timeout callback runs at the
        // end, after every other entry has been dealt with.
        if (entry.dropOnTimeout) {
            endRequest(entry, false);
            dropped.push_back(std::move(entry));
            continue;
        }
        // An entry whose attempts already equal MaxRetries falls through and is given up.
        // Otherwise its count rises, and it gets fresh deadlines and is queued again.
        if (entry.attempts < MaxRetries) {
            ++entry.attempts;
            entry.ackDeadline.reset();
            entry.dataDeadline.reset();
            log(retryLevel(entry.report), "Retrying, attempt {} of {} for {}.", entry.attempts, MaxRetries,
                describeReport(entry.report));
            std::lock_guard lock(sendMutex_);
            // Known by its request id: an ordinary read of field 7 looks the same.
            if (deviceApiVersion() > 2 && queueDepthRequestId_ == entry.requestId) {
                if (queueDepthKnown_) ++queueDepth_;
                sendEntry(std::move(entry));
            } else if (std::find(priorityIds_.begin(), priorityIds_.end(), entry.requestId) != priorityIds_.end()) {
                priorityList_.push_front(std::move(entry));
                requeued = true;
            } else {
                normalList_.push_front(std::move(entry));
                requeued = true;
            }
            continue;
        }
        log(HidLogLevel::Warning, "Giving up on: {}", describeReport(entry.report));
        givenUp.push_back(std::move(entry));
    }
    // Numbers are ended and one error is reported for the whole pass. A full step then runs again,
    // so requeued retries are sent before the given-up callbacks run.
    for (const QueuedRequest& entry : givenUp) endRequest(entry, false);
    if (!givenUp.empty()) reportError(ErrorRequestGivenUp, "");
    if (requeued) process();
    for (QueuedRequest& entry : givenUp) {
        if (!entry.callback) continue;
        {
            std::lock_guard lock(sendMutex_);
            std::erase(priorityIds_, entry.requestId);
        }
        invokeGuarded(entry.callback, Report::ReturnCode::Timeout, {}, entry.requestId);
    }
    // Dropped without a retry, but whoever waits for the outcome still hears it.
    for (QueuedRequest& entry : dropped) invokeGuarded(entry.callback, Report::ReturnCode::Timeout, {}, entry.requestId);
}

// Only the normal queue and the reply queue are emptied; the priority, delayed and bulk queues
// keep their entries. Queued normal requests are called back with Aborted.
void ProtocolHandlerPrivate::abortAll(bool sendAbort) {
    std::deque<QueuedRequest> normal;
    {
        std::lock_guard lock(sendMutex_);
        normal.swap(normalList_);
        replyList_.clear();
    }
    // What waits for the transport belongs to the exchange being aborted.
    dropOutgoing();
    for (QueuedRequest& request : normal) {
        invokeGuarded(request.callback, Report::ReturnCode::Aborted, {}, request.requestId);
        endRequest(request, false);
    }

    // The abort reports must be sent before failPendingRequests, because pendingReportIds reads
    // requestInfo_ and takeAll empties it.
    if (sendAbort && abortReport_ && abortReport_->isSupported()) {
        for (uint16_t reportId : requestInfo_.pendingReportIds()) abortReport_->abort(reportId);
    }
    failPendingRequests();
    // The measurement the abort cut off must not take pages that arrive after
    // it, and the next calibration starts a sequence of its own.
    for (std::string_view name : {interfacename::AbsTriggerMeasurement, interfacename::LumTriggerMeasurement}) {
        if (auto report = requestRegistry_->find(name)) guarded("Resetting a report", [&] { report->reset(); });
    }
}

// Every pending request is called back with Aborted and ended as unanswered. The requestNo map is
// then cleared, and the queue depth counts as unknown until it is set again.
void ProtocolHandlerPrivate::failPendingRequests() {
    for (QueuedRequest& request : requestInfo_.takeAll()) {
        invokeGuarded(request.callback, Report::ReturnCode::Aborted, {}, request.requestId);
        endRequest(request, false);
    }
    std::lock_guard lock(sendMutex_);
    requestNoMap_.clear();
    priorityIds_.clear();
    queueDepthKnown_ = false;
}

void ProtocolHandlerPrivate::resetState() {
    // Everything queued or pending belongs to the old connection: it fails with
    // Aborted before the reports are reset, so that no request is refused as
    // unsupported because the capability list was emptied first, and nothing of
    // it is written after a reconnect.
    std::vector<QueuedRequest> dropped;
    {
        std::lock_guard lock(sendMutex_);
        // Reply and bulk entries are discarded without any callback. The others are collected and
        // called back only after sendMutex_ is released.
        for (auto& request : normalList_) dropped.push_back(std::move(request));
        for (auto& request : priorityList_) dropped.push_back(std::move(request));
        for (auto& [sendTime, request] : delayedList_) dropped.push_back(std::move(request));
        normalList_.clear();
        priorityList_.clear();
        delayedList_.clear();
        replyList_.clear();
        bulkList_.clear();
    }
    dropOutgoing();
    for (QueuedRequest& request : dropped)
        invokeGuarded(request.callback, Report::ReturnCode::Aborted, {}, request.requestId);
    // Held numbers are cleared only after this call, because ending pending requests as unanswered
    // can hold their numbers.
    failPendingRequests();
    {
        std::lock_guard lock(sendMutex_);
        sequentialMode_ = false;
        // Nothing of the old connection reaches the next one.
        heldNumbers_.clear();
    }
    for (auto& report : requestRegistry_->snapshot()) guarded("Resetting a report", [&] { report->reset(); });
    for (auto& report : responseRegistry_->snapshot()) guarded("Resetting a report", [&] { report->reset(); });
    // The device API version falls back to 1 until the handshake settles it again. Until then,
    // incoming reports go to the request side whatever their requester bits.
    applyDeviceApiVersion(1);
}

}  // namespace kvd::devices::kelvad::hid::report
