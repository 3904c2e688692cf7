// Absorbance and luminescence measurements, wavelengths and optics modules.
#include "c_api/api_calls.h"
#include "device/features/hid_measurements.h"
#include "kelvad/kelvad_device_library.h"

using kelvad::device::library::detail::queryFeature;
using kelvad::device::library::detail::waitFeature;
using kelvad::device::library::detail::device::HidSerialDevice;
using kelvad::device::library::detail::device::features::HidMeasurements;

namespace {

// Binds queryFeature to the measurements feature, so each capability function below only supplies
// its test. False comes back for an unsupported feature, an unknown handle and any exception
// alike.
template <typename Test>
bool query(unsigned int handle, Test test) {
    return queryFeature<&HidSerialDevice::measurements>(handle, test);
}

// Binds waitFeature to the measurements feature. Each lambda must return a future of
// kelvad_error_code, because waitFeature calls get on it and blocks until the device answers.
template <typename Call>
kelvad_error_code wait(unsigned int handle, Call call) {
    return waitFeature<&HidSerialDevice::measurements>(handle, call);
}

}  // namespace

extern "C" {

// The lambda's answer is also the query's answer. A false result therefore cannot tell "not
// supported" apart from "no such handle".
KELVAD_API bool kelvad_tarvo_measurement_supported(unsigned int handle) {
    return query(handle, [](HidMeasurements& m) { return m.tarvoMeasurementSupported(); });
}
KELVAD_API bool kelvad_tarvo_available_wavelengths_supported(unsigned int handle) {
    return query(handle, [](HidMeasurements& m) { return m.tarvoAvailableWavelengthsSupported(); });
}
KELVAD_API bool kelvad_tarvo_modules_supported(unsigned int handle) {
    return query(handle, [](HidMeasurements& m) { return m.tarvoModulesSupported(); });
}
KELVAD_API bool kelvad_kesta_measurement_supported(unsigned int handle) {
    return query(handle, [](HidMeasurements& m) { return m.kestaMeasurementSupported(); });
}

// The caller's output pointer is captured by value and handed to the feature as given. The
// function returns only once the feature's future is ready, and the device stays held until then.
KELVAD_API kelvad_error_code kelvad_tarvo_get_available_wavelengths(unsigned int handle,
                                                                    kelvad_tarvo_wavelengths_t* wavelengths) {
    return wait(handle, [wavelengths](HidMeasurements& m) { return m.getTarvoAvailableWavelengths(wavelengths); });
}
// The config pointer is passed through unchanged. Whether a later measure call needs this
// initialisation first is decided by the feature, which answers through the returned code.
KELVAD_API kelvad_error_code kelvad_tarvo_initialize_single_measurement(
    unsigned int handle, const kelvad_tarvo_single_measurement_config_t* config) {
    return wait(handle, [config](HidMeasurements& m) { return m.tarvoInitializeSingleMeasurement(config); });
}
KELVAD_API kelvad_error_code kelvad_tarvo_initialize_multiple_measurement(
    unsigned int handle, const kelvad_tarvo_multiple_measurement_config_t* config) {
    return wait(handle, [config](HidMeasurements& m) { return m.tarvoInitializeMultipleMeasurement(config); });
}
// Both the config and the result pointer travel into the lambda by value. The result code comes
// from the feature's future, or from waitFeature's catch as UNKNOWN_ERROR if anything throws.
KELVAD_API kelvad_error_code kelvad_tarvo_single_measure(unsigned int handle,
                                                         const kelvad_tarvo_single_measurement_config_t* config,
                                                         kelvad_tarvo_single_measurement_result_t* result) {
    return wait(handle, [config, result](HidMeasurements& m) { return m.tarvoSingleMeasure(config, result); });
}
KELVAD_API kelvad_error_code kelvad_tarvo_multiple_measure(unsigned int handle,
                                                           const kelvad_tarvo_multiple_measurement_config_t* config,
                                                           kelvad_tarvo_multiple_measurement_result_t* result) {
    return wait(handle, [config, result](HidMeasurements& m) { return m.tarvoMultipleMeasure(config, result); });
}
KELVAD_API kelvad_error_code kelvad_tarvo_get_modules(unsigned int handle, kelvad_tarvo_modules_t* modules) {
    return wait(handle, [modules](HidMeasurements& m) { return m.tarvoGetModules(modules); });
}
// Takes nothing but the handle; the outcome is known only from the code the future delivers.
KELVAD_API kelvad_error_code kelvad_tarvo_setup_modules(unsigned int handle) {
    return wait(handle, [](HidMeasurements& m) { return m.tarvoSetupModules(); });
}
// A call like the Tarvo measures, over the same measurements feature, with a Kesta config and
// result instead.
KELVAD_API kelvad_error_code kelvad_kesta_measure(unsigned int handle, const kelvad_kesta_measurement_config_t* config,
                                                  kelvad_kesta_measurement_result_t* result) {
    return wait(handle, [config, result](HidMeasurements& m) { return m.kestaMeasure(config, result); });
}

}  // extern "C"
