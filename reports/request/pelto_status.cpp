/*
 * Maps the single-channel reader's status error code to a model-specific error identifier.
 */
#include "reports/request/pelto_status.h"

namespace kvd::devices::kelvad::hid::report::request {

std::string PeltoStatus::errorString(uint8_t errorCode) const {
    std::string_view name;
    switch (errorCode) {
        case 1: name = "AMBIENT_LIGHT_ERROR"; break;
        case 2: name = "MIN_LIGHT_ERROR"; break;
        case 4:
        case 16:
        case 64: name = "UNRECOVERABLE_ERROR"; break;
        case 8: name = "HARDWARE_ERROR"; break;
        case 32: name = "TIMEOUT_ERROR"; break;
        case 128: name = "NOISE_LIMIT_ERROR"; break;
        default: break;  // no bit, or several bits at once
    }
    // An unmatched code leaves the name empty, which errorIdentifier turns into the unknown-error
    // identifier; 3, for instance, sets two bits and ends there.
    return errorIdentifier("Pelto", name);
}

}  // namespace kvd::devices::kelvad::hid::report::request
