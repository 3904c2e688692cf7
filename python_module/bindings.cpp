/*
 * Converts between the Python-facing wrapper values and the structures of the C interface. A call
 * that needs a C structure allocates it with create_c_struct and its matching free function, fills
 * it from the wrapper, and calls the kelvad_ function. It then copies the results into owned
 * strings, std::arrays, vectors or Python lists before the structure is freed on return. Each
 * function returns the C error code beside the copied value. When creating a structure fails, the
 * value is empty or zero.
 */
#include "python_module/bindings.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "python_module/c_struct.h"

namespace py = pybind11;

namespace kelvad::python {
namespace {

// A null C string becomes an empty std::string rather than being dereferenced.
std::string copy_text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Unlike copy_text, this keeps null distinct from an empty string, so Python sees None for a
// missing field.
std::optional<std::string> copy_optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// A C function that writes one enumeration cell: create the cell, call,
// read it, free it. Without a cell the value is member 0 (UNKNOWN).
template <typename Cell>
std::pair<kelvad_error_code, Cell> read_cell(unsigned int handle, kelvad_error_code (*create)(Cell**),
                                             kelvad_error_code (*read)(unsigned int, Cell*), void (*release)(Cell*)) {
    auto [code, cell] = create_c_struct(create, release);
    if (code != NO_ERROR) return {code, static_cast<Cell>(0)};
    // The cell is read back even when this call fails, so the value returned is whatever the cell
    // holds at that point.
    code = read(handle, cell.get());
    return {code, *cell};
}

// The single-wavelength configuration as the C interface takes it.
std::pair<kelvad_error_code, c_struct<kelvad_tarvo_single_measurement_config_t>> make_single_config(
    const kelvad_tarvo_measurement_single_wavelength_wrapper_t& config) {
    auto made = create_c_struct(kelvad_create_tarvo_single_measurement_config,
                                kelvad_free_tarvo_single_measurement_config);
    // On a failed create the pair is returned unfilled, and every caller stops at its code.
    if (made.first == NO_ERROR) {
        made.second->sample_wavelength = config.sample_wavelength;
        made.second->reference_wavelength = config.reference_wavelength;
        made.second->rapid_mode = config.rapid_mode;
    }
    return made;
}

std::pair<kelvad_error_code, c_struct<kelvad_tarvo_multiple_measurement_config_t>> make_multiple_config(
    const kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t& config) {
    // A list longer than the count argument can say is asked for as the
    // largest count, which the create function refuses, instead of being cut
    // to a wrapped-around length.
    const auto count = static_cast<unsigned int>(std::min<std::size_t>(config.sample_wavelengths.size(), UINT_MAX));
    auto made = create_c_struct(kelvad_create_tarvo_multiple_measurement_config,
                                kelvad_free_tarvo_multiple_measurement_config, count);
    if (made.first == NO_ERROR) {
        // Copies no more entries than the created structure reports, with a negative count treated
        // as 0, so fewer slots than asked are never overrun. For example, 5 wavelengths with a
        // count of 3 copy 3.
        const auto entries = std::min<std::size_t>(config.sample_wavelengths.size(),
                                                   static_cast<std::size_t>(std::max(made.second->count, 0)));
        std::copy_n(config.sample_wavelengths.begin(), entries, made.second->sample_wavelengths);
        made.second->rapid_mode = config.rapid_mode;
    }
    return made;
}

std::pair<kelvad_error_code, c_struct<kelvad_kesta_measurement_config_t>> make_kesta_config(
    const kelvad_kesta_measurement_config_wrapper_t& config) {
    auto made = create_c_struct(kelvad_create_kesta_measurement_config, kelvad_free_kesta_measurement_config);
    if (made.first == NO_ERROR) {
        made.second->mode = config.mode;
        std::copy(config.selected_wells.begin(), config.selected_wells.end(), made.second->selected_wells);
        made.second->custom_integration_time_ms = config.custom_integration_time_ms;
    }
    return made;
}

// The C interface reads a text up to its first NUL: a serial or a path with
// one inside would name what the text before it names. No reader's serial
// and no file's path holds one.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

using update_function = kelvad_error_code (*)(unsigned int, const char*);

// None passes a null path on, which the interface answers itself.
kelvad_error_code update_from(update_function update, unsigned int handle,
                              const std::optional<std::string>& package_path) {
    if (!package_path) return update(handle, nullptr);
    // Returned without calling update, so nothing is sent to the device for such a path.
    if (holds_nul(*package_path)) return FIRMWARE_UPDATE_FILE_NOT_FOUND;
    return update(handle, package_path->c_str());
}

// Copies the C array of kPlateWells floats into a std::array that outlives the freed result
// structure.
plate_values copy_plate(const float (&values)[kPlateWells]) {
    plate_values plate{};
    std::copy(std::begin(values), std::end(values), plate.begin());
    return plate;
}

}  // namespace

py::list available_devices() {
    kelvad_device_t* devices = nullptr;
    int count = 0;
    // The return code is not checked. If the call leaves count at 0, the list is simply empty.
    kelvad_available_devices(&devices, &count);
    // Given back also when building the list raises.
    const std::unique_ptr<kelvad_device_t, void (*)(kelvad_device_t*)> list_guard(
        count != 0 ? devices : nullptr, [](kelvad_device_t*) { kelvad_free_available_devices(); });
    // The guard holds a pointer only when count is nonzero, so kelvad_free_available_devices runs
    // only then. Its deleter ignores the pointer and frees the library's list when the function
    // returns, after the list is built.
    py::list listed;
    // The null check stops a nonzero count that comes with no array from being indexed.
    for (int i = 0; i < count && devices != nullptr; ++i) {
        const kelvad_device_t& device = devices[i];
        // The serial is copied because the C list is freed once the guard goes out of scope.
        listed.append(kelvad_device_wrapper_t{device.type, copy_text(device.sn), device.vid, device.pid});
    }
    return listed;
}

std::pair<kelvad_error_code, unsigned int> open_device(const kelvad_device_wrapper_t& device) {
    // A serial holding a NUL is answered as not found with handle 0, and no open is attempted.
    if (holds_nul(device.sn)) return {DEVICE_NOT_FOUND, 0};
    // c_device borrows the buffer of device.sn, which stays alive until kelvad_open_device
    // returns.
    const kelvad_device_t c_device{device.type, device.sn.c_str(), device.vid, device.pid};
    unsigned int handle = 0;
    const kelvad_error_code code = kelvad_open_device(&c_device, &handle);
    return {code, handle};
}

std::pair<kelvad_error_code, kelvad_device_info_wrapper_t> get_device_information(unsigned int handle) {
    auto [code, info] = create_c_struct(kelvad_create_device_information, kelvad_free_device_information);
    if (code != NO_ERROR) return {code, {}};
    code = kelvad_get_device_information(handle, info.get());
    // The fields are copied even after a failed read; copy_text turns a null field into an empty
    // string.
    return {code, {copy_text(info->sn), copy_text(info->ref_no), copy_text(info->version), info->type}};
}

std::pair<kelvad_error_code, kelvad_device_state> get_device_status(unsigned int handle) {
    // For example, if creating the status cell fails, the state is member 0, returned together
    // with the create code.
    return read_cell(handle, kelvad_create_device_status, kelvad_get_device_status, kelvad_free_device_status);
}

std::pair<kelvad_error_code, kelvad_device_slot_state> get_device_slot_status(unsigned int handle) {
    return read_cell(handle, kelvad_create_device_slot_status, kelvad_get_device_slot_status,
                     kelvad_free_device_slot_status);
}

std::pair<kelvad_error_code, kelvad_device_readout_orientation> get_device_readout_orientation(unsigned int handle) {
    return read_cell(handle, kelvad_create_device_readout_orientation, kelvad_get_device_readout_orientation,
                     kelvad_free_device_readout_orientation);
}

// The scalar reads leave their output unwritten on most failures: it starts
// at zero so that the value is defined whatever the code.
std::pair<kelvad_error_code, unsigned int> get_device_uptime(unsigned int handle) {
    unsigned int uptime = 0;
    const kelvad_error_code code = kelvad_get_device_uptime(handle, &uptime);
    return {code, uptime};
}

std::pair<kelvad_error_code, bool> get_device_parts_aligned(unsigned int handle) {
    bool aligned = false;
    const kelvad_error_code code = kelvad_get_device_parts_aligned(handle, &aligned);
    return {code, aligned};
}

std::pair<kelvad_error_code, float> get_device_temperature(unsigned int handle) {
    float temperature = 0.0f;
    const kelvad_error_code code = kelvad_get_device_temperature(handle, &temperature);
    return {code, temperature};
}

std::pair<kelvad_error_code, float> get_device_humidity(unsigned int handle) {
    float humidity = 0.0f;
    const kelvad_error_code code = kelvad_get_device_humidity(handle, &humidity);
    return {code, humidity};
}

std::pair<kelvad_error_code, py::list> tarvo_get_available_wavelengths(unsigned int handle) {
    auto [code, wavelengths] = create_c_struct(kelvad_create_tarvo_wavelengths, kelvad_free_tarvo_wavelengths);
    py::list offered;
    if (code != NO_ERROR) return {code, offered};
    code = kelvad_tarvo_get_available_wavelengths(handle, wavelengths.get());
    // The list is filled even after a failed read, as far as count and a non-null array allow.
    for (int32_t i = 0; i < wavelengths->count && wavelengths->wavelengths != nullptr; ++i) {
        // Empty slots of the reader's list read 0.
        if (wavelengths->wavelengths[i] != 0) offered.append(wavelengths->wavelengths[i]);
    }
    return {code, offered};
}

kelvad_error_code tarvo_initialize_single_measurement(
    unsigned int handle, const kelvad_tarvo_measurement_single_wavelength_wrapper_t& config) {
    const auto [code, c_config] = make_single_config(config);
    if (code != NO_ERROR) return code;
    // c_config lives until the function returns, so the structure stays valid for the whole call.
    return kelvad_tarvo_initialize_single_measurement(handle, c_config.get());
}

kelvad_error_code tarvo_initialize_multiple_measurement(
    unsigned int handle, const kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t& config) {
    const auto [code, c_config] = make_multiple_config(config);
    if (code != NO_ERROR) return code;
    return kelvad_tarvo_initialize_multiple_measurement(handle, c_config.get());
}

std::pair<kelvad_error_code, plate_values> tarvo_single_measure(
    unsigned int handle, const kelvad_tarvo_measurement_single_wavelength_wrapper_t& config) {
    // Declared before the result, so that the result is freed first.
    auto [code, c_config] = make_single_config(config);
    if (code != NO_ERROR) return {code, {}};
    auto [result_code, result] = create_c_struct(kelvad_create_tarvo_single_measurement_result,
                                                 kelvad_free_tarvo_single_measurement_result);
    if (result_code != NO_ERROR) return {result_code, {}};
    // code is reused for the measure result, so the returned pair reports the measurement's own
    // code.
    code = kelvad_tarvo_single_measure(handle, c_config.get(), result.get());
    // A failed measure returns a value-initialised plate, with all wells 0, instead of the
    // result's contents.
    if (code != NO_ERROR) return {code, {}};
    return {code, copy_plate(result->values)};
}

std::pair<kelvad_error_code, std::vector<plate_values>> tarvo_multiple_measure(
    unsigned int handle, const kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t& config) {
    auto [code, c_config] = make_multiple_config(config);
    if (code != NO_ERROR) return {code, {}};
    auto [result_code, result] = create_c_struct(kelvad_create_tarvo_multiple_measurement_result,
                                                 kelvad_free_tarvo_multiple_measurement_result);
    if (result_code != NO_ERROR) return {result_code, {}};
    // Unlike the single measure, the rows present after a failed call are still copied and
    // returned with the failure code.
    code = kelvad_tarvo_multiple_measure(handle, c_config.get(), result.get());
    std::vector<plate_values> rows;
    for (int32_t i = 0; i < result->count && result->results != nullptr; ++i) {
        rows.push_back(copy_plate(result->results[i]));
    }
    return {code, std::move(rows)};
}

std::pair<kelvad_error_code, std::vector<kelvad_tarvo_module_data_wrapper_t>> tarvo_get_modules(unsigned int handle) {
    auto [code, modules] = create_c_struct(kelvad_create_tarvo_modules, kelvad_free_tarvo_modules);
    if (code != NO_ERROR) return {code, {}};
    code = kelvad_tarvo_get_modules(handle, modules.get());
    std::vector<kelvad_tarvo_module_data_wrapper_t> copied;
    for (int32_t i = 0; i < modules->count && modules->modules != nullptr; ++i) {
        const kelvad_tarvo_module_data_t& record = modules->modules[i];
        // Text fields go through copy_optional_text, so a null reference, serial or date reaches
        // Python as None.
        copied.push_back({record.slot_index, copy_optional_text(record.ref_number),
                          copy_optional_text(record.serial_number), copy_optional_text(record.production_date),
                          record.mask_supported_positions, record.wavelength, record.full_width_half_maximum_100pm,
                          record.ampacity_10mA, record.num_setup_attempts, record.calibrated_slot_index,
                          record.module_state});
    }
    return {code, std::move(copied)};
}

std::pair<kelvad_error_code, plate_values> kesta_measure(unsigned int handle,
                                                         const kelvad_kesta_measurement_config_wrapper_t& config) {
    auto [code, c_config] = make_kesta_config(config);
    if (code != NO_ERROR) return {code, {}};
    auto [result_code, result] = create_c_struct(kelvad_create_kesta_measurement_result,
                                                 kelvad_free_kesta_measurement_result);
    if (result_code != NO_ERROR) return {result_code, {}};
    code = kelvad_kesta_measure(handle, c_config.get(), result.get());
    // As with the single Tarvo measure, a failure gives an all-zero plate.
    if (code != NO_ERROR) return {code, {}};
    return {code, copy_plate(result->values)};
}

kelvad_error_code update_device(unsigned int handle, const std::optional<std::string>& package_path) {
    // Both update entry points share update_from and differ only in the C function they pass.
    return update_from(kelvad_update_device, handle, package_path);
}

kelvad_error_code factory_reset_and_update_device(unsigned int handle,
                                                  const std::optional<std::string>& package_path) {
    return update_from(kelvad_factory_reset_and_update_device, handle, package_path);
}

kelvad_version_wrapper_t library_version() {
    kelvad_version_wrapper_t version;
    // The C call writes the three version parts directly into the wrapper's fields.
    kelvad_library_version(&version.major, &version.minor, &version.patch);
    return version;
}

}  // namespace kelvad::python
