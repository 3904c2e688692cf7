#pragma once

#include "reports/request/status.h"

namespace kvd::devices::kelvad::hid::report::request {

// Status of the 96-well absorbance reader: its error codes are numbers.
class TarvoStatus : public Status {
public:
    using Status::Status;
    std::string errorString(uint8_t errorCode) const override;
};

}  // namespace kvd::devices::kelvad::hid::report::request
