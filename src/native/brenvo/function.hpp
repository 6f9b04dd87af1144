// Native functions that behave like functions written in Python.
//
// A `Function` binds to an instance as a method (through the `method` type, like a Python
// function), reads its module's namespace at call time, binds arguments with the host's own
// TypeError texts, and carries __name__, __qualname__, __module__, __doc__, __dict__ (so
// __annotations__, and functools.wraps works on it) and __text_signature__ for inspect.
//
// Rules of use: as everywhere in this layer, no borrowed reference is held across a call that
// can allocate or run Python code, and no function-local static runs Python code in its
// initialiser (the function type is made ready when a module executes).
#pragma once

#include "errors.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace brenvo {

struct Function;
class Call;

using Impl = py::object (*)(Call &call);

// One positional-or-keyword parameter. Parameters with a default follow those without one.
struct Param {
    const char *name;
    PyObject *(*default_value)() = nullptr; // returns a borrowed, immortal-enough object
};

inline PyObject *default_true() { return Py_True; }

inline constexpr std::size_t max_params = 6;

struct FunctionDef {
    const char *name;     // __name__, also the unmangled name of a class-private method
    const char *qualname; // __qualname__ and the name in argument errors
    std::array<Param, max_params> params;
    Impl impl;
    // Annotations as the strings a module compiled without evaluation would hold.
    std::array<std::pair<const char *, const char *>, 2> annotations{};
    const char *doc = nullptr;

    constexpr std::size_t param_count() const {
        std::size_t count = 0;
        while (count < max_params && params[count].name != nullptr) {
            ++count;
        }
        return count;
    }
    constexpr std::size_t required_count() const {
        std::size_t count = 0;
        while (count < max_params && params[count].name != nullptr &&
               params[count].default_value == nullptr) {
            ++count;
        }
        return count;
    }
};

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDef *definition;
    PyObject *globals; // the defining module's namespace
    PyObject *closure; // what the function closes over, or nullptr
    PyObject *name;
    PyObject *qualname;
    PyObject *module_name;
    PyObject *doc;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *type_params; // __type_params__ (3.12 and later) once set, else nullptr: ()
    PyObject *param_names; // tuple of the parameters' names, interned
};

// Arguments bound to parameters: borrowed references, defaults filled in.
template <std::size_t N> struct Args {
    std::array<PyObject *, N> values{};
    py::handle operator[](std::size_t index) const { return values[index]; }
};

namespace detail {

inline std::string quoted_list(const std::array<const char *, max_params> &names,
                               std::size_t count) {
    auto quote = [](const char *name) { return std::string("'") + name + "'"; };
    if (count == 1) {
        return quote(names[0]);
    }
    if (count == 2) {
        return quote(names[0]) + " and " + quote(names[1]);
    }
    std::string text;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        text += quote(names[i]) + ", ";
    }
    return text + "and " + quote(names[count - 1]);
}

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 an unexpected keyword's error suggests the closest parameter name. The choice is
// the interpreter's own routine (module _suggestions, which its tracebacks use too), given the
// parameters as a Python function's error gives it its positional-or-keyword names. A null
// object when no name is close enough; a failure here only drops the suggestion, never the
// TypeError being made.
inline py::object keyword_suggestion(const FunctionDef &definition, PyObject *keyword) {
    const std::size_t count = definition.param_count();
    if (count == 0) {
        return py::object();
    }
    try {
        py::object module =
            steal(PyImport_ImportModuleLevel("_suggestions", nullptr, nullptr, nullptr, 0));
        py::object names = steal(PyList_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                            steal(PyUnicode_FromString(definition.params[i].name)).release().ptr());
        }
        py::object suggestion = steal(
            PyObject_CallMethod(module.ptr(), "_generate_suggestions", "OO", names.ptr(), keyword));
        if (PyUnicode_Check(suggestion.ptr())) {
            return suggestion;
        }
    } catch (py::error_already_set &) {
        // Dropped with the suggestion.
    }
    return py::object();
}
#endif

} // namespace detail

// One call of a Function: the raw vectorcall arguments and what the function closes over.
class Call {
  public:
    Call(Function *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
        : function_(function), args_(args), nargs_(nargs), kwnames_(kwnames) {}

    Function *function() const { return function_; }
    py::handle closure() const { return function_->closure; }

    // Binds the arguments to the N parameters of the definition, as CPython binds a call of a
    // function with those parameters, and with the same TypeError texts.
    template <std::size_t N> Args<N> bind() const {
        const FunctionDef &definition = *function_->definition;
        const std::size_t positional = static_cast<std::size_t>(nargs_);
        Args<N> bound;
        if (positional == N && kwnames_ == nullptr) {
            // The common call: every parameter passed by position.
            for (std::size_t i = 0; i < N; ++i) {
                bound.values[i] = args_[i];
            }
            return bound;
        }
        if (definition.param_count() != N) {
            raise(PyExc_SystemError, "native function bound with the wrong parameter count");
        }
        for (std::size_t i = 0; i < positional && i < N; ++i) {
            bound.values[i] = args_[i];
        }
        if (kwnames_ != nullptr) {
            bind_keywords(definition, bound.values.data(), N);
        }
        if (positional > N) {
            too_many_positional(definition, positional);
        }
        const std::size_t required = definition.required_count();
        std::array<const char *, max_params> missing{};
        std::size_t missing_count = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (bound.values[i] != nullptr) {
                continue;
            }
            if (i < required) {
                missing[missing_count++] = definition.params[i].name;
            } else {
                bound.values[i] = definition.params[i].default_value();
            }
        }
        if (missing_count > 0) {
            PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                         definition.qualname, missing_count, missing_count == 1 ? "" : "s",
                         detail::quoted_list(missing, missing_count).c_str());
            throw_python_error();
        }
        return bound;
    }

  private:
    void bind_keywords(const FunctionDef &definition, PyObject **values, std::size_t count) const {
        const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames_);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames_, k);
            const std::size_t index = parameter_index(definition, keyword, count);
            if (index == count) {
                unexpected_keyword(definition, keyword);
            }
            if (values[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                             definition.qualname, keyword);
                throw_python_error();
            }
            values[index] = args_[nargs_ + k];
        }
    }

    // The position of the parameter that `keyword` names, or `count` for none. A caller's
    // keyword names are nearly always interned (its code's constants, this layer's keyword
    // tuples), as the parameter names are, so identity decides before any text is compared.
    std::size_t parameter_index(const FunctionDef &definition, PyObject *keyword,
                                std::size_t count) const {
        PyObject *names = function_->param_names;
        for (std::size_t index = 0; index < count; ++index) {
            if (PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(index)) == keyword) {
                return index;
            }
        }
        std::size_t index = 0;
        while (index < count &&
               PyUnicode_CompareWithASCIIString(keyword, definition.params[index].name) != 0) {
            ++index;
        }
        return index;
    }

    [[noreturn]] static void unexpected_keyword(const FunctionDef &definition, PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
        py::object suggestion = detail::keyword_suggestion(definition, keyword);
        if (suggestion) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                         definition.qualname, keyword, suggestion.ptr());
            throw_python_error();
        }
#endif
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                     definition.qualname, keyword);
        throw_python_error();
    }

    [[noreturn]] static void too_many_positional(const FunctionDef &definition, std::size_t given) {
        const std::size_t count = definition.param_count();
        const std::size_t required = definition.required_count();
        std::string takes =
            required < count ? "from " + std::to_string(required) + " to " + std::to_string(count)
                             : std::to_string(count);
        const bool plural = required < count || count != 1;
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zu %s given",
                     definition.qualname, takes.c_str(), plural ? "s" : "", given,
                     given == 1 ? "was" : "were");
        throw_python_error();
    }

    Function *function_;
    PyObject *const *args_;
    Py_ssize_t nargs_;
    PyObject *kwnames_;
};

namespace detail {

inline PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    auto *function = reinterpret_cast<Function *>(callable);
    return guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Call call(function, args, PyVectorcall_NARGS(nargsf), kwnames);
        return function->definition->impl(call).release().ptr();
    });
}

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *function = reinterpret_cast<Function *>(self);
    Py_VISIT(function->globals);
    Py_VISIT(function->closure);
    Py_VISIT(function->dict);
    Py_VISIT(function->doc);
    Py_VISIT(function->module_name);
    Py_VISIT(function->type_params);
    return 0;
}

inline int function_clear(PyObject *self) {
    auto *function = reinterpret_cast<Function *>(self);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->closure);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->module_name);
    Py_CLEAR(function->type_params);
    return 0;
}

inline void function_dealloc(PyObject *self) {
    auto *function = reinterpret_cast<Function *>(self);
    PyObject_GC_UnTrack(self);
    if (function->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->param_names);
    PyObject_GC_Del(self);
}

// Binds like a Python function: a bound `method` on an instance, itself on the class.
inline PyObject *function_descr_get(PyObject *self, PyObject *instance, PyObject *) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

inline PyObject *function_repr(PyObject *self) {
    auto *function = reinterpret_cast<Function *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", function->qualname, self);
}

inline PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->name);
}

inline PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->qualname);
}

inline int set_string_field(PyObject *&field, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(field, Py_NewRef(value));
    return 0;
}

inline int set_name(PyObject *self, PyObject *value, void *) {
    return set_string_field(reinterpret_cast<Function *>(self)->name, value, "__name__");
}

inline int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_string_field(reinterpret_cast<Function *>(self)->qualname, value, "__qualname__");
}

inline PyObject *get_doc(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->doc);
}

inline int set_doc(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<Function *>(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

inline PyObject *get_module(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->module_name);
}

inline int set_module(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<Function *>(self)->module_name, Py_NewRef(value ? value : Py_None));
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000
// __type_params__, which every function has from 3.12: () until a tuple is set.
inline PyObject *get_type_params(PyObject *self, void *) {
    PyObject *type_params = reinterpret_cast<Function *>(self)->type_params;
    return type_params ? Py_NewRef(type_params) : PyTuple_New(0);
}

inline int set_type_params(PyObject *self, PyObject *value, void *) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<Function *>(self)->type_params, Py_NewRef(value));
    return 0;
}
#endif

// "(self, a, b=True)": read by inspect.signature.
inline PyObject *get_text_signature(PyObject *self, void *) {
    const FunctionDef &definition = *reinterpret_cast<Function *>(self)->definition;
    return guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        std::string text = "(";
        for (std::size_t i = 0; i < definition.param_count(); ++i) {
            text += i ? ", " : "";
            text += definition.params[i].name;
            if (definition.params[i].default_value != nullptr) {
                py::object shown = steal(PyObject_Repr(definition.params[i].default_value()));
                text += "=" + std::string(PyUnicode_AsUTF8(shown.ptr()));
            }
        }
        return PyUnicode_FromString((text + ")").c_str());
    });
}

inline PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject *function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(&t, 1);
        t.tp_name = "function";
        t.tp_basicsize = sizeof(Function);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(Function, vectorcall);
        t.tp_repr = function_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_weaklistoffset = offsetof(Function, weakrefs);
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(Function, dict);
        return t;
    }();
    return &type;
}

// Called from each module's exec slot, before any function is made.
inline int ready_function_type() {
    PyTypeObject *type = function_type();
    return (type->tp_flags & Py_TPFLAGS_READY) ? 0 : PyType_Ready(type);
}

} // namespace detail

// Makes a function from its definition. `globals` is the namespace its names are read from at call
// time; `closure` is what a nested function (a lambda) refers to.
inline py::object make_function(const FunctionDef &definition, py::handle globals,
                                py::handle module_name, py::handle closure = {}) {
    PyTypeObject *type = detail::function_type();
    py::object name = steal(PyUnicode_InternFromString(definition.name));
    py::object qualname = steal(PyUnicode_FromString(definition.qualname));
    py::object doc = definition.doc ? steal(PyUnicode_FromString(definition.doc)) : py::none();
    const std::size_t param_count = definition.param_count();
    py::object param_names = steal(PyTuple_New(static_cast<Py_ssize_t>(param_count)));
    for (std::size_t index = 0; index < param_count; ++index) {
        PyTuple_SET_ITEM(
            param_names.ptr(), static_cast<Py_ssize_t>(index),
            steal(PyUnicode_InternFromString(definition.params[index].name)).release().ptr());
    }
    py::object dict = steal(PyDict_New());
    py::object annotations = steal(PyDict_New());
    for (const auto &[parameter, annotation] : definition.annotations) {
        if (parameter != nullptr) {
            annotations[parameter] = py::str(annotation);
        }
    }
    if (definition.annotations[0].first != nullptr) {
        dict["__annotations__"] = annotations;
    }
    auto *function = PyObject_GC_New(Function, type);
    if (function == nullptr) {
        throw_python_error();
    }
    function->vectorcall = detail::function_vectorcall;
    function->definition = &definition;
    function->globals = Py_NewRef(globals.ptr());
    function->closure = closure ? Py_NewRef(closure.ptr()) : nullptr;
    function->name = name.release().ptr();
    function->qualname = qualname.release().ptr();
    function->module_name = Py_NewRef(module_name.ptr());
    function->doc = doc.release().ptr();
    function->dict = dict.release().ptr();
    function->weakrefs = nullptr;
    function->type_params = nullptr;
    function->param_names = param_names.release().ptr();
    PyObject_GC_Track(function);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(function));
}

} // namespace brenvo
