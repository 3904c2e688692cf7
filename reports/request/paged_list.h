#pragma once

#include <cstdint>
#include <optional>

#include "protocol/raw_report.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request::paged {

// A list the device answers one reply per entry: the entry's id at byte 2 and
// the number of entries (that is, of replies) at byte 4.
struct Entry {
    uint16_t index = 0;
    uint16_t count = 0;
};

inline Entry decodeEntry(const RawReport& report) { return {report.u16(2), report.u16(4)}; }

// The handle state for one list reply: complete once the request has counted
// `count` replies (at once for a count of 0, or when no request matched),
// otherwise more to come.
inline int32_t state(RequestReport& owner, std::optional<uint32_t> replyId, uint16_t count) {
    return owner.countReply(replyId, count) ? HandleComplete : HandleMore;
}

}  // namespace kvd::devices::kelvad::hid::report::request::paged
