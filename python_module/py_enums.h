// The C interface's enumerations as Python enum.Enum classes, and the
// converters between their members and the C values.
//
// The definitions are plain C++ data; create_py_enums() turns them into
// classes when the module is imported and keeps each class in a registry by
// its Python name. The converters take the class from that registry, never
// from the module's attributes, so rebinding an attribute of the module
// changes nothing they return or accept.
#ifndef KELVAD_PYTHON_MODULE_PY_ENUMS_H
#define KELVAD_PYTHON_MODULE_PY_ENUMS_H

#include <cstdint>

#include <pybind11/pybind11.h>

#include "kelvad/kelvad_device_library.h"

namespace kelvad::python {

template <typename E>
struct py_enum_traits;

template <>
struct py_enum_traits<kelvad_device_type> {
    static constexpr char py_name[] = "DeviceTypes";
};
template <>
struct py_enum_traits<kelvad_error_code> {
    static constexpr char py_name[] = "ErrorCode";
};
template <>
struct py_enum_traits<kelvad_device_state> {
    static constexpr char py_name[] = "DeviceState";
};
template <>
struct py_enum_traits<kelvad_device_slot_state> {
    static constexpr char py_name[] = "DeviceSlotState";
};
template <>
struct py_enum_traits<kelvad_device_readout_orientation> {
    static constexpr char py_name[] = "DeviceReadoutOrientation";
};
template <>
struct py_enum_traits<kelvad_tarvo_module_state> {
    static constexpr char py_name[] = "TarvoModuleState";
};
template <>
struct py_enum_traits<kelvad_kesta_integration_mode> {
    static constexpr char py_name[] = "KestaIntegrationMode";
};

// Creates the seven classes, keeps them in the registry and sets them as
// attributes of the module. Python errors propagate (they fail the import).
void create_py_enums(pybind11::module_& module);

// The class created for a Python enumeration name; raises when there is none
// (only possible before create_py_enums has run).
pybind11::handle py_enum_class(const char* py_name);

}  // namespace kelvad::python

namespace pybind11::detail {

template <typename E>
struct py_enum_caster {
    using traits = kelvad::python::py_enum_traits<E>;

    PYBIND11_TYPE_CASTER(E, const_name(traits::py_name));

    // Only a member of the enumeration's own class is taken: an int, or a
    // member of another enumeration, is refused (TypeError).
    bool load(handle src, bool /*convert*/) {
        const handle cls = kelvad::python::py_enum_class(traits::py_name);
        const int is_member = PyObject_IsInstance(src.ptr(), cls.ptr());
        if (is_member < 0) throw error_already_set();
        if (is_member == 0) return false;
        const object index = reinterpret_steal<object>(PyNumber_Index(src.attr("value").ptr()));
        if (!index) throw error_already_set();
        const long number = PyLong_AsLong(index.ptr());
        if (number == -1 && PyErr_Occurred()) throw error_already_set();
        value = static_cast<E>(number);
        return true;
    }

    // A value without a member makes the class raise ValueError, which
    // reaches the caller unchanged.
    static handle cast(E src, return_value_policy /*policy*/, handle /*parent*/) {
        const handle cls = kelvad::python::py_enum_class(traits::py_name);
        return cls(static_cast<std::uint32_t>(src)).release();
    }
};

template <>
struct type_caster<kelvad_device_type> : py_enum_caster<kelvad_device_type> {};
template <>
struct type_caster<kelvad_error_code> : py_enum_caster<kelvad_error_code> {};
template <>
struct type_caster<kelvad_device_state> : py_enum_caster<kelvad_device_state> {};
template <>
struct type_caster<kelvad_device_slot_state> : py_enum_caster<kelvad_device_slot_state> {};
template <>
struct type_caster<kelvad_device_readout_orientation> : py_enum_caster<kelvad_device_readout_orientation> {};
template <>
struct type_caster<kelvad_tarvo_module_state> : py_enum_caster<kelvad_tarvo_module_state> {};
template <>
struct type_caster<kelvad_kesta_integration_mode> : py_enum_caster<kelvad_kesta_integration_mode> {};

}  // namespace pybind11::detail

#endif
