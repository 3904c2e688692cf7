// What an open device offers and the reads of its values.
#include "c_api/api_calls.h"
#include "device/features/hid_device_values.h"
#include "kelvad/kelvad_device_library.h"

using kelvad::device::library::detail::queryFeature;
using kelvad::device::library::detail::waitFeature;
using kelvad::device::library::detail::device::HidSerialDevice;
using kelvad::device::library::detail::device::features::HidDeviceValues;

namespace {

// Binds queryFeature to the device-values feature. Any exception, and any unknown handle, answers
// false.
template <typename Test>
bool query(unsigned int handle, Test test) {
    return queryFeature<&HidSerialDevice::deviceValues>(handle, test);
}

// Binds waitFeature to the device-values feature. Each read must hand back a future of
// kelvad_error_code, which waitFeature waits on.
template <typename Read>
kelvad_error_code wait(unsigned int handle, Read read) {
    return waitFeature<&HidSerialDevice::deviceValues>(handle, read);
}

}  // namespace

extern "C" {

// Like every query here, false also stands for an unknown handle or a thrown error, not only for
// an unsupported value.
KELVAD_API bool kelvad_device_slot_status_supported(unsigned int handle) {
    return query(handle, [](HidDeviceValues& v) { return v.slotStatusSupported(); });
}
KELVAD_API bool kelvad_device_uptime_supported(unsigned int handle) {
    return query(handle, [](HidDeviceValues& v) { return v.uptimeSupported(); });
}
KELVAD_API bool kelvad_device_temperature_supported(unsigned int handle) {
    return query(handle, [](HidDeviceValues& v) { return v.temperatureSupported(); });
}
KELVAD_API bool kelvad_device_humidity_supported(unsigned int handle) {
    return query(handle, [](HidDeviceValues& v) { return v.humiditySupported(); });
}
KELVAD_API bool kelvad_device_readout_orientation_supported(unsigned int handle) {
    return query(handle, [](HidDeviceValues& v) { return v.readoutOrientationSupported(); });
}
// This is the only test that calls get on its feature's answer. If get throws, queryFeature
// catches it and answers false.
KELVAD_API bool kelvad_device_parts_aligned_supported(unsigned int handle) {
    return query(handle, [](HidDeviceValues& v) { return v.partsAlignedSupported().get(); });
}

// The info structure's text pointers are library-owned; the caller's pointer is passed to the
// feature unchanged.
KELVAD_API kelvad_error_code kelvad_get_device_information(unsigned int handle, kelvad_device_info_t* info) {
    return wait(handle, [info](HidDeviceValues& v) { return v.getDeviceInfo(info); });
}
// Writes a single kelvad_device_state value through the caller's pointer, and blocks until the
// future is ready.
KELVAD_API kelvad_error_code kelvad_get_device_status(unsigned int handle, kelvad_device_state* state) {
    return wait(handle, [state](HidDeviceValues& v) { return v.getDeviceStatus(state); });
}
KELVAD_API kelvad_error_code kelvad_get_device_slot_status(unsigned int handle, kelvad_device_slot_state* state) {
    return wait(handle, [state](HidDeviceValues& v) { return v.getSlotStatus(state); });
}
KELVAD_API kelvad_error_code kelvad_get_device_readout_orientation(unsigned int handle,
                                                                   kelvad_device_readout_orientation* orientation) {
    return wait(handle, [orientation](HidDeviceValues& v) { return v.getReadoutOrientation(orientation); });
}
// The reads below each take a plain output pointer. The device is held until the future answers,
// so freeing the handle meanwhile does not close it.
KELVAD_API kelvad_error_code kelvad_get_device_uptime(unsigned int handle, unsigned int* uptime) {
    return wait(handle, [uptime](HidDeviceValues& v) { return v.getUptime(uptime); });
}
KELVAD_API kelvad_error_code kelvad_get_device_temperature(unsigned int handle, float* temperature) {
    return wait(handle, [temperature](HidDeviceValues& v) { return v.getTemperature(temperature); });
}
KELVAD_API kelvad_error_code kelvad_get_device_humidity(unsigned int handle, float* humidity) {
    return wait(handle, [humidity](HidDeviceValues& v) { return v.getHumidity(humidity); });
}
// The answer lands in the caller's bool, while the returned code says whether the read succeeded.
KELVAD_API kelvad_error_code kelvad_get_device_parts_aligned(unsigned int handle, bool* aligned) {
    return wait(handle, [aligned](HidDeviceValues& v) { return v.getPartsAligned(aligned); });
}

}  // extern "C"
