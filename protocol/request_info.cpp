/*
 * Keeps the table of pending requests, each an Entry with a replyId taken from a counter, behind
 * one mutex so that other threads can query or cancel entries. An entry is added by addRequest and
 * given an ack deadline by armAckDeadline at each write. markAcknowledged clears that deadline and
 * startDataWait sets a data deadline. It leaves through take, expire, removeRequest or takeAll.
 * Replies and acknowledgements are matched by report id and, from protocol version 3, by rq bits
 * as well. Timeouts are stored in milliseconds per report id and default to 5000 ms.
 */
#include "protocol/request_info.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "protocol/describe_report.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"

namespace kvd::devices::kelvad::hid::report {

namespace {
constexpr std::chrono::milliseconds DefaultTimeout{5000};
constexpr uint16_t SupportedReportsId = reportid::SupportedReports;

HidLogLevel timeoutLevel(const RawReport& report) {
    // Timeouts of SupportedReports requests are logged at debug level only, and all others as
    // warnings.
    return report.reportId() == SupportedReportsId ? HidLogLevel::Debug : HidLogLevel::Warning;
}
}  // namespace

class RequestInfoPrivate {
public:
    using Entry = RequestInfo::Entry;

    std::vector<Entry> entries;
    int protocolVersion = 1;
    // Overrides in milliseconds per report id; an id without an entry uses DefaultTimeout.
    std::unordered_map<uint16_t, uint64_t> dataTimeouts;
    std::unordered_map<uint16_t, uint64_t> ackTimeouts;
    // Each addRequest takes the next value, starting at 0, so replyIds grow in the order requests
    // were added.
    uint32_t replyIdCounter = 0;
    mutable std::mutex mutex;

    Entry* find(uint32_t replyId) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.replyId == replyId; });
        return it == entries.end() ? nullptr : &*it;
    }
    // The const overload reuses the non-const lookup, which only searches and changes nothing.
    const Entry* find(uint32_t replyId) const { return const_cast<RequestInfoPrivate*>(this)->find(replyId); }

    // Callers hold the mutex: the bookkeeping is in an inconsistent state only
    // when an entry vanished between a lookup and its use (a cancel from another thread).
    static void missing(uint32_t replyId, const char* operation) {
        log(HidLogLevel::Error, "request_info: {} for replyId {}, which is not pending", operation, replyId);
    }

    std::chrono::milliseconds ackTimeout(uint16_t id) const {
        auto it = ackTimeouts.find(id);
        return it == ackTimeouts.end() ? DefaultTimeout : std::chrono::milliseconds(it->second);
    }
    std::chrono::milliseconds dataTimeoutOf(uint16_t id) const {
        auto it = dataTimeouts.find(id);
        return it == dataTimeouts.end() ? DefaultTimeout : std::chrono::milliseconds(it->second);
    }
    // An entry waits for data as long as the longest timeout among its own report id and every
    // expected reply id. For example, a request id at the default of 5000 ms with one reply id set
    // to 8000 ms waits 8000 ms.
    std::chrono::milliseconds dataTimeout(const Entry& e) const {
        auto result = dataTimeoutOf(e.report.reportId());
        for (uint16_t id : e.expectedReplyIds) result = std::max(result, dataTimeoutOf(id));
        return result;
    }
};

RequestInfo::RequestInfo() : d(std::make_unique<RequestInfoPrivate>()) {}
RequestInfo::~RequestInfo() = default;

uint32_t RequestInfo::addRequest(const Entry& entry) {
    std::lock_guard lock(d->mutex);
    // The caller's entry is copied, and any replyId it carried is overwritten by the counter.
    Entry copy = entry;
    copy.replyId = d->replyIdCounter++;
    d->entries.push_back(std::move(copy));
    return d->entries.back().replyId;
}

// Called for every write of the request. Each call restarts the ack deadline from now and counts
// one transmission, and the windows only grow, so a later send with a shorter timeout cannot
// shrink them.
void RequestInfo::armAckDeadline(uint32_t replyId, SteadyClock::time_point now) {
    std::lock_guard lock(d->mutex);
    if (Entry* e = d->find(replyId)) {
        const auto ackTimeout = d->ackTimeout(e->report.reportId());
        e->ackDeadline = now + ackTimeout;
        AnswerTally& tally = e->tally;
        ++tally.transmissions;
        if (!tally.firstSent) tally.firstSent = now;
        tally.lastSent = now;
        tally.ackWindow = std::max(tally.ackWindow, ackTimeout);
        tally.dataWindow = std::max(tally.dataWindow, d->dataTimeout(*e));
    }
}

// Gives the wait until the earliest ack or data deadline among all entries, or nothing when none
// is set.
std::optional<std::chrono::milliseconds> RequestInfo::nextDeadline() const {
    std::lock_guard lock(d->mutex);
    const auto now = SteadyClock::now();
    std::optional<std::chrono::milliseconds> best;
    auto consider = [&](const std::optional<SteadyClock::time_point>& deadline) {
        if (!deadline) return;
        // A deadline already past counts as due now, so its timeout is handled in the next step.
        auto left = *deadline > now ? std::chrono::floor<std::chrono::milliseconds>(*deadline - now)
                                    : std::chrono::milliseconds(0);
        if (!best || left < *best) best = left;
    };
    for (const Entry& e : d->entries) {
        consider(e.ackDeadline);
        consider(e.dataDeadline);
    }
    // The extra millisecond makes a wait of this length end after the deadline, which expire tests
    // with a strict less-than. For example, 2.4 ms left floors to 2 and becomes 3, and a deadline
    // already past becomes 1.
    if (best) *best += std::chrono::milliseconds(1);
    return best;
}

// Removes and returns every entry whose ack or data deadline has passed, keeping the others in
// their order. The ack deadline is tested first, so an entry with both names the missing
// acknowledgement.
std::vector<RequestInfo::Entry> RequestInfo::expire() {
    std::lock_guard lock(d->mutex);
    std::vector<Entry> expired;
    std::vector<Entry> kept;
    for (Entry& e : d->entries) {
        const auto now = SteadyClock::now();
        const char* text = nullptr;
        std::chrono::milliseconds timeout{};
        // A deadline exactly equal to now has not expired yet.
        if (e.ackDeadline && *e.ackDeadline < now) {
            text = "No acknowledgment of";
            timeout = d->ackTimeout(e.report.reportId());
        } else if (e.dataDeadline && *e.dataDeadline < now) {
            text = "No data received for";
            timeout = d->dataTimeout(e);
        }
        if (text) {
            log(timeoutLevel(e.report), "{} {} after {}ms.", text, describeReport(e.report), timeout.count());
            expired.push_back(std::move(e));
        } else {
            kept.push_back(std::move(e));
        }
    }
    d->entries = std::move(kept);
    return expired;
}

// Removes and returns the entry. An unknown replyId is logged and gives nothing.
std::optional<RequestInfo::Entry> RequestInfo::take(uint32_t replyId) {
    std::lock_guard lock(d->mutex);
    auto it = std::find_if(d->entries.begin(), d->entries.end(), [&](const Entry& e) { return e.replyId == replyId; });
    if (it == d->entries.end()) {
        d->missing(replyId, "take");
        return std::nullopt;
    }
    Entry e = std::move(*it);
    d->entries.erase(it);
    return e;
}

std::vector<RequestInfo::Entry> RequestInfo::takeAll() {
    std::lock_guard lock(d->mutex);
    std::vector<Entry> all = std::move(d->entries);
    // The moved-from vector is only valid and unspecified, so it is cleared to leave the table
    // surely empty.
    d->entries.clear();
    return all;
}

std::vector<RequestInfo::Entry> RequestInfo::removeRequest(int32_t requestId) {
    std::vector<Entry> removed;  // destroyed by the caller, after the lock is released
    std::lock_guard lock(d->mutex);
    // Every entry with this requestId is removed, which may be several. stable_partition keeps the
    // remaining entries in their order.
    auto it = std::stable_partition(d->entries.begin(), d->entries.end(),
                                    [&](const Entry& e) { return e.requestId != requestId; });
    std::move(it, d->entries.end(), std::back_inserter(removed));
    d->entries.erase(it, d->entries.end());
    return removed;
}

void RequestInfo::addExpectedReplyIds(uint32_t replyId, const std::vector<uint16_t>& ids) {
    std::lock_guard lock(d->mutex);
    Entry* e = d->find(replyId);
    if (!e) return d->missing(replyId, "addExpectedReplyIds");
    // Ids are appended as given; duplicates are not filtered.
    e->expectedReplyIds.insert(e->expectedReplyIds.end(), ids.begin(), ids.end());
}

void RequestInfo::startDataWait(uint32_t replyId) {
    std::lock_guard lock(d->mutex);
    Entry* e = d->find(replyId);
    if (!e) return d->missing(replyId, "startDataWait");
    // The data deadline counts from now, not from the write, and the tally keeps the longest data
    // window seen.
    const auto timeout = d->dataTimeout(*e);
    std::string ids;
    // The ids are joined with no separator between them.
    for (uint16_t id : e->expectedReplyIds) ids += toHexString(id);
    log(HidLogLevel::Debug, "Got ACK or expected reply, now waiting for {} to arrive within {}ms", ids, timeout.count());
    e->dataDeadline = SteadyClock::now() + timeout;
    e->tally.dataWindow = std::max(e->tally.dataWindow, timeout);
}

void RequestInfo::noteAnswer(uint32_t replyId, const RawReport& report, int32_t state) {
    std::lock_guard lock(d->mutex);
    Entry* e = d->find(replyId);
    if (!e) return;  // the step checked it is pending; nothing to count otherwise
    AnswerTally& tally = e->tally;
    // An acknowledgement is counted only by countAcknowledgement. Every other report counts as an
    // answer part, and only HandleComplete or HandleResend close an answer. For example, three
    // parts with states 0, 0 and 1 give answerReports 3 and answers 1.
    if (report.reportId() == reportid::Acknowledge) return tally.countAcknowledgement(report);
    ++tally.answerReports;
    if (state == HandleComplete || state == HandleResend) ++tally.answers;
}

void RequestInfo::setProtocolVersion(int version) {
    std::lock_guard lock(d->mutex);
    d->protocolVersion = version;
}

int RequestInfo::protocolVersion() const {
    std::lock_guard lock(d->mutex);
    return d->protocolVersion;
}

void RequestInfo::setAckTimeout(uint16_t reportId, std::chrono::milliseconds timeout) {
    std::lock_guard lock(d->mutex);
    // A negative timeout is stored as 0.
    d->ackTimeouts[reportId] = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0));
}

void RequestInfo::setDataTimeout(uint16_t reportId, std::chrono::milliseconds timeout) {
    std::lock_guard lock(d->mutex);
    d->dataTimeouts[reportId] = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0));
}

std::chrono::milliseconds RequestInfo::ackTimeout(uint16_t reportId) const {
    std::lock_guard lock(d->mutex);
    return d->ackTimeout(reportId);
}

std::chrono::milliseconds RequestInfo::dataTimeout(uint16_t reportId) const {
    std::lock_guard lock(d->mutex);
    // Only the override or default of this one id is returned, not the maximum over expected reply
    // ids that the deadlines use.
    return d->dataTimeoutOf(reportId);
}

std::size_t RequestInfo::size() const {
    std::lock_guard lock(d->mutex);
    return d->entries.size();
}

bool RequestInfo::empty() const { return size() == 0; }

bool RequestInfo::containsReply(uint32_t replyId) const {
    std::lock_guard lock(d->mutex);
    return d->find(replyId) != nullptr;
}

bool RequestInfo::containsRequest(int32_t requestId) const {
    std::lock_guard lock(d->mutex);
    return std::any_of(d->entries.begin(), d->entries.end(), [&](const Entry& e) { return e.requestId == requestId; });
}

// The bits must be in place within rq, as rq::requestNoBits gives them, not the shifted number
// from rq::requestNo.
bool RequestInfo::containsRequestNo(uint16_t bits) const {
    std::lock_guard lock(d->mutex);
    return std::any_of(d->entries.begin(), d->entries.end(),
                       [&](const Entry& e) { return (e.report.rq() & rq::RequestNoMask) == bits; });
}

// Compares requestNo and messageNo only; the requester bits of both sides are ignored.
bool RequestInfo::containsRq(uint16_t value) const {
    std::lock_guard lock(d->mutex);
    return std::any_of(d->entries.begin(), d->entries.end(),
                       [&](const Entry& e) { return (e.report.rq() & rq::NumbersMask) == value; });
}

std::vector<uint16_t> RequestInfo::pendingReportIds() const {
    std::lock_guard lock(d->mutex);
    std::vector<uint16_t> ids;
    for (const Entry& e : d->entries) ids.push_back(e.report.reportId());
    return ids;
}

std::optional<uint32_t> RequestInfo::findReply(const RawReport& reply, bool acknowledged) const {
    std::lock_guard lock(d->mutex);
    const bool byRequestNo = d->protocolVersion >= 3;
    // From version 3, a reply with requester 0 matches nothing.
    if (byRequestNo && rq::requester(reply.rq()) == 0) return std::nullopt;
    for (const Entry& e : d->entries) {
        // With acknowledged true, only entries without an ack deadline are searched; with false,
        // only entries still waiting for an acknowledgement are searched. The first such entry in
        // insertion order whose expected ids contain the reply's id wins.
        if (acknowledged == e.ackDeadline.has_value()) continue;
        // The XOR is non-zero in the requestNo bits only when the two requestNo values differ.
        if (byRequestNo && ((e.report.rq() ^ reply.rq()) & rq::RequestNoMask) != 0) continue;
        const auto& ids = e.expectedReplyIds;
        if (std::find(ids.begin(), ids.end(), reply.reportId()) != ids.end()) return e.replyId;
    }
    return std::nullopt;
}

std::optional<uint32_t> RequestInfo::findAcknowledged(const RawReport& ack) const {
    std::lock_guard lock(d->mutex);
    const uint16_t acknowledgedId = ack.u16(ackfield::AcknowledgedIdOffset);
    // From version 3, the whole rq field must be equal, including the requester and messageNo
    // bits.
    const bool byRq = d->protocolVersion >= 3;
    auto matches = [&](const Entry& e) {
        return e.report.reportId() == acknowledgedId && (!byRq || e.report.rq() == ack.rq());
    };
    // Two pending requests of one report id: the acknowledgement belongs to the one
    // still waiting for it, not to the one the device acknowledged before.
    for (const Entry& e : d->entries)
        if (matches(e) && e.ackDeadline) return e.replyId;
    for (const Entry& e : d->entries)
        if (matches(e)) return e.replyId;
    return std::nullopt;
}

void RequestInfo::markAcknowledged(uint32_t replyId) {
    std::lock_guard lock(d->mutex);
    Entry* e = d->find(replyId);
    if (!e) return d->missing(replyId, "markAcknowledged");
    // With its ack deadline cleared, the entry counts as acknowledged for findReply,
    // findAcknowledged and alreadyAcknowledged, and expire then tests only its data deadline.
    e->ackDeadline.reset();
}

bool RequestInfo::alreadyAcknowledged(uint32_t replyId) const {
    std::lock_guard lock(d->mutex);
    const Entry* e = d->find(replyId);
    if (!e) {
        d->missing(replyId, "alreadyAcknowledged");
        return false;
    }
    // True only for an entry without an ack deadline, and a true result is also logged as a
    // warning here.
    if (e->ackDeadline) return false;
    log(HidLogLevel::Warning, "The replyId {} is already acked and {} a data timeout. report: {}", replyId,
        e->dataDeadline ? "has" : "doesn't have", describeReport(e->report));
    return true;
}

bool RequestInfo::expectsNoReply(uint32_t replyId) const {
    std::lock_guard lock(d->mutex);
    const Entry* e = d->find(replyId);
    if (!e) {
        d->missing(replyId, "expectsNoReply");
        // An entry that is not pending counts as expecting no reply, so its acknowledgement
        // completes.
        return true;
    }
    return e->expectedReplyIds.empty();
}

bool RequestInfo::countReply(std::optional<uint32_t> replyId, uint16_t expectedCount) {
    // Without a replyId there is nothing to count, and the caller is told it is done.
    if (!replyId) return true;
    std::lock_guard lock(d->mutex);
    Entry* e = d->find(*replyId);
    if (!e) {
        d->missing(*replyId, "countReply");
        return true;
    }
    ++e->replyCount;
    // True once the count reaches expectedCount. For example, with 3 the third call returns true,
    // and with 0 the first call already does.
    return e->replyCount >= expectedCount;
}

RawReport RequestInfo::requestReport(uint32_t replyId) const {
    std::lock_guard lock(d->mutex);
    const Entry* e = d->find(replyId);
    if (!e) {
        d->missing(replyId, "requestReport");
        // A request that is not pending yields a default-constructed report.
        return {};
    }
    return e->report;
}

void RequestInfo::replaceRequestReport(uint32_t replyId, const RawReport& report) {
    std::lock_guard lock(d->mutex);
    Entry* e = d->find(replyId);
    if (!e) return d->missing(replyId, "replaceRequestReport");
    // Later matching by rq in findReply and findAcknowledged reads this new report's fields.
    e->report = report;
}

}  // namespace kvd::devices::kelvad::hid::report
