// The estimate module's own declarations, shared by its files: estimate.cpp (the entry point
// and the module body), estimate_validation.cpp (what is refused before any Spark work),
// estimate_fit.cpp (the calibrator, fitted once per trained model), estimate_correction.cpp (its
// correctness model) and estimate_figures.cpp (the
// rows of one call prepared, judged and aggregated in one job). It holds the small helpers every
// file uses, the structures that pass between files, and the functions one file calls in another.
// The files' functions live in namespace `estimation`; each file's own are not declared here.
#pragma once

#include <brenvo/native.hpp>
#include <brenvo/spark.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace estimation {

using brenvo::Call, brenvo::call_star, brenvo::column_types, brenvo::comparison, brenvo::fail;
using brenvo::FunctionDef, brenvo::getattr, brenvo::global, brenvo::integer, brenvo::text;

// ---------------------------------------------------------------------------------------------
// Small helpers

inline py::object new_list() { return brenvo::steal(PyList_New(0)); }

inline void append(py::handle list, py::handle item) {
    brenvo::check(PyList_Append(list.ptr(), item.ptr()));
}

inline bool contains(py::handle container, py::handle item) {
    return brenvo::check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// frame.method(*arguments)
inline py::object call_method_star(py::handle frame, PyObject *method, py::handle arguments) {
    return call_star(getattr(frame, method), arguments);
}

// F.<function>(*arguments), with `F` read from the module namespace now.
inline py::object spark_function(Call &call, PyObject *function,
                                 std::initializer_list<py::handle> arguments) {
    return brenvo::call(getattr(global(call, BRENVO_NAME("F")), function), arguments);
}

// F.col of a column by its exact name: quoted, so that a dot in it is part of the name and not a
// struct field access.
inline py::object column(Call &call, py::handle name) {
    py::object escaped = brenvo::call_method(name, BRENVO_NAME("replace"), {text("`"), text("``")});
    return spark_function(call, BRENVO_NAME("col"), {brenvo::format("`{}`", {escaped})});
}

inline py::object literal(Call &call, py::handle value) {
    return spark_function(call, BRENVO_NAME("lit"), {value});
}

inline py::object alias(py::handle expression, py::handle name) {
    return brenvo::call_method(expression, BRENVO_NAME("alias"), {name});
}

inline py::object binary(py::handle left, py::handle right, binaryfunc operation) {
    return brenvo::steal(operation(left.ptr(), right.ptr()));
}

inline py::object invert(py::handle expression) {
    return brenvo::steal(PyNumber_Invert(expression.ptr()));
}

// F.when(condition, value): null where the condition does not hold.
inline py::object when(Call &call, py::handle condition, py::handle value) {
    return spark_function(call, BRENVO_NAME("when"), {condition, value});
}

// F.count(F.when(condition, 1)).alias(name): the rows where the condition holds, as an aggregate.
inline py::object count_rows_where(Call &call, py::handle condition, const char *name) {
    py::object counted =
        spark_function(call, BRENVO_NAME("count"), {when(call, condition, integer(1))});
    return alias(counted, text(name));
}

inline py::object field(py::handle row, py::handle name) {
    return brenvo::steal(PyObject_GetItem(row.ptr(), name.ptr()));
}

inline py::object real(double value) { return brenvo::steal(PyFloat_FromDouble(value)); }

inline std::string utf8(py::handle value) {
    const char *bytes = PyUnicode_AsUTF8(value.ptr());
    if (bytes == nullptr) {
        brenvo::throw_python_error();
    }
    return bytes;
}

// "a", "a and b", "a, b and c"
inline py::object join_words(py::handle words) {
    const Py_ssize_t count = PyList_GET_SIZE(words.ptr());
    if (count == 1) {
        return brenvo::steal(PySequence_GetItem(words.ptr(), 0));
    }
    py::object head = brenvo::steal(PySequence_GetSlice(words.ptr(), 0, count - 1));
    py::object last = brenvo::steal(PySequence_GetItem(words.ptr(), count - 1));
    py::object joined = brenvo::steal(PyUnicode_Join(text(", ").ptr(), head.ptr()));
    return brenvo::format("{} and {}", {joined, last});
}

inline py::object as_double(py::handle expression) {
    return brenvo::call_method(expression, BRENVO_NAME("cast"), {text("double")});
}

// A column name of the trainer's scheme: "<stem>_<build_id>".
inline py::object generated_name(py::handle trainer, const char *stem) {
    return brenvo::format("{}_{}", {text(stem), getattr(trainer, BRENVO_NAME("build_id"))});
}

inline py::object class_column_name(py::handle trainer, py::handle index) {
    return brenvo::format("{}_{}_{}", {getattr(trainer, BRENVO_NAME("probability")),
                                       getattr(trainer, BRENVO_NAME("build_id")), index});
}

inline Py_ssize_t class_count(py::handle trainer) {
    Py_ssize_t count = PyObject_Length(getattr(trainer, BRENVO_NAME("class_labels")).ptr());
    if (count < 0) {
        brenvo::throw_python_error();
    }
    return count;
}

inline double as_double_value(py::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    return value;
}

inline long as_long_value(py::handle number) {
    long value = PyLong_AsLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// What more than one file reads

// Names of the internal columns of one call.
struct Names {
    py::object chunk;        // the caller's chunk value
    py::object wrong_length; // true where the probability array has another length
    py::object out_of_range; // true where a probability lies outside [0, 1]
    py::object unnormalised; // true where the probabilities do not sum to 1
    py::object correct;      // the drift label where the row is labelled and predicted, else null
};

// Conditions on a row's class probabilities (double columns, null where the array does not fit),
// each false where one of them is null or NaN: such a row is incomplete and counted as such.
struct ProbabilityFaults {
    py::object out_of_range; // a probability below 0 or above 1
    py::object unnormalised; // the probabilities do not sum to 1
};

// Appended to a refusal of probabilities that are not probabilities.
inline constexpr const char *probability_hint =
    " Class probabilities are fractions that sum to 1 on each row: percentages, logits (a "
    "rawPrediction column) and unnormalised scores are not.";

// The normal distribution's two-sided 95% critical value, for the band and the calibration's
// blocks.
constexpr double z_95 = 1.96;

// The correctness model's folds (estimate_fit.cpp).
constexpr long correctness_folds = 5;

// A row's calibration block (the regression and its bucket) and its signed spread: with two
// classes a row predicted as the first class reads 1 - the regression's value, so the block's
// error moves it the other way.
struct CalibrationBlock {
    py::object regression;
    py::object bucket;
    py::object spread;
};

// The aggregation, in two steps: by chunk and calibration block first (`partial`), then by
// chunk (`total`), which adds up the first step's figures: a count or a sum as the sum of its
// parts, a mean as the sum of its parts' sums over the sum of their counts. The calibration's
// spread is summed within a block in the first step and squared in the second.
struct Aggregates {
    py::object partial;
    py::object total;
};

// The aggregate expressions: the result's figures, the sums its band is made of, and the counts
// of faulty probabilities; and the first step's grouping by calibration block.
struct Figures {
    Aggregates aggregates;
    py::object blocks; // the first step's grouping columns beside the chunk
    py::object rows;   // the rows aggregated: the judged rows with their estimates
    py::object drift;  // the drift counts' partial rows (drift_rows()), or None
};

// ---------------------------------------------------------------------------------------------
// Refusals and argument checks (estimate_validation.cpp)

void require_trained(py::handle trainer);
py::object type_name(py::handle value);
// Spark's names of the whole-number types.
bool integral_type(const std::string &type);
void validate_columns(Call &call, py::handle trainer, py::handle frame, py::handle chunk_column);
void require_probability_array(py::handle trainer, py::handle types);
void require_training_types(py::handle trainer, py::handle trained, py::handle types);
void require_groupable_chunks(py::handle types, py::handle chunk_column);
bool require_argument_types(Call &call, py::handle trainer, py::handle frame);
ProbabilityFaults probability_faults(Call &call, py::handle items);
py::object probability_findings(long wrong_length, long out_of_range, long unnormalised,
                                Py_ssize_t classes);
bool labels_comparable(Call &call, py::handle trainer, py::handle types);
double tolerance_value(py::handle tolerance);
long max_chunks_value(py::handle max_chunks);
bool switch_value(py::handle value, const char *name);
std::optional<bool> class_shift_value(py::handle value);

// ---------------------------------------------------------------------------------------------
// The fit (estimate_fit.cpp)

py::object confidence(Call &call, py::handle trainer);
py::object add_calibration_inputs(Call &call, py::handle trainer, py::handle frame);
py::object calibrated_probability(Call &call, py::handle trainer, py::handle judged);
CalibrationBlock calibration_block(Call &call, py::handle trainer, py::handle counts,
                                   py::handle calibrated_confidence);
py::object calibrator(Call &call, py::handle trainer, py::handle model);

// ---------------------------------------------------------------------------------------------
// The correctness model (estimate_correction.cpp)

py::object fit_correction(Call &call, py::handle trainer, py::handle isotonic, long labelled_rows);
py::object correction(Call &call, py::handle trainer, py::handle bins, py::handle coefficients);
// Per kept feature of the correctness model: its first code among the drift's codes, its number
// of bins, and where it stands among the drift's features.
struct KeptCode {
    std::size_t first;
    std::size_t size;
    std::size_t feature;
};
using KeptCodes = std::vector<KeptCode>;
KeptCodes kept_codes(py::handle bins, py::handle entries);
std::vector<double> fold_corrections(py::handle coefficients, const KeptCodes &codes,
                                     const std::vector<double> &coded, long rows);
// A frame with what each row's bins are read from, and per feature its bin as SQL (bin_rows()),
// and for a categorical one whether its category is one of the kept ones ("false" where none was
// kept; empty for a numeric one). The drift's counts read `known` where they test the rows
// outside the reference apart from the bins (drift_rows()).
struct BinnedRows {
    py::object frame;
    std::vector<std::string> bins;
    std::vector<std::string> known;
};
BinnedRows bin_rows(Call &call, py::handle trainer, py::handle frame, py::handle entries,
                    const char *stem, py::handle types);
py::object add_bins(Call &call, py::handle trainer, const KeptCodes &codes,
                    const BinnedRows &binned, py::handle frame);
// The bins of an entry of the drift's reference, as fit_bins() gives them: (name, categorical,
// values).
py::object bins_of(py::handle entry);
std::string sql_name(py::handle name);
std::string sql_double(double value);
std::string sql_double_array(const double *values, std::size_t count);
py::object sql(Call &call, const std::string &expression);

// ---------------------------------------------------------------------------------------------
// Which inputs moved (estimate_drift.cpp)

py::object drift_reference(py::handle bins, const std::vector<double> &counts, py::handle ranges,
                           py::handle seen, long trainer_rows);
py::object drift_rows(Call &call, py::handle trainer, py::handle drift, const BinnedRows &binned,
                      py::handle complete, py::handle chunk);
py::object drift_total(Call &call, py::handle trainer);
// A chunk's complete rows per code of drift_rows() (the reference's `entries`, the third item of
// drift_reference()), from the collected row's counts; the last code counts the rows outside the
// reference.
std::vector<double> code_rows(py::handle row, py::handle entries);
// `coded`: the chunk's code_rows().
void drift_results(py::handle row, py::handle drift, const std::vector<double> &coded,
                   double tolerance, py::handle result);
std::vector<std::size_t> code_offsets(py::handle entries);

// ---------------------------------------------------------------------------------------------
// The rows of one call and their figures (estimate_figures.cpp)

py::object prepare(Call &call, py::handle trainer, py::handle frame, py::handle chunk_column,
                   const Names &names, bool labelled);
py::object completeness(Call &call, py::handle trainer, py::handle frame);
Figures figures(Call &call, py::handle trainer, py::handle frame, const BinnedRows &binned,
                py::handle judged, py::handle block_rows, py::handle bins, py::handle coefficients,
                py::handle drift, const Names &names, bool class_shift);
void add_count(Call &call, Aggregates &aggregates, py::handle condition, const char *name);
void set_key(py::handle result, const char *key, py::handle value);
py::object collect(Call &call, const Figures &figures, py::handle chunk_column, const Names &names,
                   long max_chunks);
void refuse_too_many_chunks(py::handle rows, py::handle chunk_column, long max_chunks);
void refuse_faulty_probabilities(py::handle trainer, py::handle rows);
py::object results(py::handle rows, py::handle chunk_column, const Names &names,
                   py::handle reference, py::handle drift, double tolerance,
                   py::handle coefficients, const KeptCodes &codes, py::handle shares);

// ---------------------------------------------------------------------------------------------
// The fitted estimator (estimate_estimator.cpp) and the defaults its methods share with
// estimate_accuracy() (estimate.cpp)

PyObject *default_none();
PyObject *default_false();
PyObject *default_tolerance();
PyObject *default_max_chunks();
py::object kept_entry(py::handle estimator);
py::object trained_types(py::handle source, bool kept);
py::object accuracy_estimator_class(brenvo::ModuleBody &body);
py::object fit_estimator_function(brenvo::ModuleBody &body);

} // namespace estimation
