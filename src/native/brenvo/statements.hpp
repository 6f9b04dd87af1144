// Python statements that the modules carry out themselves, each written once and as the
// interpreter carries it out, with its texts: `except`, `with`, unpacking, `import` and
// `from ... import`.
//
// Rules of use: as everywhere in this layer, own a borrowed reference before any call that can
// allocate or run Python code, and make no Python object in a function-local static's
// initialiser (constants.hpp).
#pragma once

#include "api.hpp"

#include <array>
#include <cstddef>

namespace brenvo {

// ---------------------------------------------------------------------------------------------
// except <clause>:

// Whether the error being handled matches what an except clause names, evaluated now. A clause
// that is not an exception class (or a tuple of them) raises the interpreter's TypeError, with
// the handled error as its context.
inline bool except_matches(py::error_already_set &error, py::handle clause) {
    PyObject *classes = clause.ptr();
    const bool is_tuple = PyTuple_Check(classes);
    const Py_ssize_t count = is_tuple ? PyTuple_GET_SIZE(classes) : 1;
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyObject *item = is_tuple ? PyTuple_GET_ITEM(classes, index) : classes;
        if (!PyExceptionClass_Check(item)) {
            raise_while_handling(
                error, PyExc_TypeError,
                "catching classes that do not inherit from BaseException is not allowed");
        }
    }
    return matches(error, clause);
}

// ---------------------------------------------------------------------------------------------
// with manager as value: ...

// The special method `name` of `object` bound to it, looked up on the type only, as the
// interpreter looks up what a statement needs; a null object when the type has none.
inline py::object lookup_special(py::handle object, PyObject *name) {
    py::object type = borrow(reinterpret_cast<PyObject *>(Py_TYPE(object.ptr())));
    py::object found = type_lookup(reinterpret_cast<PyTypeObject *>(type.ptr()), name);
    if (!found) {
        return found;
    }
    descrgetfunc bind = Py_TYPE(found.ptr())->tp_descr_get;
    if (bind == nullptr) {
        return found;
    }
    return steal(bind(found.ptr(), object.ptr(), type.ptr()));
}

// with manager as value: body(value)
// Returns false when __exit__ suppressed an exception that body raised (so what body would
// have bound stays unbound), true when body completed.
template <typename Body> bool with_statement(py::handle manager, Body &&body) {
    py::object enter = lookup_special(manager, BRENVO_NAME("__enter__"));
    if (!enter) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_python_error();
    }
    py::object exit = lookup_special(manager, BRENVO_NAME("__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol "
                     "(missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_python_error();
    }
    py::object value = call(enter);
    try {
        body(value);
    } catch (py::error_already_set &error) {
        HandlingScope handling(error);
        py::object raised = error.value();
        py::object type = borrow(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())));
        PyObject *traceback = PyException_GetTraceback(raised.ptr());
        py::object trace = traceback ? py::reinterpret_steal<py::object>(traceback) : py::none();
        if (!truthy(call(exit, {type, raised, trace}))) {
            throw;
        }
        return false;
    }
    call(exit, {Py_None, Py_None, Py_None});
    return true;
}

// ---------------------------------------------------------------------------------------------
// first, second, ... = value

template <std::size_t N> std::array<py::object, N> unpack(py::handle value) {
    PyObject *raw_iterator = PyObject_GetIter(value.ptr());
    if (raw_iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw_python_error();
    }
    py::object iterator = py::reinterpret_steal<py::object>(raw_iterator);
    std::array<py::object, N> items;
    for (std::size_t index = 0; index < N; ++index) {
        items[index] = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!items[index]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %zu, got %zu)", N, index);
            }
            throw_python_error();
        }
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw_python_error();
    }
    if (PyErr_Occurred()) {
        throw_python_error();
    }
    return items;
}

// ---------------------------------------------------------------------------------------------
// import name / from name import attribute

// What the interpreter's import step leaves for `import name` (the top-level package) or
// `from name import ...` (the module itself): `__import__(name, globals, locals, fromlist,
// level)` with the `__import__` of the builtins now in force, so a replaced one is honoured.
// `locals` is the module namespace for module-level statements, None inside a function.
inline py::object import_name(PyObject *name, py::handle globals, py::handle locals,
                              py::handle fromlist) {
    py::object builtins = borrow(PyEval_GetBuiltins());
    py::object importer = py::reinterpret_borrow<py::object>(
        PyDict_GetItemWithError(builtins.ptr(), BRENVO_NAME("__import__")));
    if (!importer) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        throw_python_error();
    }
    py::object level = steal(PyLong_FromLong(0));
    return call(importer, {name, globals, locals, fromlist, level});
}

namespace detail {

// Whether a module's import record (__spec__) says it is still being initialised (a circular
// import).
inline bool still_initializing(py::handle record) {
    if (!record) {
        return false;
    }
    PyObject *flag = PyObject_GetAttr(record.ptr(), BRENVO_NAME("_initializing"));
    if (flag == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int initializing = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (initializing < 0) {
        PyErr_Clear();
        return false;
    }
    return initializing != 0;
}

// The interpreter's ImportError for a name that `module` lacks.
[[noreturn]] inline void cannot_import(py::handle module, PyObject *name, py::handle package) {
    py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(module.ptr()));
    py::object shown = package ? py::reinterpret_borrow<py::object>(package)
                               : steal(PyUnicode_FromString("<unknown module name>"));
    py::object message;
    if (!path || !PyUnicode_Check(path.ptr())) {
        PyErr_Clear();
        message = steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                             name, shown.ptr()));
        path = py::object();
    } else {
        py::object record = py::reinterpret_steal<py::object>(
            PyObject_GetAttr(module.ptr(), BRENVO_NAME("__spec__")));
        const char *pattern = still_initializing(record)
                                  ? "cannot import name %R from partially initialized module %R "
                                    "(most likely due to a circular import) (%S)"
                                  : "cannot import name %R from %R (%S)";
        PyErr_Clear();
        message = steal(PyUnicode_FromFormat(pattern, name, shown.ptr(), path.ptr()));
    }
    PyErr_SetImportError(message.ptr(), package.ptr(), path.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the interpreter's error also names what was to be imported (name_from), which
    // its traceback uses to suggest a close name.
    py::object raised = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    if (PyErr_GivenExceptionMatches(raised.ptr(), PyExc_ImportError)) {
        check(PyObject_SetAttr(raised.ptr(), BRENVO_NAME("name_from"), name));
    }
    PyErr_SetRaisedException(raised.release().ptr());
#endif
    throw_python_error();
}

} // namespace detail

// The value that `from <module> import <name>` binds: the attribute, else the submodule
// already in sys.modules, else the interpreter's ImportError.
inline py::object import_from(py::handle module, PyObject *name) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return steal(value.release().ptr());
    }
    PyErr_Clear();
    py::object package =
        py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), BRENVO_NAME("__name__")));
    if (!package || !PyUnicode_Check(package.ptr())) {
        detail::cannot_import(module, name, py::object());
    }
    py::object full_name = steal(PyUnicode_FromFormat("%U.%U", package.ptr(), name));
    value = py::reinterpret_steal<py::object>(PyImport_GetModule(full_name.ptr()));
    if (!value && !PyErr_Occurred()) {
        detail::cannot_import(module, name, package);
    }
    return steal(value.release().ptr());
}

} // namespace brenvo
