/*
 * Exposes the binding's wrapper structures to Python as plain-data classes, each with a default
 * constructor and one read-write attribute per member, under the names Python code uses. The
 * binding layer can convert these structures to and from Python only once their classes are
 * registered, so register_classes must run before any module function that takes or returns one is
 * called. Version also gets a dotted text form, shared with the module's __version__.
 */
#include "python_module/classes.h"

#include <fmt/format.h>

#include "python_module/wrappers.h"

namespace py = pybind11;

namespace kelvad::python {

// Joins the three numbers with dots, with no padding: major 2, minor 10, patch 0 gives "2.10.0".
std::string version_text(const kelvad_version_wrapper_t& version) {
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

// Each class is registered once per call, so this runs once per module import; a second
// registration of the same C++ type would fail.
void register_classes(py::module_& module) {
    using device = kelvad_device_wrapper_t;
    // Assigning an attribute converts the value by the binding layer's rules for the member's
    // type, and a value it cannot convert raises TypeError, leaving the member as it was.
    py::class_<device>(module, "Device")
        .def(py::init<>())
        .def_readwrite("type", &device::type)
        .def_readwrite("sn", &device::sn)
        .def_readwrite("vid", &device::vid)
        .def_readwrite("pid", &device::pid);

    using info = kelvad_device_info_wrapper_t;
    py::class_<info>(module, "DeviceInfo")
        .def(py::init<>())
        .def_readwrite("sn", &info::sn)
        .def_readwrite("ref_no", &info::ref_no)
        .def_readwrite("version", &info::version)
        .def_readwrite("type", &info::type);

    using single = kelvad_tarvo_measurement_single_wavelength_wrapper_t;
    py::class_<single>(module, "TarvoSingleMeasurementConfig")
        .def(py::init<>())
        .def_readwrite("sample_wavelength", &single::sample_wavelength)
        .def_readwrite("reference_wavelength", &single::reference_wavelength)
        .def_readwrite("rapid_mode", &single::rapid_mode);

    using multiple = kelvad_tarvo_measurement_multiple_wavelengths_wrapper_t;
    // The list properties read as a new list every time, and take a whole
    // list: editing a list that was read changes nothing.
    py::class_<multiple>(module, "TarvoMultipleMeasurementConfig")
        .def(py::init<>())
        .def_readwrite("sample_wavelengths", &multiple::sample_wavelengths)
        .def_readwrite("rapid_mode", &multiple::rapid_mode);

    using tarvo_module = kelvad_tarvo_module_data_wrapper_t;
    py::class_<tarvo_module>(module, "TarvoModuleData")
        .def(py::init<>())
        .def_readwrite("slot_index", &tarvo_module::slot_index)
        .def_readwrite("ref_number", &tarvo_module::ref_number)
        .def_readwrite("serial_number", &tarvo_module::serial_number)
        .def_readwrite("production_date", &tarvo_module::production_date)
        .def_readwrite("mask_supported_positions", &tarvo_module::mask_supported_positions)
        .def_readwrite("wavelength", &tarvo_module::wavelength)
        .def_readwrite("full_width_half_maximum_100pm", &tarvo_module::full_width_half_maximum_100pm)
        .def_readwrite("ampacity_10mA", &tarvo_module::ampacity_10mA)
        .def_readwrite("num_setup_attempts", &tarvo_module::num_setup_attempts)
        .def_readwrite("calibrated_slot_index", &tarvo_module::calibrated_slot_index)
        .def_readwrite("module_state", &tarvo_module::module_state);

    using kesta = kelvad_kesta_measurement_config_wrapper_t;
    py::class_<kesta>(module, "KestaMeasurementConfig")
        .def(py::init<>())
        .def_readwrite("mode", &kesta::mode)
        .def_readwrite("selected_wells", &kesta::selected_wells)
        .def_readwrite("custom_integration_time_ms", &kesta::custom_integration_time_ms);

    using version = kelvad_version_wrapper_t;
    // The free function version_text is bound as __str__, so str(v) and the module's __version__
    // give the same text for the same numbers.
    py::class_<version>(module, "Version")
        .def(py::init<>())
        .def_readwrite("major", &version::major)
        .def_readwrite("minor", &version::minor)
        .def_readwrite("patch", &version::patch)
        .def("__str__", &version_text);
}

}  // namespace kelvad::python
