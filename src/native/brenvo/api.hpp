// Small helpers over the object API that keep the modules' code close to the Python it
// stands for: module-namespace lookups, attribute access, calls.
//
// Rules of use: no borrowed reference (a dict or type lookup, a tuple item) is held across a
// call that can allocate or run Python code, since a collection can run a finalizer that
// replaces the attribute and frees the object; own it first. No function-local static runs
// Python code in its initialiser (constants.hpp says why and what to use instead).
#pragma once

#include "constants.hpp"
#include "function.hpp"

#include <initializer_list>
#include <utility>

namespace brenvo {

// The value of a global name as Python code in the defining module sees it: the module's
// namespace first, then the builtins; NameError when neither has it.
inline py::object global(Call &call, PyObject *name) {
    // Each lookup's result is owned at once: nothing may run while it is borrowed.
    py::object value =
        py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(call.function()->globals, name));
    if (!value && !PyErr_Occurred()) {
        py::object builtins = borrow(PyEval_GetBuiltins());
        value = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(builtins.ptr(), name));
    }
    if (!value) {
        if (!PyErr_Occurred()) {
            // The interpreter's NameError also carries the name (its traceback suggests a
            // close one from it).
            py::object message = steal(PyUnicode_FromFormat("name '%U' is not defined", name));
            py::object error = steal(PyObject_CallOneArg(PyExc_NameError, message.ptr()));
            check(PyObject_SetAttr(error.ptr(), BRENVO_NAME("name"), name));
            PyErr_SetObject(PyExc_NameError, error.ptr());
        }
        throw_python_error();
    }
    return value;
}

// type.__mro__'s first class dict that has `name`, as the interpreter looks up a special
// method: the type's attribute cache, no descriptor call, no metaclass; a null object when no
// class has it. The result is owned at once (the lookup itself returns a borrowed reference).
inline py::object type_lookup(PyTypeObject *type, PyObject *name) {
    // _PyType_Lookup has kept its name and meaning in 3.11, 3.12 and 3.13 and has no public
    // counterpart there; it sets no error (a failing lookup reads as "not found").
    return py::reinterpret_borrow<py::object>(_PyType_Lookup(type, name));
}

// A new str or int, owned.
inline py::object text(const char *value) { return steal(PyUnicode_FromString(value)); }

inline py::object integer(long value) { return steal(PyLong_FromLong(value)); }

// `name` is an interned str (BRENVO_NAME), so the type's own slot is what PyObject_GetAttr
// and PyObject_SetAttr would call after their name checks.
inline py::object getattr(py::handle object, PyObject *name) {
    getattrofunc get = Py_TYPE(object.ptr())->tp_getattro;
    return steal(get ? get(object.ptr(), name) : PyObject_GetAttr(object.ptr(), name));
}

inline void setattr(py::handle object, PyObject *name, py::handle value) {
    setattrofunc set = Py_TYPE(object.ptr())->tp_setattro;
    check(set ? set(object.ptr(), name, value.ptr())
              : PyObject_SetAttr(object.ptr(), name, value.ptr()));
}

inline bool truthy(py::handle object) { return check(PyObject_IsTrue(object.ptr())) != 0; }

inline bool equal(py::handle left, py::handle right) {
    return check(PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ)) != 0;
}

// callable(*positional)
inline py::object call(py::handle callable, std::initializer_list<py::handle> positional = {}) {
    PyObject *stack[max_params + 1];
    std::size_t count = 0;
    for (py::handle argument : positional) {
        stack[1 + count++] = argument.ptr();
    }
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **keywords), keyword names interned (BRENVO_NAME).
inline py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                       std::initializer_list<std::pair<PyObject *, py::handle>> keywords) {
    PyObject *stack[2 * max_params + 1];
    std::size_t count = 0;
    for (py::handle argument : positional) {
        stack[1 + count++] = argument.ptr();
    }
    py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t index = 0;
    for (const auto &[name, value] : keywords) {
        stack[1 + count + static_cast<std::size_t>(index)] = value.ptr();
        PyTuple_SET_ITEM(names.ptr(), index++, Py_NewRef(name));
    }
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     count | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// callable(*sequence), for an argument list of any length.
inline py::object call_star(py::handle callable, py::handle sequence) {
    py::object arguments = steal(PySequence_Tuple(sequence.ptr()));
    return steal(PyObject_Call(callable.ptr(), arguments.ptr(), nullptr));
}

// object.name(*positional), looked up as Python's method call does (through the instance, so
// a subclass or a replaced attribute decides what runs).
inline py::object call_method(py::handle object, PyObject *name,
                              std::initializer_list<py::handle> positional = {}) {
    PyObject *stack[max_params + 1];
    stack[0] = object.ptr();
    std::size_t count = 1;
    for (py::handle argument : positional) {
        stack[count++] = argument.ptr();
    }
    return steal(
        PyObject_VectorcallMethod(name, stack, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// for item in iterable: body(item)
template <typename Body> void for_each(py::handle iterable, Body &&body) {
    py::object iterator = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        body(py::reinterpret_steal<py::object>(item));
    }
    if (PyErr_Occurred()) {
        throw_python_error();
    }
}

// next((item for item in iterable if matches(item)), None): stops at the first match.
template <typename Predicate> py::object find_first(py::handle iterable, Predicate &&matches) {
    py::object iterator = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (matches(item)) {
            return item;
        }
    }
    if (PyErr_Occurred()) {
        throw_python_error();
    }
    return py::none();
}

// callable(*values[:-k], **dict(zip(names, values[-k:]))) with k = len(names), the names made
// by BRENVO_KEYWORDS.
inline py::object call_with_keywords(py::handle callable, std::initializer_list<py::handle> values,
                                     PyObject *names) {
    PyObject *stack[2 * max_params + 1];
    std::size_t count = 0;
    for (py::handle value : values) {
        stack[1 + count++] = value.ptr();
    }
    const std::size_t positional = count - static_cast<std::size_t>(PyTuple_GET_SIZE(names));
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// mapping.get(key): an exact dict's own lookup (what dict.get does), else a call of `get`.
inline py::object mapping_get(py::handle mapping, PyObject *key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // For an exact str key (interned names always) the dict reads the hash cached in the
        // str itself, on every supported version; only other keys are hashed here.
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key);
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                throw_python_error();
            }
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return call_method(mapping, BRENVO_NAME("get"), {key});
}

// A parameter declared with a type accepts exactly that type.
inline void require_exact_type(py::handle value, PyTypeObject *type, const char *parameter) {
    if (Py_TYPE(value.ptr()) != type) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     parameter, type->tp_name, Py_TYPE(value.ptr())->tp_name);
        throw_python_error();
    }
}

// str.format(template, *values)
inline py::object format(const char *text, std::initializer_list<py::handle> values) {
    py::object pattern = steal(PyUnicode_FromString(text));
    PyObject *stack[max_params + 1];
    stack[0] = pattern.ptr();
    std::size_t count = 1;
    for (py::handle value : values) {
        stack[count++] = value.ptr();
    }
    return steal(PyObject_VectorcallMethod(BRENVO_NAME("format"), stack,
                                           count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

} // namespace brenvo
