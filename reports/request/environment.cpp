/*
 * Turns an environment reply into physical values and passes them to the three listener lists,
 * with the accelerations going out together.
 */
#include "reports/request/environment.h"

namespace kvd::devices::kelvad::hid::report::request {

Environment::EnvValues Environment::decode(const RawReport& report) {
    EnvValues values;
    // Offset 2 holds signed hundredths, so 2345 becomes 23.45 and -150 becomes -1.5; the division
    // runs in double before narrowing to float.
    values.temperature = static_cast<float>(report.i16(2) / 100.0);
    // Signed thousandths: 512 becomes 0.512, and no value can exceed 32.767.
    values.humidity = static_cast<float>(report.i16(4) / 1000.0);
    values.accelerationX = report.i16(6);
    values.accelerationY = report.i16(8);
    values.accelerationZ = report.i16(10);
    return values;
}

void Environment::notify(const EnvValues& values) {
    temperatureListeners.call(values.temperature);
    humidityListeners.call(values.humidity);
    accelerationListeners.call(values.accelerationX, values.accelerationY, values.accelerationZ);
}

}  // namespace kvd::devices::kelvad::hid::report::request
