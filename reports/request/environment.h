#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// Temperature, humidity and acceleration of the reader (0x0310).
class Environment : public RequestReport {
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

    explicit Environment(ProtocolHandler& handler);

    uint32_t sendRead(std::optional<ResponseCallback>&& callback = std::nullopt);
    HandleResult handle(const RawReport& report) override;

    static EnvValues decode(const RawReport& report);

    ListenerList<float> temperatureListeners;
    ListenerList<float> humidityListeners;
    ListenerList<int32_t, int32_t, int32_t> accelerationListeners;
};

}  // namespace kvd::devices::kelvad::hid::report::request
