#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::response {

// The reader's own log messages (0x0070), which it sends on its own, each cut
// into chunks of up to 50 characters. Every chunk is acknowledged before it is
// looked at; the chunks of one message (same requester and requestNo bits) are
// put together and the message is logged on the device-log category and
// handed to the handlers.
class Diagnostics : public ResponseReport {
public:
    static constexpr std::string_view InterfaceName = "Diagnostics";
    static constexpr uint16_t ReportId = reportid::DeviceLog;
    static constexpr std::size_t ChunkSize = 50;
    // A message never grows past this: the length field would let a reader
    // make the host buffer up to 4 GiB per message. What has come so far is
    // logged as one line and the message goes on in a new buffer.
    static constexpr std::size_t MaxMessageSize = 64 * 1024;

    using Handler = std::function<void(uint8_t level, const std::string& text)>;

    explicit Diagnostics(ProtocolHandler& handler);

    // Id 0 and an id already in use store nothing.
    void addHandler(uint64_t id, Handler&& handler);
    void removeHandler(uint64_t id);

    static HidLogLevel logLevel(uint8_t deviceLevel);

    void reset() override;
    int32_t handle(const RawReport& report) override;

private:
    struct Message {
        std::string text;
        uint32_t next = 0;  // offset the next chunk must start at
    };

    void emit(uint8_t level, const std::string& text);

    // By the requester and requestNo bits of the chunks. Touched only on the
    // protocol thread (chunks and resets), so it needs no lock.
    std::unordered_map<uint16_t, Message> partialTexts_;

    // Handlers are added and removed from any thread; they are called from a
    // copy taken under the lock, never with it held.
    std::mutex handlersMutex_;
    std::unordered_map<uint64_t, Handler> handlers_;
};

}  // namespace kvd::devices::kelvad::hid::report::response
