#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/single_reply_report.h"

namespace kvd::devices::kelvad::hid::report::request {

// The reader's status (0x0300). Every reply also reports the device's error, or
// its absence, to the engine's error handler. Readers whose error codes the
// library does not know use this class; the model classes name their codes.
class Status : public SingleReplyReport<Status> {
public:
    static constexpr std::string_view InterfaceName = "Status";
    static constexpr uint16_t ReportId = reportid::Status;
    // Error identifiers read prefix, "-", model word, "-", name.
    static constexpr std::string_view ErrorPrefix = "com.kelvad.devices";
    static constexpr int DeviceErrorCode = error::DeviceStatus;

    struct StatusResult {
        bool initialized = false;
        uint8_t occupied = 0;  // 0 empty, 1 occupied, 2 not determined
        uint8_t errorCode = 0;
        uint32_t uptime = 0;
        bool measuring = false;
        bool bootCompleted = false;
    };

    using SingleReplyReport::SingleReplyReport;

    virtual std::string errorString(uint8_t errorCode) const;

    static StatusResult decode(const RawReport& report);

    ListenerList<bool> initializedListeners;
    ListenerList<uint8_t> occupiedListeners;
    ListenerList<uint8_t> errorCodeListeners;
    ListenerList<uint32_t> uptimeListeners;
    ListenerList<bool> measuringListeners;
    ListenerList<bool> bootCompletedListeners;

protected:
    // prefix-model-name; the prefix and "UNKNOWN_ERROR" alone when name is empty.
    static std::string errorIdentifier(std::string_view model, std::string_view name);

private:
    friend SingleReplyReport;
    void notify(const StatusResult& status);
};

}  // namespace kvd::devices::kelvad::hid::report::request
