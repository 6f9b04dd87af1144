// Helpers for the modules that work on Spark frames: the frame's column types, the report that
// refuses a frame whose columns do not fit, and comparisons, whose value is a Spark Column when
// an operand is one.
//
// Rules of use: as everywhere in this layer, own a borrowed reference before any call that can
// allocate or run Python code, and make no Python object in a function-local static's
// initialiser (constants.hpp). Module-level names (`json`) are read from the calling module's
// namespace at each use. native.hpp leaves this header out: a module that needs it includes it.
#pragma once

#include "api.hpp"
#include "statements.hpp"

namespace brenvo {

// left <op> right as a value: a Spark Column where an operand is a Column, else a bool.
inline py::object comparison(py::handle left, py::handle right, int op) {
    return steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

// Whether left <op> right holds, as `if left <op> right:` decides.
inline bool comparison_holds(py::handle left, py::handle right, int op) {
    return check(PyObject_RichCompareBool(left.ptr(), right.ptr(), op)) != 0;
}

// raise Exception(message): how the modules refuse a frame or a setting.
[[noreturn]] inline void fail(py::handle message) { raise(PyExc_Exception, message); }

// {name: type_name for name, type_name in frame.dtypes}, later pairs overwriting earlier ones.
inline py::object column_types(py::handle frame) {
    py::object dtypes = getattr(frame, BRENVO_NAME("dtypes"));
    py::object by_name = steal(PyDict_New());
    for_each(dtypes, [&](py::handle pair) {
        auto [name, type_name] = unpack<2>(pair);
        check(PyObject_SetItem(by_name.ptr(), name.ptr(), type_name.ptr()));
    });
    return by_name;
}

// report[key] = name when `name` is not one of the frame's `columns`.
inline void report_missing_column(py::handle report, py::handle columns, py::handle name,
                                  const char *key) {
    if (check(PySequence_Contains(columns.ptr(), name.ptr())) == 0) {
        check(PyDict_SetItemString(report.ptr(), key, name.ptr()));
    }
}

// report[key] = names when there are any.
inline void report_nonempty(py::handle report, py::handle names, const char *key) {
    const Py_ssize_t count = PyObject_Length(names.ptr());
    if (count < 0) {
        throw_python_error();
    }
    if (count != 0) {
        check(PyDict_SetItemString(report.ptr(), key, names.ptr()));
    }
}

// A report with findings refuses the frame: Exception("Validation failure  Reason:" followed by
// json.dumps(report)), with `json` read from the module's namespace now.
inline void refuse_reported(Call &call, py::handle report) {
    if (PyDict_GET_SIZE(report.ptr()) > 0) {
        py::object json = global(call, BRENVO_NAME("json"));
        py::object rendered = call_method(json, BRENVO_NAME("dumps"), {report});
        fail(format("Validation failure  Reason:{}", {rendered}));
    }
}

} // namespace brenvo
