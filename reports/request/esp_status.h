/*
 * Declares the ESP status report: decode builds one EspStatusResult from a reply, and the private
 * notify, reachable from the SingleReplyReport base through the friend declaration, passes it to
 * each listener added with addListener.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/single_reply_report.h"

namespace kvd::devices::kelvad::hid::report::request {

// State of the reader's ESP network module (0x1000).
class EspStatus : public SingleReplyReport<EspStatus> {
public:
    static constexpr std::string_view InterfaceName = "EspStatus";
    static constexpr uint16_t ReportId = reportid::EspStatus;

    struct EspStatusResult {
        // Read from a single unsigned byte, so only 0 to 255 occur here; the same holds for
        // lastConnectionError, selfTestStatus and wifiMode.
        int32_t connectionState = 0;
        int32_t lastConnectionError = 0;
        bool isConnectedToCloud = false;
        uint32_t lastCloudConnectionError = 0;
        int32_t selfTestStatus = 0;
        uint32_t selfTestErrors = 0;  // one bit per failed test
        int32_t wifiMode = 0;
        int16_t wifiRssi = 0;  // dBm
    };

    using SingleReplyReport::SingleReplyReport;

    void addListener(std::function<void(const EspStatusResult&)> listener);

    static EspStatusResult decode(const RawReport& report);

private:
    friend SingleReplyReport;
    void notify(const EspStatusResult& status) { listeners_.call(status); }

    // Listeners get the result by reference, so they must copy it to keep it past the call.
    ListenerList<const EspStatusResult&> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
