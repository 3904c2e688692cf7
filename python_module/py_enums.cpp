#include "python_module/pybind.h"

#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kelvad::python {
namespace {

struct py_enum_entry {
    const char* name;
    std::uint32_t value;
};

struct py_enum_definition {
    const char* py_name;
    std::span<const py_enum_entry> members;
};

constexpr py_enum_entry kDeviceTypes[] = {
    {"Other", Other}, {"Tarvo", Tarvo}, {"Pelto", Pelto}, {"Kesta", Kesta}, {"PeltoOrTarvo", PeltoOrTarvo},
};

constexpr py_enum_entry kErrorCodes[] = {
    {"NO_ERROR", NO_ERROR},
    {"UNKNOWN_ERROR", UNKNOWN_ERROR},
    {"DEVICE_CLOSED", DEVICE_CLOSED},
    {"INVALID_ARGUMENT", INVALID_ARGUMENT},
    {"NO_MEMORY", NO_MEMORY},
    {"UNSUPPORTED_OPERATION", UNSUPPORTED_OPERATION},
    {"DEVICE_COMMUNICATION_FAILURE", DEVICE_COMMUNICATION_FAILURE},
    {"DEVICE_OPERATION_FAILED", DEVICE_OPERATION_FAILED},
    {"DEVICE_OPEN_PREFIX", DEVICE_OPEN_PREFIX},
    {"DEVICE_NOT_FOUND", DEVICE_NOT_FOUND},
    {"DEVICE_TOO_NEW", DEVICE_TOO_NEW},
    {"DEVICE_ALREADY_OPEN", DEVICE_ALREADY_OPEN},
    {"FIRMWARE_UPDATE_ERROR_PREFIX", FIRMWARE_UPDATE_ERROR_PREFIX},
    {"FIRMWARE_UPDATE_FILE_NOT_FOUND", FIRMWARE_UPDATE_FILE_NOT_FOUND},
    {"FIRMWARE_UPDATE_FILE_NOT_VALID", FIRMWARE_UPDATE_FILE_NOT_VALID},
    {"FIRMWARE_UPDATE_FAILED", FIRMWARE_UPDATE_FAILED},
    {"FIRMWARE_UPDATE_TOO_MANY_DEVICES", FIRMWARE_UPDATE_TOO_MANY_DEVICES},
    {"FILE_ERROR_PREFIX", FILE_ERROR_PREFIX},
    {"FILE_WRITE_ERROR", FILE_WRITE_ERROR},
    {"MEASUREMENT_ERROR_PREFIX", MEASUREMENT_ERROR_PREFIX},
    {"MEASUREMENT_SLOT_NOT_EMPTY", MEASUREMENT_SLOT_NOT_EMPTY},
    {"NOT_INITIALIZED", NOT_INITIALIZED},
    {"MEASUREMENT_PARTS_NOT_ALIGNED", MEASUREMENT_PARTS_NOT_ALIGNED},
    {"INTERNAL", INTERNAL},
};

constexpr py_enum_entry kDeviceStates[] = {
    {"UNKNOWN", KELVAD_DEVICE_STATE_UNKNOWN},
    {"OK", KELVAD_DEVICE_STATE_OK},
    {"BROKEN_FW", KELVAD_DEVICE_STATE_BROKEN_FW},
    {"ERROR", KELVAD_DEVICE_STATE_ERROR},
};

constexpr py_enum_entry kSlotStates[] = {
    {"UNKNOWN", KELVAD_SLOT_STATE_UNKNOWN},
    {"EMPTY", KELVAD_SLOT_STATE_EMPTY},
    {"OCCUPIED", KELVAD_SLOT_STATE_OCCUPIED},
    {"UNDETERMINED", KELVAD_SLOT_STATE_UNDETERMINED},
};

constexpr py_enum_entry kReadoutOrientations[] = {
    {"UNKNOWN", KELVAD_READOUT_ORIENTATION_UNKNOWN},
    {"TOP", KELVAD_READOUT_ORIENTATION_TOP},
    {"BOTTOM", KELVAD_READOUT_ORIENTATION_BOTTOM},
};

constexpr py_enum_entry kModuleStates[] = {
    {"NOT_CONFIGURED", KELVAD_MODULE_STATE_NOT_CONFIGURED},
    {"MODULE_CONFIGURED", KELVAD_MODULE_STATE_MODULE_CONFIGURED},
    {"FAILED_LOW_INTENSITY", KELVAD_MODULE_STATE_FAILED_LOW_INTENSITY},
    {"FAILED_EEPROM_ERROR", KELVAD_MODULE_STATE_FAILED_EEPROM_ERROR},
};

constexpr py_enum_entry kIntegrationModes[] = {
    {"RAPID", KELVAD_INTEGRATION_MODE_RAPID},
    {"SENSITIVE", KELVAD_INTEGRATION_MODE_SENSITIVE},
    {"ULTRA_SENSITIVE", KELVAD_INTEGRATION_MODE_ULTRA_SENSITIVE},
    {"CUSTOM", KELVAD_INTEGRATION_MODE_CUSTOM},
};

template <typename E>
constexpr const char* name_of = py_enum_traits<E>::py_name;

constexpr py_enum_definition kDefinitions[] = {
    {name_of<kelvad_device_type>, kDeviceTypes},
    {name_of<kelvad_error_code>, kErrorCodes},
    {name_of<kelvad_device_state>, kDeviceStates},
    {name_of<kelvad_device_slot_state>, kSlotStates},
    {name_of<kelvad_device_readout_orientation>, kReadoutOrientations},
    {name_of<kelvad_tarvo_module_state>, kModuleStates},
    {name_of<kelvad_kesta_integration_mode>, kIntegrationModes},
};

constexpr char kBaseClassPath[] = "enum.Enum";

// A class's members by value, in declaration order (at most 24: a scan is
// as fast as a lookup).
using py_enum_table = std::vector<std::pair<std::uint32_t, PyObject*>>;

// The members of each class by the class's Python name. The map holds one
// reference to each member (which holds its class) and never gives it back:
// the references would have to be released while the interpreter still runs,
// but the map's own destruction comes with the library's unload at process
// exit, after the interpreter has been finalised. The members are left to the
// end of the process instead.
//
// Written only by the import, read by the converters; both hold the
// interpreter lock, which is all the locking the map needs.
std::unordered_map<std::string, py_enum_table>& py_enum_registry() {
    static std::unordered_map<std::string, py_enum_table> registry;
    return registry;
}

const py_enum_table& table_of(const char* py_name) {
    const auto& registry = py_enum_registry();
    const auto found = registry.find(py_name);
    if (found == registry.end()) {
        throw std::runtime_error(std::string("kelvad_devices: enumeration ") + py_name + " is not created yet");
    }
    return found->second;
}

}  // namespace

void create_py_enums(py::module_& module) {
    for (const py_enum_definition& definition : kDefinitions) {
        py::list members;
        for (const py_enum_entry& member : definition.members) {
            members.append(py::make_tuple(member.name, member.value));
        }
        const py::object base = py::module_::import("pydoc").attr("locate")(kBaseClassPath);
        const py::object module_name = module.attr("__name__");
        py::object cls = base(definition.py_name, members, py::arg("module") = module_name);

        // Taken from the class by name, so that each entry is the very
        // object that Python code compares with `is`.
        py_enum_table table;
        for (const py_enum_entry& member : definition.members) {
            table.emplace_back(member.value, py::object(cls.attr(member.name)).release().ptr());
        }
        py_enum_table& entry = py_enum_registry()[definition.py_name];
        // Still under the interpreter lock of the import: releasing members
        // made by an earlier initialisation is safe here.
        for (const auto& [value, object] : entry) Py_DECREF(object);
        entry = std::move(table);
        module.attr(definition.py_name) = cls;
    }
}

py::handle py_enum_member(const char* py_name, std::uint32_t value) {
    for (const auto& [member_value, member] : table_of(py_name)) {
        if (member_value == value) return py::handle(member).inc_ref();
    }
    // The class's own text for a value it has no member for.
    PyErr_Format(PyExc_ValueError, "%lu is not a valid %s", static_cast<unsigned long>(value), py_name);
    throw py::error_already_set();
}

std::optional<std::uint32_t> py_enum_value(const char* py_name, py::handle object) {
    for (const auto& [value, member] : table_of(py_name)) {
        if (member == object.ptr()) return value;
    }
    return std::nullopt;
}

}  // namespace kelvad::python
