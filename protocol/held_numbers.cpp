#include "protocol/held_numbers.h"

#include <algorithm>

#include "protocol/protocol_constants.h"

namespace kvd::devices::kelvad::hid::report {

void HeldNumbers::hold(const QueuedRequest& ended, bool answered, Clock::time_point now) {
    const AnswerTally& tally = ended.tally;
    if (!tally.lastSent) return;  // never written: nothing can come
    // The reader answers every transmission it received: sent once and
    // answered, nothing more comes.
    if (tally.transmissions <= 1 && answered) return;
    auto [it, fresh] = holds_.try_emplace(rq::requestNoBits(ended.report.rq()));
    Hold& h = it->second;
    if (fresh) {
        h.reportId = ended.report.reportId();
        h.replyIds = ended.expectedReplyIds;
        h.tally = tally;
        // An answer that arrives late is taken as whole once it has as many
        // replies as the one answer that arrived in time; after several, or
        // none, their size is unknown and only the deadlines end the hold.
        h.answerSize = tally.answers == 1 ? tally.answerReports : 0;
    } else {
        // Several parts of one request id under one number: what belongs to
        // which cannot be told apart, so only the deadlines end the hold.
        h.countable = false;
        h.tally.firstSent = std::min(*h.tally.firstSent, *tally.firstSent);
        h.tally.ackWindow = std::max(h.tally.ackWindow, tally.ackWindow);
        h.tally.dataWindow = std::max(h.tally.dataWindow, tally.dataWindow);
        h.replyIds.insert(h.replyIds.end(), ended.expectedReplyIds.begin(), ended.expectedReplyIds.end());
    }
    if (settled(h)) {
        holds_.erase(it);
        return;
    }
    // The transmissions after the first go out later and may be answered as
    // late as the first was: the hold runs from the end of the request over
    // their spread and the deadlines the request was sent with.
    h.until = std::max(h.until, now + (*tally.lastSent - *tally.firstSent) + window(h));
}

bool HeldNumbers::held(uint16_t bits, Clock::time_point now) {
    auto it = holds_.find(bits);
    if (it == holds_.end()) return false;
    if (it->second.until > now) return true;
    holds_.erase(it);
    return false;
}

void HeldNumbers::noteArrival(const RawReport& report, bool countable, Clock::time_point now) {
    auto it = holds_.find(rq::requestNoBits(report.rq()));
    if (it == holds_.end()) return;
    Hold& h = it->second;
    if (countable && h.countable) {
        AnswerTally& tally = h.tally;
        if (report.reportId() == reportid::Acknowledge) {
            if (report.u16(ackfield::AcknowledgedIdOffset) == h.reportId) tally.countAcknowledgement(report);
        } else if (std::find(h.replyIds.begin(), h.replyIds.end(), report.reportId()) != h.replyIds.end()) {
            if (h.answerSize > 0 && ++h.lateReports >= h.answerSize) {
                ++tally.answers;
                h.lateReports = 0;
            }
        }
        if (settled(h)) {
            holds_.erase(it);
            return;
        }
    }
    // An answer is arriving; the rest of it, or an answer to another
    // transmission, may follow within the request's deadlines.
    h.until = std::max(h.until, now + window(h));
}

void HeldNumbers::clear() { holds_.clear(); }

bool HeldNumbers::settled(const Hold& h) {
    if (!h.countable) return false;
    const AnswerTally& tally = h.tally;
    // A refusal is a final answer, and so is an acceptance when no reply is
    // expected; an accepted transmission that expects replies ends with them.
    const int32_t answersDue = h.replyIds.empty() ? 0 : tally.accepted;
    return tally.acknowledgements >= tally.transmissions && tally.answers >= answersDue;
}

std::chrono::milliseconds HeldNumbers::window(const Hold& h) {
    const AnswerTally& tally = h.tally;
    // Refused whenever it was answered: a reply can come only after an
    // acceptance, which itself moves the hold on by the data deadline.
    const bool onlyRefused = tally.acknowledgements > 0 && tally.accepted == 0;
    const bool repliesMayCome = !h.replyIds.empty() && !onlyRefused;
    return tally.ackWindow + (repliesMayCome ? tally.dataWindow : std::chrono::milliseconds(0));
}

}  // namespace kvd::devices::kelvad::hid::report
