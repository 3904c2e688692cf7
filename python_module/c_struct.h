// Ownership of the structures the C interface creates for one binding call.
#ifndef KELVAD_PYTHON_MODULE_C_STRUCT_H
#define KELVAD_PYTHON_MODULE_C_STRUCT_H

#include <memory>
#include <type_traits>
#include <utility>

#include "kelvad/kelvad_device_library.h"

namespace kelvad::python {

// A structure of a create function, given back to its free function when
// the binding leaves, however it leaves (a Python error raised after the C
// call included).
template <typename T>
using c_struct = std::unique_ptr<T, void (*)(T*)>;

// Calls a create function. On failure the code comes back with an empty
// owner: the create function made nothing, so nothing is freed.
template <typename T, typename... Extra>
std::pair<kelvad_error_code, c_struct<T>> create_c_struct(kelvad_error_code (*create)(T**, Extra...),
                                                          void (*release)(T*),
                                                          std::type_identity_t<Extra>... extra) {
    T* made = nullptr;
    kelvad_error_code code = create(&made, extra...);
    if (code == NO_ERROR && made == nullptr) code = UNKNOWN_ERROR;
    if (code != NO_ERROR) return {code, c_struct<T>(nullptr, release)};
    return {code, c_struct<T>(made, release)};
}

}  // namespace kelvad::python

#endif
