/*
 * Reassembles log text that the device sends in chunks. Each chunk carries its offset (u32 at byte
 * 2) and the text's total length (u32 at byte 6), with data from byte 10. Chunks are appended to
 * buffer_ until offset plus chunk length reaches the total. The whole text is then logged and
 * passed to every listener. A text that would outgrow MaxTextSize is discarded up to its last
 * chunk.
 */
#include "protocol/bulk_data_log.h"

#include <algorithm>

#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::report::request {

BulkDataLog::BulkDataLog(ProtocolHandler& handler) : RequestReport(handler, {}) {}

void BulkDataLog::reset() {
    buffer_.clear();
    discarding_ = false;
}

HandleResult BulkDataLog::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    const uint64_t offset = report.u32(2);
    const uint64_t length = report.u32(6);
    // Chunk length is what remains of the text, capped at ChunkSize. For example, offset 104 and
    // length 130 give min(26, 52) = 26. An offset at or past the length gives 0, so nothing is
    // copied.
    const uint64_t len = offset < length ? std::min<uint64_t>(length - offset, ChunkSize) : 0;

    // A chunk at offset 0 starts a text: the rest of an unfinished one is dropped.
    if (offset == 0) reset();
    // discarding_ stays set until the text's last chunk, so its later chunks are skipped rather
    // than restarting a shorter buffer.
    if (!discarding_ && buffer_.size() + len > MaxTextSize) {
        log(HidLogLevel::Warning, "Device log text of {} bytes exceeds {} bytes and is dropped", length, MaxTextSize);
        buffer_.clear();
        discarding_ = true;
    }
    // len is at most 52, so the copy ends by byte 62 of the report.
    if (!discarding_) buffer_.insert(buffer_.end(), report.bytes.begin() + 10, report.bytes.begin() + 10 + len);

    if (offset + len < length) {
        result.state = HandleMore;
        return result;
    }
    result.state = HandleComplete;
    if (discarding_) {
        // Clears discarding_ so that the next text is collected again.
        reset();
        return result;
    }
    std::string text(buffer_.begin(), buffer_.end());
    buffer_.clear();
    logDevice(HidLogLevel::Info, text);
    // The listeners are copied under the lock and called outside it, so a listener can add or
    // remove listeners without deadlocking.
    std::vector<std::function<void(std::string)>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        for (auto& [key, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(text);
    return result;
}

void BulkDataLog::addListener(uint64_t key, std::function<void(std::string)> listener) {
    std::lock_guard lock(listenersMutex_);
    listeners_[key] = std::move(listener);
}

void BulkDataLog::removeListener(uint64_t key) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(key);
}

}  // namespace kvd::devices::kelvad::hid::report::request
