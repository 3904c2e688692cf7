#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/single_reply_report.h"

namespace kvd::devices::kelvad::hid::report::request {

// The wavelengths an absorbance reader can measure at (0x0330).
class AbsWavelength : public SingleReplyReport<AbsWavelength> {
public:
    static constexpr std::string_view InterfaceName = "AbsWavelength";
    static constexpr uint16_t ReportId = reportid::AbsWavelength;
    static constexpr std::size_t FirstValueByte = 2;
    static constexpr std::size_t ValueCount = 30;

    using SingleReplyReport::SingleReplyReport;

    // The wavelengths in nm, in reply order.
    static std::vector<int> decode(const RawReport& report);

    // Each listener gets its own copy of the list.
    ListenerList<std::vector<int>> wavelengthListeners;

private:
    friend SingleReplyReport;
    void notify(const std::vector<int>& wavelengths);
};

}  // namespace kvd::devices::kelvad::hid::report::request
