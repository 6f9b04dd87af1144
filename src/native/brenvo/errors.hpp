// Error plumbing shared by the native modules.
//
// Inside a module a failed C-API call throws pybind11's error_already_set (the Python error
// is kept in it); every entry point from the interpreter converts whatever was thrown back
// into the Python error indicator, so no C++ exception ever crosses into the interpreter.
//
// Rules of use: own every borrowed reference before calling anything that can allocate or run
// Python code; no function-local static runs Python code in its initialiser (constants.hpp).
#pragma once

#include "python.hpp"

#include <exception>
#include <new>

namespace brenvo {

// Throws when a C-API call reported failure (a null result or -1) with the error set.
[[noreturn]] inline void throw_python_error() { throw py::error_already_set(); }

inline PyObject *check(PyObject *result) {
    if (result == nullptr) {
        throw_python_error();
    }
    return result;
}

inline int check(int status) {
    if (status < 0) {
        throw_python_error();
    }
    return status;
}

// A new reference from the C API, owned by a py::object (throws on null).
inline py::object steal(PyObject *result) {
    return py::reinterpret_steal<py::object>(check(result));
}

// A borrowed reference from the C API, owned by a py::object (throws on null).
inline py::object borrow(PyObject *result) {
    return py::reinterpret_borrow<py::object>(check(result));
}

// Sets a Python error of the given type and throws it.
[[noreturn]] inline void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw_python_error();
}

[[noreturn]] inline void raise(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw_python_error();
}

// Runs `body` and turns anything it throws into the Python error indicator. `failed` is the
// value an entry point returns on failure (nullptr or -1).
template <typename Result, typename Body> Result guarded(Result failed, Body &&body) noexcept {
    try {
        return body();
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (py::builtin_exception &error) {
        error.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native exception");
    }
    return failed;
}

// While alive, makes `error` the exception being handled, as inside `except ... as error:`:
// sys.exc_info() reports it (logger.exception reads it from there) and an exception raised
// meanwhile gets it as its __context__.
//
// It saves and restores the innermost entry of the thread's handled-exception stack as it is,
// which is what an except block does. PyThreadState.exc_info and its exc_value have the same
// layout and meaning in 3.11, 3.12 and 3.13. The public PyErr_GetHandledException is not a
// substitute for the save: it returns the innermost *non-empty* entry, so restoring it would
// leave an outer exception in an empty entry (a generator's, say) after the scope.
class HandlingScope {
  public:
    explicit HandlingScope(py::error_already_set &error) : item_(PyThreadState_Get()->exc_info) {
        PyObject *value = error.value().ptr();
        if (error.trace() && PyExceptionInstance_Check(value)) {
            PyException_SetTraceback(value, error.trace().ptr());
        }
        saved_ = item_->exc_value;
        item_->exc_value = Py_NewRef(value);
    }
    ~HandlingScope() { Py_XSETREF(item_->exc_value, saved_); }
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

  private:
    _PyErr_StackItem *item_;
    PyObject *saved_;
};

// `raise type(message)` inside the handler of `handled`: the new exception carries `handled`
// as its context and no explicit cause.
[[noreturn]] inline void raise_while_handling(py::error_already_set &handled, PyObject *type,
                                              py::handle message) {
    HandlingScope scope(handled);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_while_handling(py::error_already_set &handled, PyObject *type,
                                              const char *message) {
    HandlingScope scope(handled);
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// Whether `error` is an instance of `type` (a class or a tuple of classes), as `except type`.
inline bool matches(py::error_already_set &error, py::handle type) {
    return PyErr_GivenExceptionMatches(error.value().ptr(), type.ptr()) != 0;
}

} // namespace brenvo
