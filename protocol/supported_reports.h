#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// The device's capability list (report 0x0010), read in one or more pages.
// The list is read from any thread (support checks) and written on the
// protocol thread, so it is guarded.
class SupportedReports : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "SupportedReports";
    static constexpr uint16_t ReportId = reportid::SupportedReports;
    static constexpr int SlotsPerPage = 29;
    using Listener = std::function<void(const std::vector<uint16_t>&)>;

    explicit SupportedReports(ProtocolHandler& handler);

    void reset() override;
    HandleResult handle(const RawReport& report) override;

    uint32_t read(std::optional<ResponseCallback>&& callback = std::nullopt);
    std::vector<uint16_t> reportIds() const;
    bool contains(uint16_t reportId) const;
    void addListener(Listener listener);

private:
    void notify(const std::vector<uint16_t>& ids);

    mutable std::mutex mutex_;
    std::vector<uint16_t> reportIds_;
    std::vector<Listener> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
