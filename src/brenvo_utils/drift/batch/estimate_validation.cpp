// What the estimate refuses before any Spark work: arguments of the wrong type or out of range,
// an untrained trainer, a frame whose columns, types or chunk column the drift model cannot read,
// and the counts of probabilities that are not probabilities (the fit and every call refuse
// them); and whether a frame's labels can be measured against its predictions.
#include "estimate.hpp"

#include <string>

namespace estimation {

// ---------------------------------------------------------------------------------------------
// Refusing what cannot be estimated, before any Spark work

void require_trained(py::handle trainer) {
    if (getattr(trainer, BRENVO_NAME("ddm_model")).is_none()) {
        fail(text("The trainer has no drift model: call generate_vantel() before estimating "
                  "accuracy."));
    }
}

// The frame's columns against what the trainer reads: one report of every finding.
void validate_columns(Call &call, py::handle trainer, py::handle frame, py::handle chunk_column) {
    py::object columns = getattr(frame, BRENVO_NAME("columns"));
    py::object report = brenvo::steal(PyDict_New());
    py::object missing_features = new_list();
    brenvo::for_each(getattr(trainer, BRENVO_NAME("feature_columns")), [&](py::handle name) {
        if (!contains(columns, name) && !contains(missing_features, name)) {
            append(missing_features, name);
        }
    });
    brenvo::report_nonempty(report, missing_features, "missing_feature_columns");
    brenvo::report_missing_column(report, columns, getattr(trainer, BRENVO_NAME("probability")),
                                  "missing_probability_column");
    if (!chunk_column.is_none()) {
        brenvo::report_missing_column(report, columns, chunk_column, "missing_chunk_column");
    }
    brenvo::refuse_reported(call, report);
}

// Spark's names of the types that it reads as numbers.
bool integral_type(const std::string &type) {
    return type == "tinyint" || type == "smallint" || type == "int" || type == "bigint";
}

bool numeric_type(const std::string &type) {
    return integral_type(type) || type == "float" || type == "double" ||
           type.rfind("decimal(", 0) == 0;
}

void require_probability_array(py::handle trainer, py::handle types) {
    py::object probability = getattr(trainer, BRENVO_NAME("probability"));
    py::object type_name = brenvo::steal(PyObject_GetItem(types.ptr(), probability.ptr()));
    const std::string type = utf8(type_name);
    const bool is_array = type.rfind("array<", 0) == 0 && type.back() == '>';
    if (!is_array) {
        fail(brenvo::format("The probability column '{}' is of type {}; the drift model reads an "
                            "array of class probabilities (convert a Spark ML vector with "
                            "pyspark.ml.functions.vector_to_array).",
                            {probability, type_name}));
    }
    if (!numeric_type(type.substr(6, type.size() - 7))) {
        fail(brenvo::format("The probability column '{}' is of type {}; the drift model reads an "
                            "array of numbers, the class probabilities.",
                            {probability, type_name}));
    }
}

// Whether a feature of type `given` reads as the drift model read its training type: any number
// for a numeric feature (the model assembles every one as a double); any whole number for a
// categorical one, whose categories are matched by their text (1 and 1.0 are different texts);
// the same type otherwise.
bool reads_alike(const std::string &trained, const std::string &given, bool categorical) {
    if (trained == given) {
        return true;
    }
    if (categorical) {
        return integral_type(trained) && integral_type(given);
    }
    return numeric_type(trained) && numeric_type(given);
}

// `trained`: the features' types in training (trained_types()).
void require_training_types(py::handle trainer, py::handle trained, py::handle types) {
    py::object categorical = getattr(trainer, BRENVO_NAME("categorical_columns"));
    py::object found = new_list();
    brenvo::for_each(getattr(trainer, BRENVO_NAME("feature_columns")), [&](py::handle name) {
        py::object trained_type = brenvo::call_method(trained, BRENVO_NAME("get"), {name});
        if (trained_type.is_none()) {
            return;
        }
        py::object given_type = brenvo::steal(PyObject_GetItem(types.ptr(), name.ptr()));
        const bool is_categorical = !categorical.is_none() && contains(categorical, name);
        if (!reads_alike(utf8(trained_type), utf8(given_type), is_categorical)) {
            append(found, brenvo::format("'{}' is {} (it was {} in training)",
                                         {name, given_type, trained_type}));
        }
    });
    if (PyList_GET_SIZE(found.ptr()) > 0) {
        fail(brenvo::format("Feature columns of another type than in training: {}; cast them to "
                            "the types the drift model was trained on (a categorical feature is "
                            "matched by its text, so 1 and 1.0 are different categories).",
                            {join_words(found)}));
    }
}

// Whether a type nests one that Spark cannot group or sort by (a map, a variant).
bool ungroupable_type(const std::string &type) {
    for (const char *word : {"map<", "variant"}) {
        const std::string token = word;
        for (std::size_t at = type.find(token); at != std::string::npos;
             at = type.find(token, at + 1)) {
            const bool starts =
                at == 0 || type[at - 1] == '<' || type[at - 1] == ':' || type[at - 1] == ',';
            const std::size_t after = at + token.size();
            const bool ends = token.back() == '<' || after == type.size() || type[after] == '>' ||
                              type[after] == ',';
            if (starts && ends) {
                return true;
            }
        }
    }
    return false;
}

void require_groupable_chunks(py::handle types, py::handle chunk_column) {
    if (chunk_column.is_none()) {
        return;
    }
    py::object type_name = brenvo::steal(PyObject_GetItem(types.ptr(), chunk_column.ptr()));
    if (ungroupable_type(utf8(type_name))) {
        fail(brenvo::format(
            "The chunk column '{}' is of type {}, which cannot be grouped; give "
            "chunks as a column of numbers, text or dates (a timestamp truncated to a day or an "
            "hour: one chunk per distinct value).",
            {chunk_column, type_name}));
    }
}

// "module.QualifiedName" of a value's type, as a traceback names it (a builtin's bare).
py::object type_name(py::handle value) {
    py::object type = brenvo::borrow(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
    py::object module = getattr(type, BRENVO_NAME("__module__"));
    py::object qualified = getattr(type, BRENVO_NAME("__qualname__"));
    if (brenvo::equal(module, text("builtins"))) {
        return qualified;
    }
    return brenvo::format("{}.{}", {module, qualified});
}

bool is_instance(py::handle value, py::handle type) {
    return brenvo::check(PyObject_IsInstance(value.ptr(), type.ptr())) != 0;
}

[[noreturn]] void type_error(py::handle message) { brenvo::raise(PyExc_TypeError, message); }

// `Vantel`, `AccuracyEstimator` and `DataFrame` are read from the module's namespace now. Whether
// `trainer` is a fitted AccuracyEstimator (rather than a Vantel).
bool require_argument_types(Call &call, py::handle trainer, py::handle frame) {
    py::object vantel = global(call, BRENVO_NAME("Vantel"));
    py::object estimator = global(call, BRENVO_NAME("AccuracyEstimator"));
    py::object data_frame = global(call, BRENVO_NAME("DataFrame"));
    const bool kept = is_instance(trainer, estimator);
    if (!kept && !is_instance(trainer, vantel)) {
        const bool swapped = is_instance(trainer, data_frame) &&
                             (is_instance(frame, vantel) || is_instance(frame, estimator));
        type_error(brenvo::format(
            "trainer must be a Vantel or an AccuracyEstimator, not {}{}",
            {type_name(trainer),
             text(swapped ? " (the trainer comes first: estimate_accuracy(trainer, frame))"
                          : "")}));
    }
    if (!is_instance(frame, data_frame)) {
        py::object name = type_name(frame);
        const bool pandas = utf8(name).rfind("pandas.", 0) == 0;
        type_error(brenvo::format(
            "frame must be a Spark DataFrame (pyspark.sql.DataFrame), not {}{}",
            {name, text(pandas ? " (spark.createDataFrame(frame) makes one)" : "")}));
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Probabilities that are not probabilities

// Rows whose class probabilities sum to 1 give or take this much pass: single-precision ones, and
// ones rounded to three decimals (up to ten classes), do. The mistakes it is there for are far
// off: percentages sum to 100, logits and unnormalised scores to anything.
constexpr double sum_tolerance = 0.005;

ProbabilityFaults probability_faults(Call &call, py::handle items) {
    py::object known = literal(call, Py_True);
    py::object total = literal(call, real(0.0));
    brenvo::for_each(items, [&](py::handle item) {
        py::object present = brenvo::call_method(item, BRENVO_NAME("isNotNull"));
        py::object nan = spark_function(call, BRENVO_NAME("isnan"), {item});
        known = binary(known, binary(present, invert(nan), PyNumber_And), PyNumber_And);
        total = binary(total, item, PyNumber_Add);
    });
    py::object functions = global(call, BRENVO_NAME("F"));
    py::object lowest = call_star(getattr(functions, BRENVO_NAME("least")), items);
    py::object highest = call_star(getattr(functions, BRENVO_NAME("greatest")), items);
    py::object outside = binary(comparison(lowest, integer(0), Py_LT),
                                comparison(highest, integer(1), Py_GT), PyNumber_Or);
    py::object gap =
        spark_function(call, BRENVO_NAME("abs"), {binary(total, integer(1), PyNumber_Subtract)});
    return {binary(known, outside, PyNumber_And),
            binary(known, comparison(gap, real(sum_tolerance), Py_GT), PyNumber_And)};
}

// The findings of a count of faulty rows, as words; an empty list when there are none.
py::object probability_findings(long wrong_length, long out_of_range, long unnormalised,
                                Py_ssize_t classes) {
    py::object findings = new_list();
    if (wrong_length > 0) {
        append(findings,
               brenvo::format("{} arrays whose length is not the {} classes the drift "
                              "model was trained on",
                              {integer(wrong_length), integer(static_cast<long>(classes))}));
    }
    if (out_of_range > 0) {
        append(findings, brenvo::format("{} arrays with a probability outside [0, 1]",
                                        {integer(out_of_range)}));
    }
    if (unnormalised > 0) {
        append(findings, brenvo::format("{} arrays whose probabilities do not sum to 1 (within {})",
                                        {integer(unnormalised), real(sum_tolerance)}));
    }
    return findings;
}

// ---------------------------------------------------------------------------------------------
// Whether the labels can be measured

// Whether the frame's labels can be compared with its predictions: it has both columns, of one
// type or both numbers. Of two other types (labels "yes"/"no", predictions 0/1) no comparison is
// sound: Spark would cast one to the other's type, which fails the whole call under ANSI mode
// and, without it, makes every label a null that reads as a wrong prediction. `actual` is then
// left out (None), and a warning says why.
bool labels_comparable(Call &call, py::handle trainer, py::handle types) {
    py::object label_column = getattr(trainer, BRENVO_NAME("label_column"));
    py::object prediction_column = getattr(trainer, BRENVO_NAME("prediction"));
    py::object label_type = brenvo::call_method(types, BRENVO_NAME("get"), {label_column});
    py::object prediction_type =
        brenvo::call_method(types, BRENVO_NAME("get"), {prediction_column});
    if (label_type.is_none() || prediction_type.is_none()) {
        return false;
    }
    const std::string label = utf8(label_type);
    const std::string prediction = utf8(prediction_type);
    if (label == prediction || (numeric_type(label) && numeric_type(prediction))) {
        return true;
    }
    py::object message = brenvo::format(
        "The label column '{}' is of type {} and the prediction column '{}' of type {}: a label "
        "is compared with a prediction only when both are numbers or both of one type, so "
        "'actual' is left out (None). Give both one type (the labels mapped to the "
        "predictions' values) to measure it.",
        {label_column, label_type, prediction_column, prediction_type});
    brenvo::call(getattr(global(call, BRENVO_NAME("warnings")), BRENVO_NAME("warn")), {message});
    return false;
}

// ---------------------------------------------------------------------------------------------
// The arguments of a call

// The tolerance of the alerts: a number in [0, 1).
double tolerance_value(py::handle tolerance) {
    if (PyBool_Check(tolerance.ptr()) ||
        !(PyFloat_Check(tolerance.ptr()) || PyLong_Check(tolerance.ptr()))) {
        PyErr_Format(PyExc_TypeError, "tolerance must be a number, not %.200s",
                     Py_TYPE(tolerance.ptr())->tp_name);
        brenvo::throw_python_error();
    }
    const double value = as_double_value(tolerance);
    if (!(value >= 0.0 && value < 1.0)) {
        brenvo::raise(PyExc_ValueError,
                      brenvo::format("tolerance is a drop in accuracy as a fraction, at least 0 "
                                     "and below 1 (0.02 is two points), not {!r}",
                                     {tolerance}));
    }
    return value;
}

// A switch argument (`name`: its name in the error): True or False, nothing else.
bool switch_value(py::handle value, const char *name) {
    if (!PyBool_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be True or False, not %.200s", name,
                     Py_TYPE(value.ptr())->tp_name);
        brenvo::throw_python_error();
    }
    return value.ptr() == Py_True;
}

// class_shift: True, False, or None (the default), which widens the band where the estimator
// knows the trainer's class shares.
std::optional<bool> class_shift_value(py::handle value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    if (!PyBool_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "class_shift must be True, False or None, not %.200s",
                     Py_TYPE(value.ptr())->tp_name);
        brenvo::throw_python_error();
    }
    return value.ptr() == Py_True;
}

// The most chunks a call returns: a whole number, at least 1.
long max_chunks_value(py::handle max_chunks) {
    if (PyBool_Check(max_chunks.ptr()) || !PyLong_Check(max_chunks.ptr())) {
        PyErr_Format(PyExc_TypeError, "max_chunks must be an int, not %.200s",
                     Py_TYPE(max_chunks.ptr())->tp_name);
        brenvo::throw_python_error();
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(max_chunks.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        brenvo::raise(PyExc_ValueError,
                      brenvo::format("max_chunks is the most chunks a call returns, at least 1, "
                                     "not {!r}",
                                     {max_chunks}));
    }
    // Spark's limit takes an int: a larger bound is no bound.
    constexpr long most = 2147483646;
    return overflow > 0 || value > most ? most : value;
}

} // namespace estimation
