#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Collects log text that the device sends in bulk chunks (report 0x0030).
// The engine holds it itself and offers it every request-side report that no
// registered report took.
class BulkDataLog : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "BulkDataLog";
    static constexpr uint16_t ReportId = reportid::Bulk;
    static constexpr std::size_t ChunkSize = 52;
    // An unfinished text longer than this is dropped: the length field alone
    // would let a device make the host buffer up to 4 GiB.
    static constexpr std::size_t MaxTextSize = 64 * 1024;

    explicit BulkDataLog(ProtocolHandler& handler);

    void reset() override;
    HandleResult handle(const RawReport& report) override;

    void addListener(uint64_t key, std::function<void(std::string)> listener);
    void removeListener(uint64_t key);

private:
    std::vector<uint8_t> buffer_;
    bool discarding_ = false;
    std::mutex listenersMutex_;
    std::unordered_map<uint64_t, std::function<void(std::string)>> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
