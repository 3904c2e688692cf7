// Sizes that the bindings take from the C interface's structures, so that
// they are written once, in the public header.
#ifndef KELVAD_PYTHON_MODULE_PLATE_H
#define KELVAD_PYTHON_MODULE_PLATE_H

#include <cstddef>
#include <type_traits>

#include "kelvad/kelvad_device_library.h"

namespace kelvad::python {

// Wells of a plate: one measured value per well.
inline constexpr std::size_t kPlateWells = std::extent_v<decltype(kelvad_kesta_measurement_result_t::values)>;
static_assert(kPlateWells == std::extent_v<decltype(kelvad_tarvo_single_measurement_result_t::values)>);
static_assert(kPlateWells == std::extent_v<decltype(kelvad_kesta_measurement_config_t::selected_wells)>);

}  // namespace kelvad::python

#endif
