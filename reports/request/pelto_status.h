#pragma once

#include "reports/request/status.h"

namespace kvd::devices::kelvad::hid::report::request {

// Status of the single-channel absorbance reader: each error is one bit.
class PeltoStatus : public Status {
public:
    using Status::Status;
    std::string errorString(uint8_t errorCode) const override;
};

}  // namespace kvd::devices::kelvad::hid::report::request
