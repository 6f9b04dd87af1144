// Placeholder until the module body lands.
#include <brenvo/native.hpp>

namespace {
PyModuleDef_Slot slots[] = {{0, nullptr}};
PyModuleDef module_def{PyModuleDef_HEAD_INIT, "vantel", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
} // namespace

PyMODINIT_FUNC PyInit_vantel(void) { return PyModuleDef_Init(&module_def); }
