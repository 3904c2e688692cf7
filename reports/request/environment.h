/*
 * Declares the environment report: a static decode turns one reply into an EnvValues record, and a
 * private notify hands its parts to three public listener lists, which callers subscribe to
 * directly.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/single_reply_report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Temperature, humidity and acceleration of the reader (0x0310).
class Environment : public SingleReplyReport<Environment> {
public:
    static constexpr std::string_view InterfaceName = "AbsEnvironment";
    static constexpr uint16_t ReportId = reportid::Environment;

    struct EnvValues {
        float temperature = 0;  // degrees, sent in hundredths
        float humidity = 0;     // sent in thousandths
        int32_t accelerationX = 0;
        int32_t accelerationY = 0;
        int32_t accelerationZ = 0;
    };

    using SingleReplyReport::SingleReplyReport;

    // Static, so it touches no listener or other state of the object.
    static EnvValues decode(const RawReport& report);

    ListenerList<float> temperatureListeners;
    ListenerList<float> humidityListeners;
    // Gets x, y and z in that order, as raw signed counts with no scaling.
    ListenerList<int32_t, int32_t, int32_t> accelerationListeners;

private:
    // Makes the private notify reachable from the SingleReplyReport base.
    friend SingleReplyReport;
    void notify(const EnvValues& values);
};

}  // namespace kvd::devices::kelvad::hid::report::request
