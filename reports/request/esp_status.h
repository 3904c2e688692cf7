#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// State of the reader's ESP network module (0x1000).
class EspStatus : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "EspStatus";
    static constexpr uint16_t ReportId = reportid::EspStatus;

    struct EspStatusResult {
        int32_t connectionState = 0;
        int32_t lastConnectionError = 0;
        bool isConnectedToCloud = false;
        uint32_t lastCloudConnectionError = 0;
        int32_t selfTestStatus = 0;
        uint32_t selfTestErrors = 0;  // one bit per failed test
        int32_t wifiMode = 0;
        int16_t wifiRssi = 0;  // dBm
    };

    explicit EspStatus(ProtocolHandler& handler);

    uint32_t sendRead(std::optional<ResponseCallback>&& callback = std::nullopt,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void addListener(std::function<void(const EspStatusResult&)> listener);
    HandleResult handle(const RawReport& report) override;

    static EspStatusResult decode(const RawReport& report);

private:
    ListenerList<const EspStatusResult&> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
