// The module functions that convert between Python values and the C
// interface's structures; the others are the kelvad_ functions themselves.
#ifndef KELVAD_PYTHON_MODULE_BINDINGS_H
#define KELVAD_PYTHON_MODULE_BINDINGS_H

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python_module/pybind.h"
#include "python_module/wrappers.h"

namespace kelvad::python {

using plate_values = std::array<float, kPlateWells>;

// Each element is a device wrapper with its serial copied, so it stays valid after the C list is
// freed.
pybind11::list available_devices();
// The handle is 0 when the open is refused because the serial holds a NUL; otherwise it is the
// value the C open wrote.
std::pair<kelvad_error_code, unsigned int> open_device(const kelvad_device_wrapper_t& device);
std::pair<kelvad_error_code, kelvad_device_info_wrapper_t> get_device_information(unsigned int handle);
std::pair<kelvad_error_code, kelvad_device_state> get_device_status(unsigned int handle);
// The scalar reads return zero in the pair when the C call leaves the output unwritten.
std::pair<kelvad_error_code, unsigned int> get_device_uptime(unsigned int handle);
std::pair<kelvad_error_code, kelvad_device_slot_state> get_device_slot_status(unsigned int handle);
std::pair<kelvad_error_code, bool> get_device_parts_aligned(unsigned int handle);
std::pair<kelvad_error_code, kelvad_device_readout_orientation> get_device_readout_orientation(unsigned int handle);
std::pair<kelvad_error_code, float> get_device_temperature(unsigned int handle);
std::pair<kelvad_error_code, float> get_device_humidity(unsigned int handle);
// Only nonzero wavelengths are listed, so the list can be shorter than the reader's count.
std::pair<kelvad_error_code, pybind11::list> tarvo_get_available_wavelengths(unsigned int handle);
kelvad_error_code tarvo_initialize_single_measurement(
    unsigned int handle, const kelvad_tarvo_measurement_single_wavelength_wrapper_t& config);
kelvad_error_code tarvo_initialize_multiple_measurement(
    unsigned int handle, const kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t& config);
// On any failure the plate is all zeros.
std::pair<kelvad_error_code, plate_values> tarvo_single_measure(
    unsigned int handle, const kelvad_tarvo_measurement_single_wavelength_wrapper_t& config);
// One plate of kPlateWells values is returned for each result row the C call filled, even when it
// reports a failure.
std::pair<kelvad_error_code, std::vector<plate_values>> tarvo_multiple_measure(
    unsigned int handle, const kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t& config);
// Missing module text fields come back as None rather than empty strings.
std::pair<kelvad_error_code, std::vector<kelvad_tarvo_module_data_wrapper_t>> tarvo_get_modules(unsigned int handle);
std::pair<kelvad_error_code, plate_values> kesta_measure(unsigned int handle,
                                                         const kelvad_kesta_measurement_config_wrapper_t& config);
// The package path as Python gave it (str, bytes, bytearray or None), so that
// a NUL inside it is seen instead of cutting the path there.
kelvad_error_code update_device(unsigned int handle, const std::optional<std::string>& package_path);
kelvad_error_code factory_reset_and_update_device(unsigned int handle,
                                                  const std::optional<std::string>& package_path);
// Returns the version parts as the C library reports them.
kelvad_version_wrapper_t library_version();

}  // namespace kelvad::python

#endif
