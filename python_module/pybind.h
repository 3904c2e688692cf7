// What every source of the module includes first: pybind11 with the module's
// signature names and enumeration converters, so that each C++ type converts
// the same way in every source.
#ifndef KELVAD_PYTHON_MODULE_PYBIND_H
#define KELVAD_PYTHON_MODULE_PYBIND_H

#include "python_module/py_enums.h"
#include "python_module/signature_names.h"

#endif
