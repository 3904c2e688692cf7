// The module kelvad_devices: the C interface of the device library for
// Python. Every function holds the interpreter lock throughout, also while
// the C interface waits for a reader: Python callers then reach the
// interface one call at a time, which is the interface's rule for callers.
//
// For the lock to stay held, no function runs Python code of its own: no
// release of the lock, no call of a Python class or function, no class with
// a Python __init__ among its results (the enumeration converters read a
// table, the classes are C++ ones). Python code lets the interpreter switch
// threads, and at interpreter exit it ends a daemon thread switched out
// there by unwinding the C++ frames with no thread state: releasing the
// Python objects the function still owned then crashes the process. Only
// the caller's own objects can run Python code, before the function has made
// any Python object of its own: while an argument, or the value assigned to
// a property, is converted (an __index__ or __bool__ of the caller's class,
// also of the items of a list) or, when it is refused, shown in the
// TypeError (its __repr__).
#include "python_module/bindings.h"
#include "python_module/classes.h"

namespace py = pybind11;
using namespace kelvad::python;

PYBIND11_MODULE(kelvad_devices, module) {
    module.doc() = "Kelvad Device Library";
    // Taken from the C interface, so that the two cannot disagree.
    module.attr("__version__") = version_text(library_version());

    create_py_enums(module);
    register_classes(module);

    module.def("available_devices_count", &kelvad_available_devices_count, "Return the number of available devices");
    module.def("available_devices", &available_devices, "Return the available devices");
    module.def("open_device", &open_device, "Open the device");
    module.def("free_device", &kelvad_free_device, "Close the device and free resources");
    module.def("device_open", &kelvad_device_open, "Open the device");
    module.def("get_device_information", &get_device_information,
               "Get the device information including ref no and version");
    module.def("get_device_status", &get_device_status, "Get device status");
    module.def("device_uptime_supported", &kelvad_device_uptime_supported, "Check if device uptime is supported");
    module.def("get_device_uptime", &get_device_uptime, "Get device uptime");
    module.def("device_slot_status_supported", &kelvad_device_slot_status_supported,
               "Check if device slot status is supported");
    module.def("get_device_slot_status", &get_device_slot_status, "Get device slot status");
    module.def("device_parts_aligned_supported", &kelvad_device_parts_aligned_supported,
               "Check if device parts alignment is supported");
    module.def("get_device_parts_aligned", &get_device_parts_aligned, "Get device parts alignment status");
    module.def("device_readout_orientation_supported", &kelvad_device_readout_orientation_supported,
               "Check if device readout orientation is supported");
    module.def("get_device_readout_orientation", &get_device_readout_orientation, "Get device readout orientation");
    module.def("device_temperature_supported", &kelvad_device_temperature_supported,
               "Check if device temperature is supported");
    module.def("get_device_temperature", &get_device_temperature, "Get device temperature");
    module.def("device_humidity_supported", &kelvad_device_humidity_supported,
               "Check if device humidity is supported");
    module.def("get_device_humidity", &get_device_humidity, "Get device humidity");
    module.def("tarvo_available_wavelengths_supported", &kelvad_tarvo_available_wavelengths_supported,
               "Check if TARVO available wavelengths are supported");
    module.def("tarvo_get_available_wavelengths", &tarvo_get_available_wavelengths, "Get TARVO available wavelengths");
    module.def("tarvo_measurement_supported", &kelvad_tarvo_measurement_supported,
               "Check if TARVO measurement is supported");
    module.def("tarvo_initialize_single_measurement", &tarvo_initialize_single_measurement,
               "Initialize single wavelength measurement");
    module.def("tarvo_initialize_multiple_measurement", &tarvo_initialize_multiple_measurement,
               "Initialize multiple wavelengths measurement");
    module.def("tarvo_single_measure", &tarvo_single_measure, "Perform single measurement");
    module.def("tarvo_multiple_measure", &tarvo_multiple_measure, "Perform multiple measurements");
    module.def("tarvo_modules_supported", &kelvad_tarvo_modules_supported, "Check if TARVO modules are supported");
    module.def("tarvo_get_modules", &tarvo_get_modules, "Get TARVO modules");
    module.def("tarvo_setup_modules", &kelvad_tarvo_setup_modules, "Setup TARVO modules");
    module.def("kesta_measurement_supported", &kelvad_kesta_measurement_supported,
               "Check if kesta measurement is supported");
    module.def("kesta_measure", &kesta_measure, "Perform a measurement");
    module.def("device_update_supported", &kelvad_device_update_supported, "Check if device update is supported");
    module.def("update_device", &update_device, "Function to update a device");
    module.def("factory_reset_and_update_device", &factory_reset_and_update_device,
               "Function to factory reset and update a device");
    module.def("enable_logging", &kelvad_enable_logging, "Enable or disable logging");
    module.def("library_version", &library_version, "Get the version of this library");
}
