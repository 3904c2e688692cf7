// The names under which the binding layer shows result and property types in
// signatures. pybind11 2.10 writes the typing-module spellings (Tuple[...],
// List[...], List[float[96]], Optional[str]); the module shows the builtin
// generics instead: tuple[...], list[...], Annotated[list[T], FixedSize(96)],
// and plain str for an optional text. Each caster below is pybind11's own,
// with only its name replaced; every source of the module includes this
// header (through python_module/pybind.h) before it binds anything, so one
// definition holds everywhere.
#ifndef KELVAD_PYTHON_MODULE_SIGNATURE_NAMES_H
#define KELVAD_PYTHON_MODULE_SIGNATURE_NAMES_H

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kelvad/kelvad_device_library.h"
#include "python_module/plate.h"
// The error code's converter comes first: the pair name below uses it.
#include "python_module/py_enums.h"

namespace pybind11::detail {

// Every result pair of the module starts with the error code.
template <typename T>
class type_caster<std::pair<kelvad_error_code, T>> : public tuple_caster<std::pair, kelvad_error_code, T> {
public:
    static constexpr auto name = const_name("tuple[") +
                                 concat(make_caster<kelvad_error_code>::name, make_caster<T>::name) +
                                 const_name("]");
};

template <typename T>
struct type_caster<std::vector<T, std::allocator<T>>> : list_caster<std::vector<T, std::allocator<T>>, T> {
    static constexpr auto name = const_name("list[") + make_caster<T>::name + const_name("]");
};

template <typename T>
struct type_caster<std::array<T, kelvad::python::kPlateWells>>
    : array_caster<std::array<T, kelvad::python::kPlateWells>, T, false, kelvad::python::kPlateWells> {
    static constexpr auto name = const_name("Annotated[list[") + make_caster<T>::name +
                                 const_name("], FixedSize(") + const_name<kelvad::python::kPlateWells>() +
                                 const_name(")]");
};

// An optional text reads as str or None and takes a text or None; it is
// shown as str.
template <>
struct type_caster<std::optional<std::string>> : optional_caster<std::optional<std::string>> {
    static constexpr auto name = make_caster<std::string>::name;
};

}  // namespace pybind11::detail

#endif
