#pragma once

// The two call families over an open device's features. A waiting call
// answers every failure, also one thrown or delivered through its future, as
// a code; a capability query answers false.
#include <future>
#include <memory>

#include "c_api/api.h"
#include "device/hid_serial_device.h"
#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail {

// `Feature` is the device's accessor of the feature the test asks.
template <auto Feature, typename Test>
bool queryFeature(unsigned int handle, Test test) {
    try {
        std::shared_ptr<device::HidSerialDevice> device = Api::instance().device(handle);
        if (!device) return false;
        return test(((*device).*Feature)());
    } catch (...) {
        return false;
    }
}

// The device pointer is held until the answer is in, so that freeing the
// handle meanwhile cannot close the device under the call.
template <auto Feature, typename Call>
kelvad_error_code waitFeature(unsigned int handle, Call call) {
    try {
        std::shared_ptr<device::HidSerialDevice> device = Api::instance().device(handle);
        if (!device) return INVALID_ARGUMENT;
        std::future<kelvad_error_code> result = call(((*device).*Feature)());
        return result.get();
    } catch (...) {
        return UNKNOWN_ERROR;
    }
}

}  // namespace kelvad::device::library::detail
