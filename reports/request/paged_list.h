#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "protocol/protocol_handler.h"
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

// Asks for the whole list: the report id with a zero payload, answered by
// replies of the same id. `listed` runs on the protocol thread once the list
// arrived whole (the request completed with `Ok`), before the caller's
// callback hears the outcome unchanged.
inline void sendListRequest(ProtocolHandler& engine, uint16_t reportId, std::function<void()> listed,
                            std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(reportId);
    auto caller = std::make_shared<std::optional<ResponseCallback>>(std::move(callback));
    ResponseCallback done = [listed = std::move(listed), caller](Report::ReturnCode code, const std::any& payload,
                                                                 unsigned int requestId) {
        if (code == Report::ReturnCode::Ok) listed();
        invokeCallback(*caller, code, payload, requestId);
    };
    engine.sendRequest(report, {reportId}, std::move(done), 0);
}

// The handle state for one list reply: complete once the request has counted
// `count` replies (at once for a count of 0, or when no request matched),
// otherwise more to come.
inline int32_t state(RequestReport& owner, std::optional<uint32_t> replyId, uint16_t count) {
    return owner.countReply(replyId, count) ? HandleComplete : HandleMore;
}

}  // namespace kvd::devices::kelvad::hid::report::request::paged
