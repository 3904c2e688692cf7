// Firmware updates from an update package.
#include <stdexcept>
#include <string>

#include "c_api/api_calls.h"
#include "device/features/hid_update.h"
#include "kelvad/kelvad_device_library.h"

using kelvad::device::library::detail::queryFeature;
using kelvad::device::library::detail::waitFeature;
using kelvad::device::library::detail::device::HidSerialDevice;
using kelvad::device::library::detail::device::features::HidUpdate;

namespace {

// The path text is built inside the waiting call, after the handle was found:
// a null path answers UNKNOWN_ERROR for a known handle, INVALID_ARGUMENT for
// an unknown one.
kelvad_error_code update(unsigned int handle, const char* packagePath, bool factoryReset) {
    return waitFeature<&HidSerialDevice::update>(handle, [packagePath, factoryReset](HidUpdate& u) {
        if (packagePath == nullptr) throw std::invalid_argument("no package path");
        return u.update(std::string(packagePath), factoryReset);
    });
}

}  // namespace

extern "C" {

KELVAD_API bool kelvad_device_update_supported(unsigned int handle) {
    return queryFeature<&HidSerialDevice::update>(handle, [](HidUpdate& u) { return u.updateSupported(); });
}
KELVAD_API kelvad_error_code kelvad_update_device(unsigned int handle, const char* package_path) {
    return update(handle, package_path, false);
}
KELVAD_API kelvad_error_code kelvad_factory_reset_and_update_device(unsigned int handle, const char* package_path) {
    return update(handle, package_path, true);
}

}  // extern "C"
