// The one place that includes the interpreter's and pybind11's headers.
#pragma once

#define PY_SSIZE_T_CLEAN
// pybind11's GIL helpers would otherwise create its per-interpreter internals (C++ objects
// shared between extension modules); these modules share nothing but Python objects.
#define PYBIND11_SIMPLE_GIL_MANAGEMENT

#include <Python.h>

// Built for CPython 3.11, 3.12 and 3.13 with the GIL. Each difference between these versions is
// handled in one place of this layer, under a PY_VERSION_HEX test. The free-threaded build is
// refused: the layer relies on the GIL for the borrowed references it owns at once, for the
// handled-exception state and for the function type's fields.
#if PY_VERSION_HEX < 0x030B0000
#error "these modules need CPython 3.11 or later"
#endif
#ifdef Py_GIL_DISABLED
#error "the free-threaded CPython build (Py_GIL_DISABLED) is not supported: use the default build"
#endif

#include <pybind11/pybind11.h>

namespace py = pybind11;
