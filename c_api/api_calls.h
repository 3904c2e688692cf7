#pragma once

// The two call families over an open device's features. A waiting call
// answers every failure, also one thrown or delivered through its future, as
// a code; a capability query answers false. Once the library closed at exit
// a call answers DEVICE_CLOSED (a query false), and a call that was still
// using a reader when the close began does not return at all.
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
        Api& api = Api::instance();
        std::shared_ptr<device::HidSerialDevice> device = api.device(handle);
        if (!device) return false;
        const bool answer = test(((*device).*Feature)());
        // Some queries ask the reader: an answer it gave while it was being
        // closed at exit is not handed on.
        if (api.closedAtExit()) Api::waitForTheProcessToEnd();
        return answer;
    } catch (...) {
        return false;
    }
}

// The device pointer is held until the answer is in, so that freeing the
// handle meanwhile cannot close the device under the call.
template <auto Feature, typename Call>
kelvad_error_code waitFeature(unsigned int handle, Call call) {
    try {
        Api& api = Api::instance();
        std::shared_ptr<device::HidSerialDevice> device = api.device(handle);
        if (!device) return api.closedAtExit() ? DEVICE_CLOSED : INVALID_ARGUMENT;
        std::future<kelvad_error_code> result = call(((*device).*Feature)());
        const kelvad_error_code code = result.get();
        // A reader closed at exit answers nothing more; what it answered while
        // it was being closed (a failed update, say) is not handed on either.
        if (api.closedAtExit()) Api::waitForTheProcessToEnd();
        return code;
    } catch (...) {
        return UNKNOWN_ERROR;
    }
}

}  // namespace kelvad::device::library::detail
