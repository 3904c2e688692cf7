/*
 * Implements the common base of request reports. It decides whether the device supports every
 * report id a request needs, and it passes reply bookkeeping and timeout settings on to the
 * protocol handler. Support is computed at construction. It is computed again each time the
 * handler announces a new supported-reports list, and support listeners run only when the flag
 * actually changes.
 */
#include "protocol/describe_report.h"
#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/report.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

RequestReport::RequestReport(ProtocolHandler& handler, const std::vector<uint16_t>& requiredReportIds)
    : Report(handler), requiredReportIds_(requiredReportIds) {
    // With no required ids the report is supported outright and registers no listener, so the
    // destructor has nothing to remove.
    if (requiredReportIds_.empty()) {
        supported_ = true;
        return;
    }
    evaluateSupport();
    // The listener touches only this base part, which outlives it: the
    // destructor removes it, waiting for a call that is running.
    capabilityListenerToken_ =
        handler.addSupportedReportsListener([this](const std::vector<uint16_t>&) { evaluateSupport(); });
}

RequestReport::~RequestReport() {
    if (capabilityListenerToken_) protocolHandler().removeSupportedReportsListener(*capabilityListenerToken_);
}

RequestInfo& RequestReport::requestInfo() { return protocolHandler().requestInfo(); }

void RequestReport::markAcknowledged(uint32_t replyId) { protocolHandler().markAcknowledged(replyId); }

bool RequestReport::countReply(std::optional<uint32_t> replyId, uint16_t expectedCount) {
    return protocolHandler().countReply(replyId, expectedCount);
}

// Seconds convert to milliseconds exactly: a 3 s timeout is stored as 3000 ms.
void RequestReport::setAckTimeout(uint16_t reportId, std::chrono::seconds timeout) {
    protocolHandler().setAckTimeout(reportId, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void RequestReport::setDataTimeout(uint16_t reportId, std::chrono::seconds timeout) {
    protocolHandler().setDataTimeout(reportId, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

bool RequestReport::unexpectedReply(const RawReport& report, const std::optional<uint32_t>& replyId) {
    // A report that matched a pending entry is expected, so only one without a reply id is logged
    // and reported as dropped.
    if (replyId) return false;
    log(HidLogLevel::Warning, "Got an unexpected reply, dropped: {}", describeReport(report));
    return true;
}

bool RequestReport::unexpectedLateReply(const RawReport& report, const std::optional<uint32_t>& replyId) {
    // Only a report whose rq field yields a nonzero requester can count as an unexpected late
    // reply; with requester 0 this returns false without logging.
    return rq::requester(report.rq()) != 0 && unexpectedReply(report, replyId);
}

void RequestReport::setSupported(bool value) {
    // exchange returns the previous value, so setting true twice notifies listeners once, and
    // setting the value it already holds notifies none.
    if (supported_.exchange(value) == value) return;
    for (auto& listener : supportListeners) listener(value);
}

void RequestReport::evaluateSupport() {
    // Stops at the first required id the handler does not support; the list is never empty here,
    // because the constructor returns before this for an empty list.
    bool all = true;
    for (uint16_t id : requiredReportIds_) {
        if (!protocolHandler().isReportSupported(id)) {
            all = false;
            break;
        }
    }
    setSupported(all);
}

}  // namespace kvd::devices::kelvad::hid::report::request
