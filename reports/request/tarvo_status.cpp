/*
 * Maps the absorbance reader's error codes 1 to 6 to names and builds the identifier with the
 * model word "Tarvo".
 */
#include "reports/request/tarvo_status.h"

namespace kvd::devices::kelvad::hid::report::request {

std::string TarvoStatus::errorString(uint8_t errorCode) const {
    std::string_view name;
    switch (errorCode) {
        case 1: name = "ERROR_CALIB"; break;
        case 2: name = "ERROR_AMBIENT"; break;
        case 3: name = "ERROR_USB"; break;
        case 4: name = "ERROR_HARDWARE"; break;
        case 5: name = "ERROR_TEMPERATURE"; break;
        case 6: name = "ERROR_NO_MEASUREMENTUNIT"; break;
        // Any other code leaves name empty, which yields the unknown-error identifier.
        default: break;
    }
    return errorIdentifier("Tarvo", name);
}

}  // namespace kvd::devices::kelvad::hid::report::request
