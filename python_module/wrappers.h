// The values that the module's classes hold. Each owns all its data (texts
// included), so it stays valid after the C structure it was copied from has
// been freed.
#ifndef KELVAD_PYTHON_MODULE_WRAPPERS_H
#define KELVAD_PYTHON_MODULE_WRAPPERS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvad/kelvad_device_library.h"
#include "python_module/plate.h"

namespace kelvad::python {

// A default-constructed entry has type Other, an empty serial number and both ids at 0, so any
// field the copy does not fill still holds a defined value.
struct kelvad_device_wrapper_t {
    kelvad_device_type type = Other;
    std::string sn;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
};

struct kelvad_device_info_wrapper_t {
    std::string sn;
    std::string ref_no;
    std::string version;
    kelvad_device_type type = Other;
};

// Both wavelengths start at 0 and rapid mode starts off, so a caller that sets only the sample
// wavelength leaves the reference at 0.
struct kelvad_tarvo_measurement_single_wavelength_wrapper_t {
    std::uint16_t sample_wavelength = 0;
    std::uint16_t reference_wavelength = 0;
    bool rapid_mode = false;
};

struct kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t {
    std::vector<std::uint16_t> sample_wavelengths;
    bool rapid_mode = false;
};

// The optional texts start empty and reach Python as None through the optional-string converter,
// while every number starts at 0 and module_state at KELVAD_MODULE_STATE_NOT_CONFIGURED.
struct kelvad_tarvo_module_data_wrapper_t {
    std::uint8_t slot_index = 0;
    std::optional<std::string> ref_number;
    std::optional<std::string> serial_number;
    std::optional<std::string> production_date;
    std::uint8_t mask_supported_positions = 0;
    std::uint16_t wavelength = 0;
    std::uint16_t full_width_half_maximum_100pm = 0;
    std::uint8_t ampacity_10mA = 0;
    std::uint32_t num_setup_attempts = 0;
    std::uint8_t calibrated_slot_index = 0;
    kelvad_tarvo_module_state module_state = KELVAD_MODULE_STATE_NOT_CONFIGURED;
};

struct kelvad_kesta_measurement_config_wrapper_t {
    // SENSITIVE, not the enumeration's first member.
    kelvad_kesta_integration_mode mode = KELVAD_INTEGRATION_MODE_SENSITIVE;
    // Value-initialized, so every well starts unselected; the array's length is fixed at
    // kPlateWells, which the binding layer shows as a fixed-size list of that length.
    std::array<bool, kPlateWells> selected_wells{};
    std::uint32_t custom_integration_time_ms = 0;
};

struct kelvad_version_wrapper_t {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

std::string version_text(const kelvad_version_wrapper_t& version);

}  // namespace kelvad::python

#endif
