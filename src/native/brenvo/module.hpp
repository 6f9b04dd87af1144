// A module's body and definition: the exec slot makes the registered constants and the
// function type, then runs the body, which binds names in the order the module defines them.
//
// Rules of use: as everywhere in this layer, own a borrowed reference before any call that can
// allocate or run Python code, and make no Python object in a function-local static's
// initialiser (constants.hpp).
#pragma once

#include "statements.hpp"

#include <initializer_list>
#include <utility>

namespace brenvo {

// The body of a module: binds names in the order the module defines them.
class ModuleBody {
  public:
    explicit ModuleBody(PyObject *module)
        : module_(py::reinterpret_borrow<py::object>(module)),
          globals_(borrow(PyModule_GetDict(module))),
          name_(steal(PyObject_GetAttrString(module, "__name__"))) {}

    py::handle globals() const { return globals_; }
    py::handle name() const { return name_; }

    void bind(const char *name, py::handle value) {
        check(PyObject_SetAttrString(module_.ptr(), name, value.ptr()));
    }

    // import module as name  (a dotted module: its package, then each part taken from it)
    py::object import(const char *module) {
        py::object dotted = steal(PyUnicode_FromString(module));
        py::object parts = steal(PyUnicode_Split(dotted.ptr(), BRENVO_NAME("."), -1));
        py::object imported = import_name(dotted.ptr(), globals_, globals_, py::none());
        for (Py_ssize_t index = 1; index < PyList_GET_SIZE(parts.ptr()); ++index) {
            py::object part = borrow(PyList_GET_ITEM(parts.ptr(), index));
            imported = import_from(imported, part.ptr());
        }
        return imported;
    }

    // import a, b, c  (modules without a dot, each bound under its own name, in order)
    void import_modules(std::initializer_list<const char *> modules) {
        for (const char *module : modules) {
            bind(module, import(module));
        }
    }

    // from module import attribute
    py::object from_import(const char *module, const char *attribute) {
        py::object name = steal(PyUnicode_FromString(attribute));
        py::object fromlist = steal(PyTuple_Pack(1, name.ptr()));
        py::object dotted = steal(PyUnicode_FromString(module));
        return import_from(import_name(dotted.ptr(), globals_, globals_, fromlist), name.ptr());
    }

    // from module import a, b, c  (each bound under its own name, in order)
    void from_imports(const char *module, std::initializer_list<const char *> attributes) {
        for (const char *attribute : attributes) {
            bind(attribute, from_import(module, attribute));
        }
    }

    py::object function(const FunctionDef &definition) {
        return make_function(definition, globals_, name_);
    }

    // property(getter, setter)
    py::object property(const FunctionDef &getter, const FunctionDef &setter) {
        return call(reinterpret_cast<PyObject *>(&PyProperty_Type),
                    {function(getter), function(setter)});
    }

    // class name: """doc"""; members...  as `type(name, (), namespace)`, members in order.
    py::object make_class(const char *name, const char *doc,
                          std::initializer_list<std::pair<const char *, py::object>> members) {
        py::dict namespace_;
        namespace_["__module__"] = name_;
        namespace_["__qualname__"] = py::str(name);
        if (doc != nullptr) {
            namespace_["__doc__"] = py::str(doc);
        }
        for (const auto &[member, value] : members) {
            namespace_[member] = value;
        }
        py::object bases = steal(PyTuple_New(0));
        return call(reinterpret_cast<PyObject *>(&PyType_Type), {py::str(name), bases, namespace_});
    }

  private:
    py::object module_;
    py::object globals_;
    py::object name_;
};

// The exec slot of a module: runs `body` on a ModuleBody and reports failure to the importer.
template <typename Body> int run_module_body(PyObject *module, Body &&body) {
    if (make_constants() < 0 || detail::ready_function_type() < 0) {
        return -1;
    }
    return guarded<int>(-1, [&]() -> int {
        ModuleBody module_body(module);
        body(module_body);
        return 0;
    });
}

} // namespace brenvo

// From 3.12 a module says whether a subinterpreter may import it. These may not: the
// registered constants and the function type are made once per process, by whichever
// interpreter imports first, and an isolated subinterpreter's objects go when it ends.
#if PY_VERSION_HEX >= 0x030C0000
#define BRENVO_INTERPRETERS_SLOT                                                                   \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define BRENVO_INTERPRETERS_SLOT
#endif

// The definition and entry point of a module whose body is the exec function `exec`
// (multi-phase initialisation, no module docstring, no per-module state):
//     BRENVO_MODULE(user, "brenvo_utils.common.security.user", exec_user)
#define BRENVO_MODULE(short_name, dotted_name, exec)                                               \
    namespace {                                                                                    \
    PyModuleDef_Slot short_name##_slots[] = {                                                      \
        {Py_mod_exec, reinterpret_cast<void *>(exec)},                                             \
        BRENVO_INTERPRETERS_SLOT{0, nullptr},                                                      \
    };                                                                                             \
    PyModuleDef short_name##_definition{                                                           \
        PyModuleDef_HEAD_INIT, dotted_name, nullptr, 0,       nullptr,                             \
        short_name##_slots,    nullptr,     nullptr, nullptr,                                      \
    };                                                                                             \
    }                                                                                              \
    PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&short_name##_definition); }
