// Python objects that call sites need again and again: interned names (`BRENVO_NAME("get")`)
// and tuples of keyword names (`BRENVO_KEYWORDS("jwt", "key")`).
//
// Rules of use (they hold for the whole layer and the modules built on it):
// - No C++ function-local static may run Python code in its initialiser. The compiler's guard
//   is held while the initialiser runs; an allocation in it can start a collection whose
//   finalizer releases the GIL, and a second thread that reaches the same static then waits on
//   the guard while holding the GIL: both hang. Every such object is therefore made when the
//   module executes: each call site registers itself while the shared library loads (plain
//   C++, nothing of Python), and `make_constants()` creates them all from the module's exec
//   slot. A failure there fails the import with the Python error (MemoryError), never a fatal
//   error.
// - No borrowed reference is held across a call that can allocate or run Python code: own it
//   first (py::object), since a collection can run any finalizer, which can replace any
//   attribute and free what it held.
#pragma once

#include "python.hpp"

#include <cstddef>

namespace brenvo {
namespace detail {

struct Constant;

// Head of this library's registry; constant-initialised, so it is set before any registration.
inline Constant *first_constant = nullptr;

struct Constant {
    explicit Constant(PyObject *(*maker)()) : make(maker), next(first_constant) {
        first_constant = this;
    }
    PyObject *(*make)();
    PyObject *object = nullptr; // owned for the rest of the process once made
    Constant *next;
};

// One registered constant per distinct `Tag` (a local class at the call site). A static data
// member of a class template is initialised while the library loads, not at first use.
template <typename Tag> struct Registered {
    static inline Constant constant{&Tag::make};
};

inline PyObject *make_keyword_names(const char *const *names, std::size_t count) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (tuple == nullptr) {
        return nullptr;
    }
    for (std::size_t index = 0; index < count; ++index) {
        PyObject *name = PyUnicode_InternFromString(names[index]);
        if (name == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(index), name);
    }
    return tuple;
}

} // namespace detail

// Creates every registered constant not made yet. Called by the module's exec slot before its
// body runs; returns -1 with the Python error set when one cannot be made.
inline int make_constants() {
    for (detail::Constant *constant = detail::first_constant; constant != nullptr;
         constant = constant->next) {
        if (constant->object != nullptr) {
            continue;
        }
        PyObject *made = constant->make();
        if (made == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return -1;
        }
        if (constant->object == nullptr) {
            constant->object = made;
        } else {
            Py_DECREF(made); // made meanwhile by another execution of the module
        }
    }
    return 0;
}

} // namespace brenvo

// `BRENVO_NAME("get")`: the interned str "get", made when the module executed.
#define BRENVO_NAME(text)                                                                          \
    ([]() -> PyObject * {                                                                          \
        struct Tag_ {                                                                              \
            static PyObject *make() { return PyUnicode_InternFromString(text); }                   \
        };                                                                                         \
        return ::brenvo::detail::Registered<Tag_>::constant.object;                                \
    }())

// `BRENVO_KEYWORDS("jwt", "key")`: the tuple ("jwt", "key") of interned names, made when the
// module executed, for a vectorcall's kwnames.
#define BRENVO_KEYWORDS(...)                                                                       \
    ([]() -> PyObject * {                                                                          \
        struct Tag_ {                                                                              \
            static PyObject *make() {                                                              \
                static constexpr const char *names[] = {__VA_ARGS__};                              \
                return ::brenvo::detail::make_keyword_names(names,                                 \
                                                            sizeof(names) / sizeof(names[0]));     \
            }                                                                                      \
        };                                                                                         \
        return ::brenvo::detail::Registered<Tag_>::constant.object;                                \
    }())
