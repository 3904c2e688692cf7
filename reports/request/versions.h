/*
 * Declares the firmware-version request over SingleReplyReport: decode is static and reads a raw
 * reply, and notify, private but open to the SingleReplyReport base as a friend, passes a decoded
 * result to every listener added through addListener.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/single_reply_report.h"

namespace kvd::devices::kelvad::hid::report::request {

// The reader's six firmware version words (0x0080).
class Versions : public SingleReplyReport<Versions> {
public:
    static constexpr std::string_view InterfaceName = "Versions";
    static constexpr uint16_t ReportId = reportid::Versions;

    // Each field stays 0 until a reply is decoded into it.
    struct VersionsResult {
        uint32_t sys = 0;
        uint32_t stm = 0;
        uint32_t stmDev = 0;
        uint32_t esp = 0;
        uint32_t espDev = 0;
        uint32_t stmBoot = 0;
    };

    using SingleReplyReport::SingleReplyReport;

    void addListener(std::function<void(const VersionsResult&)> listener);

    static VersionsResult decode(const RawReport& report);

private:
    friend SingleReplyReport;
    void notify(const VersionsResult& versions) { listeners_.call(versions); }

    ListenerList<const VersionsResult&> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
