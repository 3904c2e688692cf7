/*
 * Reassembles the reader's chunked log messages on the protocol thread. handle acknowledges each
 * chunk, keys it by the requester and requestNo bits, appends it when it continues the text at the
 * expected offset, and passes the finished message to emit. emit logs it, then calls the handlers
 * that addHandler and removeHandler change from other threads.
 */
#include "reports/response/diagnostics.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/protocol_handler.h"
#include "protocol/response_acknowledge.h"

namespace kvd::devices::kelvad::hid::report::response {

namespace {
constexpr std::size_t LevelByte = 2;
constexpr std::size_t OffsetByte = 3;
constexpr std::size_t LengthByte = 7;
constexpr std::size_t TextByte = 11;
constexpr uint16_t MessageMask = rq::RequesterMask | rq::RequestNoMask;
}  // namespace

Diagnostics::Diagnostics(ProtocolHandler& handler) : ResponseReport(handler, {ReportId}) {}

void Diagnostics::addHandler(uint64_t id, Handler&& handler) {
    if (id == 0) return;
    std::lock_guard lock(handlersMutex_);
    handlers_.try_emplace(id, std::move(handler));
}

void Diagnostics::removeHandler(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(handlersMutex_);
    handlers_.erase(id);
}

// Levels other than 8, 4 and 2, including 0, log as Debug.
HidLogLevel Diagnostics::logLevel(uint8_t deviceLevel) {
    switch (deviceLevel) {
        case 8: return HidLogLevel::Error;
        case 4: return HidLogLevel::Warning;
        case 2: return HidLogLevel::Info;
        default: return HidLogLevel::Debug;
    }
}

// Partial messages are dropped; later chunks of them are discarded as belonging to no message.
void Diagnostics::reset() { partialTexts_.clear(); }

int32_t Diagnostics::handle(const RawReport& report) {
    if (report.reportId() != ReportId) return HandleNotMine;
    // Every chunk is acknowledged, also one that is dropped below: the reader
    // would otherwise send it again.
    if (auto* ack = protocolHandler().responseHandler().getReport<Acknowledge>()) ack->acknowledge(report);

    const uint8_t level = report.u8(LevelByte);
    const uint32_t offset = report.u32(OffsetByte);
    const uint32_t length = report.u32(LengthByte);
    // Characters in this chunk: what is left of the message, at most ChunkSize, and none when
    // offset is not below length; e.g. offset 100 of 120 gives 20, offset 0 of 130 gives 50.
    const std::size_t n = offset < length ? std::min<std::size_t>(length - offset, ChunkSize) : 0;
    const uint16_t key = report.rq() & MessageMask;

    auto it = partialTexts_.find(key);
    // The chunks of a message are appended as they come: one that does not
    // continue the text (out of order, or after a gap) would garble it.
    if (it != partialTexts_.end() && offset != it->second.next) {
        log(HidLogLevel::Warning,
            "Device log message dropped: a chunk at offset {} does not follow the {} characters received", offset,
            it->second.next);
        partialTexts_.erase(it);
        // A chunk at offset 0 starts the message anew instead of being dropped.
        if (offset != 0) return HandleComplete;
        it = partialTexts_.end();
    }
    if (it == partialTexts_.end()) {
        // The rest of a message whose start never came, or was dropped.
        if (offset != 0) {
            log(HidLogLevel::Debug, "Device log chunk at offset {} belongs to no message and is dropped", offset);
            return HandleComplete;
        }
        it = partialTexts_.emplace(key, Message{}).first;
    }

    Message& message = it->second;
    // E.g. 65,530 characters held plus a 50-character chunk: the 65,530 are logged first, then the
    // chunk starts a new buffer.
    if (message.text.size() + n > MaxMessageSize) {
        emit(level, message.text);
        message.text.clear();
    }
    message.text.append(reinterpret_cast<const char*>(report.bytes.data() + TextByte), n);
    message.next = offset + static_cast<uint32_t>(n);
    // Widened to 64 bits so an offset near the 32-bit limit plus n cannot wrap and look like the
    // end.
    if (static_cast<uint64_t>(offset) + n < length) return HandleMore;

    // Moved out before the erase, which destroys message.
    const std::string text = std::move(message.text);
    partialTexts_.erase(it);
    emit(level, text);
    return HandleComplete;
}

void Diagnostics::emit(uint8_t level, const std::string& text) {
    // Logged on the device category first; each handler then gets the raw device level, not the
    // mapped one.
    logDevice(logLevel(level), text);
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(handlersMutex_);
        handlers.reserve(handlers_.size());
        for (const auto& entry : handlers_) handlers.push_back(entry.second);
    }
    for (const auto& handler : handlers) handler(level, text);
}

}  // namespace kvd::devices::kelvad::hid::report::response
