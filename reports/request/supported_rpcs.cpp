#include "reports/request/supported_rpcs.h"

#include <string>

#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"
#include "reports/request/paged_list.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {
constexpr std::size_t IndexByte = 2;  // of the call
constexpr std::size_t NameByte = 6;   // of a list entry
constexpr std::size_t NameLength = 55;
}  // namespace

SupportedRpcs::SupportedRpcs(ProtocolHandler& handler) : RequestReport(handler, {ListId, ExecuteId}) {}

void SupportedRpcs::sendRead(std::optional<ResponseCallback>&& callback) {
    paged::sendListRequest(
        protocolHandler(), ListId,
        [this] {
            std::lock_guard lock(mutex_);
            endpointsRead_ = true;
        },
        std::move(callback));
}

void SupportedRpcs::execute(uint16_t endpoint, std::optional<ResponseCallback>&& callback) {
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        known = endpoints_.count(endpoint) != 0;
    }
    if (!known) {
        // The log text is kept verbatim, misspelling included (see protocol/log.h).
        log(HidLogLevel::Warning, "Execution requested for an unknown endpoint. SKipping request: {}", endpoint);
        // Nothing goes out, so the engine would never answer: the caller hears it here.
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    RawReport report;
    report.setReportId(ExecuteId);
    report.setU16(IndexByte, endpoint);
    protocolHandler().sendRequest(report, {}, std::move(callback), 0);
}

SupportedRpcs::EndpointTable SupportedRpcs::endpoints() const {
    std::lock_guard lock(mutex_);
    return endpoints_;
}

bool SupportedRpcs::endpointsRead() const {
    std::lock_guard lock(mutex_);
    return endpointsRead_;
}

void SupportedRpcs::addListener(std::function<void(const EndpointTable&)> listener) {
    listeners_.add(std::move(listener));
}

void SupportedRpcs::reset() {
    {
        std::lock_guard lock(mutex_);
        endpointsRead_ = false;
        endpoints_.clear();
    }
    listeners_.call(EndpointTable{});
}

HandleResult SupportedRpcs::handle(const RawReport& report) {
    HandleResult result;
    // The call has no data reply to take.
    if (report.reportId() != ListId) return result;
    result.replyId = requestInfo().findReply(report, true);
    if (unexpectedReply(report, result.replyId)) return takenForNone();
    const paged::Entry entry = paged::decodeEntry(report);
    EndpointTable copy;
    {
        std::lock_guard lock(mutex_);
        // A reader without endpoints answers with one reply of count 0, which
        // names none: it completes the list and adds nothing.
        if (entry.count != 0) endpoints_[entry.index] = report.text(NameByte, NameLength);
        copy = endpoints_;
    }
    result.state = paged::state(*this, result.replyId, entry.count);
    if (result.state != HandleComplete) return result;
    listeners_.call(copy);
    result.payload = std::move(copy);
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
