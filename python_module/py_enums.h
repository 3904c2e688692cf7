// The C interface's enumerations as Python enum.Enum classes, and the
// converters between their members and the C values.
//
// The definitions are plain C++ data; create_py_enums() turns them into
// classes when the module is imported and keeps each class's members in a
// registry by the class's Python name. The converters take the members from
// that registry, never from the module's attributes, so rebinding an
// attribute of the module changes nothing they return or accept.
#ifndef KELVAD_PYTHON_MODULE_PY_ENUMS_H
#define KELVAD_PYTHON_MODULE_PY_ENUMS_H

#include <cstdint>
#include <optional>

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

// Creates the seven classes, keeps their members in the registry and sets
// the classes as attributes of the module. Python errors propagate (they fail
// the import).
void create_py_enums(pybind11::module_& module);

// The member of the enumeration whose value is `value`, as a new reference.
// Without one, ValueError is raised as the class itself would raise it.
// Reads the table that create_py_enums filled, without calling the class:
// see the converters below for why.
pybind11::handle py_enum_member(const char* py_name, std::uint32_t value);

// The value of `object` when it is one of the enumeration's members.
std::optional<std::uint32_t> py_enum_value(const char* py_name, pybind11::handle object);

}  // namespace kelvad::python

namespace pybind11::detail {

template <typename E>
struct py_enum_caster {
    using traits = kelvad::python::py_enum_traits<E>;

    PYBIND11_TYPE_CASTER(E, const_name(traits::py_name));

    // Only a member of the enumeration's own class is taken: an int, or a
    // member of another enumeration, is refused (TypeError). The members are
    // all the instances such a class has, so an identity test is the
    // instance test.
    bool load(handle src, bool /*convert*/) {
        const auto found = kelvad::python::py_enum_value(traits::py_name, src);
        if (!found) return false;
        value = static_cast<E>(*found);
        return true;
    }

    // Both directions run no Python code: a module function's result is
    // converted while the function still owns Python references, and Python
    // code there lets the interpreter switch threads; at interpreter exit a
    // daemon thread switched out that way is ended by a forced unwind that
    // releases those references with no thread state, and the process
    // crashes. Calling the class (cls(value)) would run enum.Enum.__call__.
    static handle cast(E src, return_value_policy /*policy*/, handle /*parent*/) {
        return kelvad::python::py_enum_member(traits::py_name, static_cast<std::uint32_t>(src));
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
