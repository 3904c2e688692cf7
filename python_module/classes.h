#ifndef KELVAD_PYTHON_MODULE_CLASSES_H
#define KELVAD_PYTHON_MODULE_CLASSES_H

#include "python_module/pybind.h"

namespace kelvad::python {

// Registers the seven plain-data classes with the module, in the order in
// which the module shows them.
void register_classes(pybind11::module_& module);

}  // namespace kelvad::python

#endif
