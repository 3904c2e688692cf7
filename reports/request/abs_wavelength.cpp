#include "reports/request/abs_wavelength.h"

#include <fmt/format.h>

#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::report::request {

std::vector<int> AbsWavelength::decode(const RawReport& report) {
    std::vector<int> wavelengths;
    for (std::size_t k = 0; k < ValueCount; ++k) {
        // The reader fills the slots it has no wavelength for with 0 or a negative value.
        const int value = report.i16(FirstValueByte + 2 * k);
        if (value > 0) wavelengths.push_back(value);
    }
    return wavelengths;
}

void AbsWavelength::notify(const std::vector<int>& wavelengths) {
    wavelengthListeners.call(wavelengths);
    log(HidLogLevel::Info, "Available wavelengths: {}", fmt::join(wavelengths, " "));
}

}  // namespace kvd::devices::kelvad::hid::report::request
