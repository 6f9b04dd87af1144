// The one place that includes the interpreter's and pybind11's headers.
#pragma once

#define PY_SSIZE_T_CLEAN
// pybind11's GIL helpers would otherwise create its per-interpreter internals (C++ objects
// shared between extension modules); these modules share nothing but Python objects.
#define PYBIND11_SIMPLE_GIL_MANAGEMENT

#include <Python.h>
#include <pybind11/pybind11.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "these modules are built for CPython 3.11"
#endif

namespace py = pybind11;
