// brenvo_utils.drift.batch.estimate: the client model's accuracy on scored rows that have no
// label yet, estimated with a trained Vantel.
//
// New rows are prepared as generate_vantel() prepared its training rows, judged by the drift
// model, and reduced to one row of figures per chunk in a single aggregation, so a call starts
// one Spark job whatever the number of chunks. The calibrator of the estimate is fitted once per
// trained model on the trainer's labelled rows and kept in the module's `calibrators`.
// Every module-level name and every trainer attribute is looked up at the time of use.
#include <brenvo/native.hpp>
#include <brenvo/spark.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using brenvo::Call, brenvo::call_star, brenvo::column_types, brenvo::comparison, brenvo::fail;
using brenvo::FunctionDef, brenvo::getattr, brenvo::global, brenvo::integer, brenvo::text;

// ---------------------------------------------------------------------------------------------
// Small helpers

py::object new_list() { return brenvo::steal(PyList_New(0)); }

void append(py::handle list, py::handle item) {
    brenvo::check(PyList_Append(list.ptr(), item.ptr()));
}

bool contains(py::handle container, py::handle item) {
    return brenvo::check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// frame.method(*arguments)
py::object call_method_star(py::handle frame, PyObject *method, py::handle arguments) {
    return call_star(getattr(frame, method), arguments);
}

// F.<function>(*arguments), with `F` read from the module namespace now.
py::object spark_function(Call &call, PyObject *function,
                          std::initializer_list<py::handle> arguments) {
    return brenvo::call(getattr(global(call, BRENVO_NAME("F")), function), arguments);
}

// F.col of a column by its exact name: quoted, so that a dot in it is part of the name and not a
// struct field access.
py::object column(Call &call, py::handle name) {
    py::object escaped = brenvo::call_method(name, BRENVO_NAME("replace"), {text("`"), text("``")});
    return spark_function(call, BRENVO_NAME("col"), {brenvo::format("`{}`", {escaped})});
}

py::object literal(Call &call, py::handle value) {
    return spark_function(call, BRENVO_NAME("lit"), {value});
}

py::object alias(py::handle expression, py::handle name) {
    return brenvo::call_method(expression, BRENVO_NAME("alias"), {name});
}

py::object binary(py::handle left, py::handle right, binaryfunc operation) {
    return brenvo::steal(operation(left.ptr(), right.ptr()));
}

py::object invert(py::handle expression) {
    return brenvo::steal(PyNumber_Invert(expression.ptr()));
}

// F.when(condition, value): null where the condition does not hold.
py::object when(Call &call, py::handle condition, py::handle value) {
    return spark_function(call, BRENVO_NAME("when"), {condition, value});
}

py::object count_where(Call &call, py::handle condition, const char *name) {
    py::object counted =
        spark_function(call, BRENVO_NAME("count"), {when(call, condition, integer(1))});
    return alias(counted, text(name));
}

py::object field(py::handle row, py::handle name) {
    return brenvo::steal(PyObject_GetItem(row.ptr(), name.ptr()));
}

py::object real(double value) { return brenvo::steal(PyFloat_FromDouble(value)); }

std::string utf8(py::handle value) {
    const char *bytes = PyUnicode_AsUTF8(value.ptr());
    if (bytes == nullptr) {
        brenvo::throw_python_error();
    }
    return bytes;
}

// "a", "a and b", "a, b and c"
py::object join_words(py::handle words) {
    const Py_ssize_t count = PyList_GET_SIZE(words.ptr());
    if (count == 1) {
        return brenvo::steal(PySequence_GetItem(words.ptr(), 0));
    }
    py::object head = brenvo::steal(PySequence_GetSlice(words.ptr(), 0, count - 1));
    py::object last = brenvo::steal(PySequence_GetItem(words.ptr(), count - 1));
    py::object joined = brenvo::steal(PyUnicode_Join(text(", ").ptr(), head.ptr()));
    return brenvo::format("{} and {}", {joined, last});
}

py::object as_double(py::handle expression) {
    return brenvo::call_method(expression, BRENVO_NAME("cast"), {text("double")});
}

// A column name of the trainer's scheme: "<stem>_<build_id>".
py::object generated_name(py::handle trainer, const char *stem) {
    return brenvo::format("{}_{}", {text(stem), getattr(trainer, BRENVO_NAME("build_id"))});
}

py::object class_column_name(py::handle trainer, py::handle index) {
    return brenvo::format("{}_{}_{}", {getattr(trainer, BRENVO_NAME("probability")),
                                       getattr(trainer, BRENVO_NAME("build_id")), index});
}

Py_ssize_t class_count(py::handle trainer) {
    Py_ssize_t count = PyObject_Length(getattr(trainer, BRENVO_NAME("class_labels")).ptr());
    if (count < 0) {
        brenvo::throw_python_error();
    }
    return count;
}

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

void require_training_types(py::handle trainer, py::handle types) {
    py::object trained = column_types(getattr(trainer, BRENVO_NAME("spark_df")));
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

// `Vantel` and `DataFrame` are read from the module's namespace now.
void require_argument_types(Call &call, py::handle trainer, py::handle frame) {
    py::object vantel = global(call, BRENVO_NAME("Vantel"));
    py::object data_frame = global(call, BRENVO_NAME("DataFrame"));
    if (!is_instance(trainer, vantel)) {
        const bool swapped = is_instance(trainer, data_frame) && is_instance(frame, vantel);
        type_error(brenvo::format(
            "trainer must be a Vantel, not {}{}",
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
}

// ---------------------------------------------------------------------------------------------
// Probabilities that are not probabilities

// Rows whose class probabilities sum to 1 give or take this much pass: single-precision ones, and
// ones rounded to three decimals (up to ten classes), do. The mistakes it is there for are far
// off: percentages sum to 100, logits and unnormalised scores to anything.
constexpr double sum_tolerance = 0.005;

// Conditions on a row's class probabilities (double columns, null where the array does not fit),
// each false where one of them is null or NaN: such a row is incomplete and counted as such.
struct ProbabilityFaults {
    py::object out_of_range; // a probability below 0 or above 1
    py::object unnormalised; // the probabilities do not sum to 1
};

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

const char *const probability_hint =
    " Class probabilities are fractions that sum to 1 on each row: percentages, logits (a "
    "rawPrediction column) and unnormalised scores are not.";

// ---------------------------------------------------------------------------------------------
// Preparing the rows as generate_vantel() prepared its own

// Names of the internal columns of one call.
struct Names {
    py::object chunk;        // the caller's chunk value
    py::object wrong_length; // true where the probability array has another length
    py::object out_of_range; // true where a probability lies outside [0, 1]
    py::object unnormalised; // true where the probabilities do not sum to 1
    py::object correct;      // the drift label where the row is labelled and predicted, else null
};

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

// The drift label of a labelled row (1 where the client model's prediction equals the label, as
// generate_vantel() derives it), null where the label or the prediction is missing (a row that
// was not predicted is neither right nor wrong); all null unless `labelled`
// (labels_comparable()).
py::object correctness(Call &call, py::handle trainer, bool labelled) {
    if (!labelled) {
        return brenvo::call_method(literal(call, Py_None), BRENVO_NAME("cast"), {text("int")});
    }
    py::object label_column = getattr(trainer, BRENVO_NAME("label_column"));
    py::object prediction_column = getattr(trainer, BRENVO_NAME("prediction"));
    py::object label = column(call, label_column);
    py::object prediction = column(call, prediction_column);
    py::object right = when(call, comparison(label, prediction, Py_EQ), integer(1));
    py::object drift_label = brenvo::call_method(right, BRENVO_NAME("otherwise"), {integer(0)});
    py::object both =
        binary(brenvo::call_method(label, BRENVO_NAME("isNotNull")),
               brenvo::call_method(prediction, BRENVO_NAME("isNotNull")), PyNumber_And);
    return when(call, both, drift_label);
}

// The prepared frame: the feature columns, one column per class, the gap between the two
// highest probabilities (as generate_vantel() derives them), and the internal columns. The
// probabilities are read as doubles whatever their element type; an array of another length
// gives nulls instead of reading past its end.
py::object prepare(Call &call, py::handle trainer, py::handle frame, py::handle chunk_column,
                   const Names &names, bool labelled) {
    py::object probability = column(call, getattr(trainer, BRENVO_NAME("probability")));
    const Py_ssize_t classes = class_count(trainer);
    py::object size = spark_function(call, BRENVO_NAME("size"), {probability});
    py::object fits = comparison(size, integer(classes), Py_EQ);

    py::object selected = new_list();
    brenvo::for_each(getattr(trainer, BRENVO_NAME("feature_columns")),
                     [&](py::handle name) { append(selected, column(call, name)); });
    py::object items = new_list();
    for (Py_ssize_t index = 0; index < classes; ++index) {
        py::object position = integer(index);
        py::object item = brenvo::call_method(probability, BRENVO_NAME("getItem"), {position});
        append(items, when(call, fits, as_double(item)));
        append(selected,
               alias(when(call, fits, as_double(item)), class_column_name(trainer, position)));
    }
    py::object sorted = spark_function(call, BRENVO_NAME("array_sort"), {probability});
    py::object ranked = spark_function(call, BRENVO_NAME("reverse"), {sorted});
    py::object margin = binary(brenvo::call_method(ranked, BRENVO_NAME("getItem"), {integer(0)}),
                               brenvo::call_method(ranked, BRENVO_NAME("getItem"), {integer(1)}),
                               PyNumber_Subtract);
    append(selected, alias(when(call, fits, margin),
                           getattr(trainer, BRENVO_NAME("ddm_probability_diff_col"))));

    py::object chunk = chunk_column.is_none() ? literal(call, Py_None) : column(call, chunk_column);
    append(selected, alias(chunk, names.chunk));
    py::object present = brenvo::call_method(probability, BRENVO_NAME("isNotNull"));
    append(selected, alias(binary(present, invert(fits), PyNumber_And), names.wrong_length));
    ProbabilityFaults faults = probability_faults(call, items);
    append(selected, alias(faults.out_of_range, names.out_of_range));
    append(selected, alias(faults.unnormalised, names.unnormalised));
    append(selected, alias(correctness(call, trainer, labelled), names.correct));
    return call_method_star(frame, BRENVO_NAME("select"), selected);
}

// True where every input of the drift model is present: generate_vantel() drops the other rows
// (dropna, which counts NaN as missing in floating-point columns).
py::object completeness(Call &call, py::handle trainer, py::handle frame) {
    py::object types = column_types(frame);
    py::object condition = literal(call, Py_True);
    auto require = [&](py::handle name, bool floating) {
        py::object value = column(call, name);
        py::object known = brenvo::call_method(value, BRENVO_NAME("isNotNull"));
        if (floating) {
            py::object nan = spark_function(call, BRENVO_NAME("isnan"), {value});
            known = binary(known, invert(nan), PyNumber_And);
        }
        condition = binary(condition, known, PyNumber_And);
    };
    py::object float_types = brenvo::steal(Py_BuildValue("(ss)", "double", "float"));
    brenvo::for_each(getattr(trainer, BRENVO_NAME("feature_columns")), [&](py::handle name) {
        py::object type_name = brenvo::call_method(types, BRENVO_NAME("get"), {name});
        require(name, contains(float_types, type_name));
    });
    for (Py_ssize_t index = 0; index < class_count(trainer); ++index) {
        require(class_column_name(trainer, integer(index)), true);
    }
    require(getattr(trainer, BRENVO_NAME("ddm_probability_diff_col")), true);
    return condition;
}

// ---------------------------------------------------------------------------------------------
// Calibration

py::object class_columns(Call &call, py::handle trainer) {
    py::object classes = new_list();
    for (Py_ssize_t index = 0; index < class_count(trainer); ++index) {
        append(classes, column(call, class_column_name(trainer, integer(index))));
    }
    return classes;
}

// The client model's confidence: its highest class probability.
py::object confidence(Call &call, py::handle trainer) {
    return call_star(getattr(global(call, BRENVO_NAME("F")), BRENVO_NAME("greatest")),
                     class_columns(call, trainer));
}

// The client model's predicted class: the index of its highest class probability (the first of
// equal ones), as the argmax that made its prediction.
py::object predicted_class(Call &call, py::handle trainer) {
    py::object highest = confidence(call, trainer);
    py::object result = literal(call, Py_None);
    for (Py_ssize_t index = class_count(trainer) - 1; index >= 0; --index) {
        py::object position = integer(index);
        py::object probability = column(call, class_column_name(trainer, position));
        py::object chosen = when(call, comparison(probability, highest, Py_EQ), position);
        result = brenvo::call_method(chosen, BRENVO_NAME("otherwise"), {result});
    }
    return result;
}

// The calibrated probability that the client model is right about a row it assigns to `index`.
py::object calibrated_name(py::handle trainer, py::handle index) {
    return brenvo::format("{}_{}", {generated_name(trainer, "calibrated"), index});
}

// frame with the calibrator's inputs, as doubles (the trainer's rows keep the element type of
// its probability arrays, and the isotonic regression reads doubles only): the client model's
// confidence, its predicted class, and the second class's probability.
py::object add_calibration_inputs(Call &call, py::handle trainer, py::handle frame) {
    py::object with_confidence = brenvo::call_method(
        frame, BRENVO_NAME("withColumn"),
        {generated_name(trainer, "confidence"), as_double(confidence(call, trainer))});
    py::object with_second =
        brenvo::call_method(with_confidence, BRENVO_NAME("withColumn"),
                            {generated_name(trainer, "second_probability"),
                             as_double(column(call, class_column_name(trainer, integer(1))))});
    return brenvo::call_method(
        with_second, BRENVO_NAME("withColumn"),
        {generated_name(trainer, "predicted_class"), predicted_class(call, trainer)});
}

// The client model's class probabilities calibrated against the labels by isotonic regression
// on every labelled row of the trainer. Only the client model's own probabilities are calibrated:
// the drift model's are over-confident on the rows it was trained on, and the rows it was not
// trained on (a fifth) are too few to calibrate as well as all of them do. With more than two
// classes the trainer keeps whether a row was predicted right but not its label: one regression
// of correctness on the confidence per predicted class; a class the client model never predicts
// on those rows gets none, and its rows keep their confidence.
// Spark sorts the regression's rows into as many partitions as they come in, and pools each
// partition in memory: many rows come in partitions of about isotonic_partition_rows, so that
// no task holds more (the pooled regression is the same whatever the partitioning).
constexpr long isotonic_partition_rows = 500000;

py::object fit_isotonic(Call &call, py::handle trainer, long labelled_rows) {
    py::object inputs =
        add_calibration_inputs(call, trainer, getattr(trainer, BRENVO_NAME("spark_df")));
    if (labelled_rows > 2 * isotonic_partition_rows) {
        const long partitions =
            (labelled_rows + isotonic_partition_rows - 1) / isotonic_partition_rows;
        inputs = brenvo::call_method(inputs, BRENVO_NAME("repartition"), {integer(partitions)});
    }
    py::object target = generated_name(trainer, "calibration_target");
    py::object label = column(call, getattr(trainer, BRENVO_NAME("ddm_label_col")));
    py::object labelled =
        brenvo::call_method(inputs, BRENVO_NAME("withColumn"), {target, as_double(label)});

    py::object predicted_name = generated_name(trainer, "predicted_class");
    py::object predicted = column(call, predicted_name);
    if (class_count(trainer) == 2) {
        // Two classes: the label is known on every row, so one regression of "the label is the
        // second class" on that class's probability calibrates both sides at once.
        py::object second = integer(1);
        py::object is_second = brenvo::call_method(
            when(call, comparison(predicted, second, Py_EQ), label), BRENVO_NAME("otherwise"),
            {binary(integer(1), label, PyNumber_Subtract)});
        py::object rows =
            brenvo::call_method(inputs, BRENVO_NAME("withColumn"), {target, as_double(is_second)});
        py::object regression = brenvo::call(
            global(call, BRENVO_NAME("IsotonicRegression")), {},
            {{BRENVO_NAME("featuresCol"), generated_name(trainer, "second_probability")},
             {BRENVO_NAME("labelCol"), target},
             {BRENVO_NAME("predictionCol"), generated_name(trainer, "calibrated_second")}});
        py::object stages = new_list();
        append(stages, brenvo::call_method(regression, BRENVO_NAME("fit"), {rows}));
        return brenvo::call(global(call, BRENVO_NAME("PipelineModel")), {stages});
    }
    py::object distinct = brenvo::call_method(
        brenvo::call_method(labelled, BRENVO_NAME("select"), {predicted}), BRENVO_NAME("distinct"));
    py::object present = new_list();
    brenvo::for_each(brenvo::call_method(distinct, BRENVO_NAME("collect")), [&](py::handle row) {
        append(present, brenvo::steal(PySequence_GetItem(row.ptr(), 0)));
    });

    py::object stages = new_list();
    for (Py_ssize_t index = 0; index < class_count(trainer); ++index) {
        py::object position = integer(index);
        if (!contains(present, position)) {
            continue;
        }
        py::object rows = brenvo::call_method(labelled, BRENVO_NAME("filter"),
                                              {comparison(predicted, position, Py_EQ)});
        py::object regression =
            brenvo::call(global(call, BRENVO_NAME("IsotonicRegression")), {},
                         {{BRENVO_NAME("featuresCol"), generated_name(trainer, "confidence")},
                          {BRENVO_NAME("labelCol"), target},
                          {BRENVO_NAME("predictionCol"), calibrated_name(trainer, position)}});
        append(stages, brenvo::call_method(regression, BRENVO_NAME("fit"), {rows}));
    }
    return brenvo::call(global(call, BRENVO_NAME("PipelineModel")), {stages});
}

// More than two classes: the value of the regression of the class a row is predicted as, or
// `otherwise` where that class has none.
py::object predicted_class_regression(Call &call, py::handle trainer, py::handle judged,
                                      py::handle otherwise) {
    py::object columns = getattr(judged, BRENVO_NAME("columns"));
    py::object predicted = column(call, generated_name(trainer, "predicted_class"));
    py::object result = brenvo::borrow(otherwise.ptr());
    for (Py_ssize_t index = 0; index < class_count(trainer); ++index) {
        py::object name = calibrated_name(trainer, integer(index));
        if (contains(columns, name)) {
            py::object chosen =
                when(call, comparison(predicted, integer(index), Py_EQ), column(call, name));
            result = brenvo::call_method(chosen, BRENVO_NAME("otherwise"), {result});
        }
    }
    return result;
}

// The calibrated probability that the client model is right: the regression of the class it
// predicts, or its confidence where that class has none.
py::object calibrated_probability(Call &call, py::handle trainer, py::handle judged) {
    py::object columns = getattr(judged, BRENVO_NAME("columns"));
    py::object predicted = column(call, generated_name(trainer, "predicted_class"));
    py::object second_name = generated_name(trainer, "calibrated_second");
    if (contains(columns, second_name)) {
        py::object second = column(call, second_name);
        py::object chosen = when(call, comparison(predicted, integer(1), Py_EQ), second);
        return brenvo::call_method(chosen, BRENVO_NAME("otherwise"),
                                   {binary(integer(1), second, PyNumber_Subtract)});
    }
    return predicted_class_regression(call, trainer, judged,
                                      column(call, generated_name(trainer, "confidence")));
}

double as_double_value(py::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    return value;
}

long as_long_value(py::handle number) {
    long value = PyLong_AsLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// The calibration's own uncertainty
//
// The isotonic regression pools the trainer's rows into blocks and gives each row of a block the
// block's share of right ones. A block of a handful of rows at the edge of the confidence range
// can say 0 or 1, a certainty that no finite count of rows justifies, and the band would have
// no width there. So the fit keeps each block's count of rows beside the calibration, and a new
// row is assigned the block it falls in by the regression's input (a Bucketizer split at each
// block's lowest input; below the lowest block, the lowest, as the regression extrapolates). A
// calibrated value p from a block of n rows is taken as the Agresti-Coull estimate from n rows,
// p~ = (n p + z^2/2) / (n + z^2), with the variance p~ (1 - p~) / (n + z^2), plus the square of
// the distance from p~ to p (the allowance the band also makes for the correction's move): one
// row or five at the edge give a wide band, and 500 rows near none. One block's rows share one
// error, so their spreads add up before they are squared; blocks count as independent.

constexpr double z_95 = 1.96;

bool two_classes(py::handle trainer) { return class_count(trainer) == 2; }

// The regression that calibrates a row: with two classes one for every row, read on the second
// class's probability; with more, that of the class the row is predicted as, on its confidence.
py::object regression_input(py::handle trainer) {
    return generated_name(trainer, two_classes(trainer) ? "second_probability" : "confidence");
}

py::object block_name(py::handle trainer, long regression) {
    return brenvo::format("{}_{}",
                          {generated_name(trainer, "calibration_block"), integer(regression)});
}

// The regression's own value of a row of a calibrated frame; null where it has none.
py::object regression_value(Call &call, py::handle trainer, py::handle calibrated) {
    if (two_classes(trainer)) {
        return column(call, generated_name(trainer, "calibrated_second"));
    }
    return predicted_class_regression(call, trainer, calibrated, literal(call, Py_None));
}

struct Block {
    long regression;
    double lowest_input;
    long rows;
};

// The blocks of each regression, from the trainer's rows as calibrated, in one job: the rows
// that share a regression's value form its block.
std::vector<Block> count_blocks(Call &call, py::handle trainer, py::handle isotonic) {
    py::object rows =
        add_calibration_inputs(call, trainer, getattr(trainer, BRENVO_NAME("spark_df")));
    rows = brenvo::call_method(isotonic, BRENVO_NAME("transform"), {rows});
    py::object regression = two_classes(trainer)
                                ? literal(call, integer(0))
                                : column(call, generated_name(trainer, "predicted_class"));
    py::object value = regression_value(call, trainer, rows);
    py::object valued = brenvo::call_method(rows, BRENVO_NAME("filter"),
                                            {brenvo::call_method(value, BRENVO_NAME("isNotNull"))});
    py::object grouped = brenvo::call_method(valued, BRENVO_NAME("groupBy"),
                                             {alias(regression, text("regression")), value});
    py::object lowest =
        spark_function(call, BRENVO_NAME("min"), {column(call, regression_input(trainer))});
    py::object counted = spark_function(call, BRENVO_NAME("count"), {literal(call, integer(1))});
    py::object aggregated = brenvo::call_method(
        grouped, BRENVO_NAME("agg"), {alias(lowest, text("lowest")), alias(counted, text("rows"))});
    std::vector<Block> blocks;
    brenvo::for_each(brenvo::call_method(aggregated, BRENVO_NAME("collect")), [&](py::handle row) {
        blocks.push_back({as_long_value(field(row, text("regression"))),
                          as_double_value(field(row, text("lowest"))),
                          as_long_value(field(row, text("rows")))});
    });
    std::sort(blocks.begin(), blocks.end(), [](const Block &left, const Block &right) {
        return left.regression != right.regression ? left.regression < right.regression
                                                   : left.lowest_input < right.lowest_input;
    });
    return blocks;
}

// (the Bucketizers that assign a row its block, per regression a tuple of its buckets' row
// counts, None for a class without a regression). Bucket 0 lies below the lowest block and
// counts its rows; the last, for a NaN input, counts none.
py::object fit_blocks(Call &call, py::handle trainer, py::handle isotonic) {
    const std::vector<Block> blocks = count_blocks(call, trainer, isotonic);
    const long regressions = two_classes(trainer) ? 1 : static_cast<long>(class_count(trainer));
    py::object stages = new_list();
    py::object counts = brenvo::steal(PyTuple_New(regressions));
    for (long regression = 0; regression < regressions; ++regression) {
        py::object splits = new_list();
        py::object rows = new_list();
        append(splits, real(-HUGE_VAL));
        for (const Block &block : blocks) {
            if (block.regression != regression) {
                continue;
            }
            if (PyList_GET_SIZE(rows.ptr()) == 0) {
                append(rows, integer(block.rows));
            }
            append(splits, real(block.lowest_input));
            append(rows, integer(block.rows));
        }
        if (PyList_GET_SIZE(rows.ptr()) == 0) {
            PyTuple_SET_ITEM(counts.ptr(), regression, Py_NewRef(Py_None));
            continue;
        }
        append(splits, real(HUGE_VAL));
        append(rows, integer(0));
        py::object bucketizer =
            brenvo::call(global(call, BRENVO_NAME("Bucketizer")), {},
                         {{BRENVO_NAME("splits"), splits},
                          {BRENVO_NAME("inputCol"), regression_input(trainer)},
                          {BRENVO_NAME("outputCol"), block_name(trainer, regression)},
                          {BRENVO_NAME("handleInvalid"), text("keep")}});
        append(stages, bucketizer);
        py::object counted = brenvo::steal(PySequence_Tuple(rows.ptr()));
        PyTuple_SET_ITEM(counts.ptr(), regression, counted.release().ptr());
    }
    py::object model = brenvo::call(global(call, BRENVO_NAME("PipelineModel")), {stages});
    return brenvo::steal(PyTuple_Pack(2, model.ptr(), counts.ptr()));
}

// A row's calibration block (the regression and its bucket) and its signed spread: with two
// classes a row predicted as the first class reads 1 - the regression's value, so the block's
// error moves it the other way.
struct CalibrationBlock {
    py::object regression;
    py::object bucket;
    py::object spread;
};

// F.element_at(F.array(*counts), bucket + 1) as a double
py::object bucket_rows(Call &call, py::handle counts, py::handle bucket) {
    py::object literals = new_list();
    brenvo::for_each(counts, [&](py::handle count) { append(literals, literal(call, count)); });
    py::object array =
        call_star(getattr(global(call, BRENVO_NAME("F")), BRENVO_NAME("array")), literals);
    py::object position = binary(brenvo::call_method(bucket, BRENVO_NAME("cast"), {text("int")}),
                                 integer(1), PyNumber_Add);
    return as_double(spark_function(call, BRENVO_NAME("element_at"), {array, position}));
}

CalibrationBlock calibration_block(Call &call, py::handle trainer, py::handle counts,
                                   py::handle calibrated_confidence) {
    py::object predicted = column(call, generated_name(trainer, "predicted_class"));
    CalibrationBlock block;
    py::object rows;
    py::object sign;
    if (two_classes(trainer)) {
        py::object counted = brenvo::steal(PySequence_GetItem(counts.ptr(), 0));
        block.regression = literal(call, integer(0));
        block.bucket = column(call, block_name(trainer, 0));
        rows = bucket_rows(call, counted, block.bucket);
        sign = brenvo::call_method(when(call, comparison(predicted, integer(1), Py_EQ), real(1.0)),
                                   BRENVO_NAME("otherwise"), {real(-1.0)});
    } else {
        // A class never predicted on the trainer's rows has no block: its rows count none.
        block.regression = predicted;
        block.bucket = literal(call, Py_None);
        rows = literal(call, real(0.0));
        sign = literal(call, real(1.0));
        for (Py_ssize_t index = 0; index < class_count(trainer); ++index) {
            py::object counted = brenvo::steal(PySequence_GetItem(counts.ptr(), index));
            if (counted.is_none()) {
                continue;
            }
            py::object is_class = comparison(predicted, integer(index), Py_EQ);
            py::object bucket = column(call, block_name(trainer, index));
            block.bucket = brenvo::call_method(when(call, is_class, bucket),
                                               BRENVO_NAME("otherwise"), {block.bucket});
            rows = brenvo::call_method(when(call, is_class, bucket_rows(call, counted, bucket)),
                                       BRENVO_NAME("otherwise"), {rows});
        }
    }
    const double z_squared = z_95 * z_95;
    py::object pseudo_rows = binary(rows, real(z_squared), PyNumber_Add);
    py::object shrunk = binary(binary(binary(calibrated_confidence, rows, PyNumber_Multiply),
                                      real(z_squared / 2), PyNumber_Add),
                               pseudo_rows, PyNumber_TrueDivide);
    py::object variance =
        binary(binary(shrunk, binary(integer(1), shrunk, PyNumber_Subtract), PyNumber_Multiply),
               pseudo_rows, PyNumber_TrueDivide);
    py::object distance = binary(shrunk, calibrated_confidence, PyNumber_Subtract);
    py::object total =
        binary(variance, binary(distance, distance, PyNumber_Multiply), PyNumber_Add);
    block.spread =
        binary(sign, spark_function(call, BRENVO_NAME("sqrt"), {total}), PyNumber_Multiply);
    return block;
}

// ---------------------------------------------------------------------------------------------
// The correctness model
//
// How much more (or less) often the client model is right about a row than its calibrated
// confidence says, modelled from the drift model's inputs (the features and the client model's
// probabilities) by gradient-boosted regression trees on the trainer's labelled rows as they are:
// no rebalancing, which repeats rows that a model then memorises. The trees correct the
// calibrated confidence where the client model's miscalibration differs between parts of the
// feature space; where they find nothing, the estimate is the calibrated confidence, with all its
// resolution along the confidence (trees fitted to correctness itself would cut the confidence
// into a few steps, and be off where new rows' confidences crowd into one of them).
// The rows are dealt into folds, and each fold's model is fitted on the other folds, so every
// labelled row gets a correction from a model that never saw it. Each fold model's corrections
// on its own fold are mapped to the corrections the rows actually needed by an isotonic
// regression: fitted on rows the model had not seen, the map trusts the model only as far as it
// held there. A new row's estimate is its calibrated confidence plus the mean of the fold models'
// mapped corrections, and the spread between the fold models' chunk means measures how much the
// estimate owes to the rows each was fitted on.
//
// A row's fold depends on the rows' content alone, never on the frame's partitioning or order,
// so the same rows fall in the same folds each time `spark_df` is computed. Rows with the same
// inputs are dealt round-robin over the folds in the order of their labels, from a fold chosen
// by a hash of the inputs: each fold gets its share of every input vector and of its labels, as
// a random split would give it. (A hash of the whole row would send the rows of an input vector
// to folds by label, and a fold model would then have seen that vector with the other label
// more often than it occurs: its out-of-fold score would lean against the row's own label.)

constexpr long correctness_folds = 5;
// At most about this many labelled rows are fitted on: beyond it the trees gain little, and the
// fit's cost would grow with the data (a sample by content hash keeps the fit repeatable).
constexpr long correctness_rows = 200000;
// Bins of the trees' continuous inputs: the trainer's, which cover its categories, or Spark's
// default where the trainer's are fewer (the client model's confidence needs the steps).
constexpr long correctness_bins = 32;
constexpr long correctness_depth = 4;
constexpr long correctness_iterations = 30;

// pmod(xxhash64(every column of the frame), modulus)
py::object content_hash(Call &call, py::handle frame, long modulus) {
    py::object columns = new_list();
    brenvo::for_each(getattr(frame, BRENVO_NAME("columns")),
                     [&](py::handle name) { append(columns, column(call, name)); });
    py::object hashed =
        call_star(getattr(global(call, BRENVO_NAME("F")), BRENVO_NAME("xxhash64")), columns);
    return spark_function(call, BRENVO_NAME("pmod"), {hashed, literal(call, integer(modulus))});
}

// The fold of each row: pmod(hash(inputs) + its rank among the rows with the same inputs,
// ordered by label, folds).
py::object fold_of_row(Call &call, py::handle trainer, py::handle rows) {
    py::object label_name = getattr(trainer, BRENVO_NAME("ddm_label_col"));
    py::object inputs = new_list();
    brenvo::for_each(getattr(rows, BRENVO_NAME("columns")), [&](py::handle name) {
        if (!brenvo::equal(name, label_name)) {
            append(inputs, column(call, name));
        }
    });
    py::object functions = global(call, BRENVO_NAME("F"));
    py::object vector = call_star(getattr(functions, BRENVO_NAME("xxhash64")), inputs);
    py::object same_inputs =
        call_star(getattr(global(call, BRENVO_NAME("Window")), BRENVO_NAME("partitionBy")), inputs);
    py::object by_label =
        brenvo::call_method(same_inputs, BRENVO_NAME("orderBy"), {column(call, label_name)});
    py::object rank = brenvo::call_method(brenvo::call_method(functions, BRENVO_NAME("row_number")),
                                          BRENVO_NAME("over"), {by_label});
    return spark_function(
        call, BRENVO_NAME("pmod"),
        {binary(vector, rank, PyNumber_Add), literal(call, integer(correctness_folds))});
}

// "<stem>_<build_id>_<fold>"
py::object fold_name(py::handle trainer, const char *stem, long fold) {
    return brenvo::format("{}_{}", {generated_name(trainer, stem), integer(fold)});
}

py::object correctness_regressor(Call &call, py::handle trainer, long fold) {
    py::object bins = getattr(trainer, BRENVO_NAME("max_bins"));
    py::object wider = integer(correctness_bins);
    if (brenvo::truthy(comparison(bins, wider, Py_GT))) {
        wider = bins;
    }
    return brenvo::call(
        global(call, BRENVO_NAME("GBTRegressor")), {},
        {{BRENVO_NAME("featuresCol"), getattr(trainer, BRENVO_NAME("ddm_features_col"))},
         {BRENVO_NAME("labelCol"), generated_name(trainer, "correctness_target")},
         {BRENVO_NAME("predictionCol"), fold_name(trainer, "correctness_score", fold)},
         {BRENVO_NAME("maxBins"), wider},
         {BRENVO_NAME("maxDepth"), integer(correctness_depth)},
         {BRENVO_NAME("maxIter"), integer(correctness_iterations)},
         {BRENVO_NAME("seed"), getattr(trainer, BRENVO_NAME("RANDOM_SEED"))}});
}

// frame transformed by each of `stages` in turn: the fold models add their corrections
// "correctness_score_<build>_<fold>", the isotonic maps the mapped ones
// "correctness_<build>_<fold>".
py::object transform_each(py::handle stages, py::handle frame) {
    py::object transformed = brenvo::borrow(frame.ptr());
    brenvo::for_each(stages, [&](py::handle stage) {
        transformed = brenvo::call_method(stage, BRENVO_NAME("transform"), {transformed});
    });
    return transformed;
}

// body(frame.cache()), the frame unpersisted afterwards whatever happens.
template <typename Body> py::object while_cached(py::handle frame, Body &&body) {
    py::object cached = brenvo::call_method(frame, BRENVO_NAME("cache"));
    py::object result;
    try {
        result = body(cached);
    } catch (...) {
        brenvo::call_method(cached, BRENVO_NAME("unpersist"));
        throw;
    }
    brenvo::call_method(cached, BRENVO_NAME("unpersist"));
    return result;
}

// The isotonic map of each fold model's corrections, fitted on the rows of its own fold (which
// it was not fitted on, and the only rows it scores here): a map reads and writes the columns of
// its fold.
py::object fit_score_maps(Call &call, py::handle trainer, py::handle models, py::handle rows,
                          py::handle fold) {
    py::object target = generated_name(trainer, "correctness_target");
    py::object maps = new_list();
    for (long index = 0; index < correctness_folds; ++index) {
        py::object score = fold_name(trainer, "correctness_score", index);
        py::object model = brenvo::steal(PySequence_GetItem(models.ptr(), index));
        py::object fold_rows = brenvo::call_method(
            rows, BRENVO_NAME("filter"), {comparison(column(call, fold), integer(index), Py_EQ)});
        py::object own = brenvo::call_method(model, BRENVO_NAME("transform"), {fold_rows});
        py::object pairs = brenvo::call_method(own, BRENVO_NAME("select"),
                                               {column(call, score), column(call, target)});
        py::object regression = brenvo::call(
            global(call, BRENVO_NAME("IsotonicRegression")), {},
            {{BRENVO_NAME("featuresCol"), score},
             {BRENVO_NAME("labelCol"), target},
             {BRENVO_NAME("predictionCol"), fold_name(trainer, "correctness", index)}});
        append(maps, brenvo::call_method(regression, BRENVO_NAME("fit"), {pairs}));
    }
    return maps;
}

// The fold models and their isotonic maps, as a pair of tuples. Fitted on the trainer's
// labelled rows (a sample of about correctness_rows of them where there are more), prepared by
// the drift model's own stages, against the calibrated confidence of `isotonic`.
py::object fit_correctness(Call &call, py::handle trainer, py::handle model, py::handle isotonic,
                           long labelled_rows) {
    py::object rows = getattr(trainer, BRENVO_NAME("spark_df"));
    if (labelled_rows > correctness_rows) {
        const long scale = 1000000;
        const long kept = correctness_rows * scale / labelled_rows;
        py::object sampled = comparison(content_hash(call, rows, scale), integer(kept), Py_LT);
        rows = brenvo::call_method(rows, BRENVO_NAME("filter"), {sampled});
    }
    py::object fold = generated_name(trainer, "fold");
    rows = brenvo::call_method(rows, BRENVO_NAME("withColumn"),
                               {fold, fold_of_row(call, trainer, rows)});
    py::object judged = brenvo::call_method(model, BRENVO_NAME("transform"), {rows});
    judged = add_calibration_inputs(call, trainer, judged);
    judged = brenvo::call_method(isotonic, BRENVO_NAME("transform"), {judged});
    py::object label = as_double(column(call, getattr(trainer, BRENVO_NAME("ddm_label_col"))));
    py::object needed =
        binary(label, calibrated_probability(call, trainer, judged), PyNumber_Subtract);
    py::object featurized = brenvo::call_method(
        judged, BRENVO_NAME("select"),
        {column(call, getattr(trainer, BRENVO_NAME("ddm_features_col"))),
         alias(needed, generated_name(trainer, "correctness_target")), column(call, fold)});
    return while_cached(featurized, [&](py::handle cached) {
        py::object fold_column = column(call, fold);
        py::object models = new_list();
        for (long index = 0; index < correctness_folds; ++index) {
            py::object others = brenvo::call_method(
                cached, BRENVO_NAME("filter"), {comparison(fold_column, integer(index), Py_NE)});
            py::object regressor = correctness_regressor(call, trainer, index);
            append(models, brenvo::call_method(regressor, BRENVO_NAME("fit"), {others}));
        }
        py::object maps = fit_score_maps(call, trainer, models, cached, fold);
        py::object model_tuple = brenvo::steal(PySequence_Tuple(models.ptr()));
        py::object map_tuple = brenvo::steal(PySequence_Tuple(maps.ptr()));
        return brenvo::steal(PyTuple_Pack(2, model_tuple.ptr(), map_tuple.ptr()));
    });
}

// What the fit needs to know of the trainer's labelled rows, in one job: their number and the
// client model's accuracy on them (the reference of the alerts). Rows whose probabilities are not
// probabilities would calibrate every later estimate wrong: the same job counts them, and any
// refuses the fit before anything is fitted on them.
struct TrainingRows {
    long count;
    double accuracy;
};

TrainingRows summarise_training_rows(Call &call, py::handle trainer) {
    ProbabilityFaults faults = probability_faults(call, class_columns(call, trainer));
    py::object label = column(call, getattr(trainer, BRENVO_NAME("ddm_label_col")));
    py::object aggregates = new_list();
    append(aggregates, count_where(call, faults.out_of_range, "out_of_range"));
    append(aggregates, count_where(call, faults.unnormalised, "unnormalised"));
    append(aggregates, alias(spark_function(call, BRENVO_NAME("count"), {label}), text("rows")));
    append(aggregates,
           alias(spark_function(call, BRENVO_NAME("avg"), {as_double(label)}), text("accuracy")));
    py::object aggregated =
        call_method_star(getattr(trainer, BRENVO_NAME("spark_df")), BRENVO_NAME("agg"), aggregates);
    py::object collected = brenvo::call_method(aggregated, BRENVO_NAME("collect"));
    py::object row = brenvo::steal(PySequence_GetItem(collected.ptr(), 0));
    py::object findings =
        probability_findings(0, as_long_value(field(row, text("out_of_range"))),
                             as_long_value(field(row, text("unnormalised"))), class_count(trainer));
    if (PyList_GET_SIZE(findings.ptr()) > 0) {
        py::object message = brenvo::format(
            "The probability column '{}' of the trainer's rows held {}; the drift model was "
            "trained on them, and no accuracy can be estimated with it.",
            {getattr(trainer, BRENVO_NAME("probability")), join_words(findings)});
        fail(binary(message, text(probability_hint), PyNumber_Add));
    }
    return {as_long_value(field(row, text("rows"))), as_double_value(field(row, text("accuracy")))};
}

// The calibrator of `model` kept in the module's `calibrators` for the trainer; None when there
// is none (or one of another model).
py::object kept_calibrator(Call &call, py::handle trainer, py::handle model) {
    py::object cache = global(call, BRENVO_NAME("calibrators"));
    py::object entry = brenvo::call_method(cache, BRENVO_NAME("get"), {trainer});
    if (!entry.is_none()) {
        py::object fitted_for = brenvo::steal(PySequence_GetItem(entry.ptr(), 0));
        if (fitted_for.is(model)) {
            return entry;
        }
    }
    return py::none();
}

py::object fit_calibrator(Call &call, py::handle trainer, py::handle model) {
    const TrainingRows training = summarise_training_rows(call, trainer);
    py::object isotonic = fit_isotonic(call, trainer, training.count);
    auto [blocks, block_rows] = brenvo::unpack<2>(fit_blocks(call, trainer, isotonic));
    auto [models, maps] =
        brenvo::unpack<2>(fit_correctness(call, trainer, model, isotonic, training.count));
    py::object reference = real(training.accuracy);
    py::object stored =
        brenvo::steal(PyTuple_Pack(7, model.ptr(), isotonic.ptr(), models.ptr(), maps.ptr(),
                                   reference.ptr(), blocks.ptr(), block_rows.ptr()));
    py::object cache = global(call, BRENVO_NAME("calibrators"));
    brenvo::check(PyObject_SetItem(cache.ptr(), trainer.ptr(), stored.ptr()));
    return stored;
}

// The calibrator of the trainer's current drift model, (drift model, isotonic calibration of the
// confidence, the correctness model's fold models, their isotonic maps, the client model's
// accuracy on the trainer's labelled rows, the Bucketizers of the calibration's blocks, their
// row counts): fitted on first use, then kept in the module's `calibrators` (keyed weakly by the
// trainer) until the trainer's model changes. Threads that make the first call for one trainer
// at once share one fit: each takes the trainer's lock in `fit_locks` (dict.setdefault, under
// the weak dictionary, stores one lock whichever thread comes first) and looks again once it
// holds it. Two fits would also share Spark's cache of their identical rows, and the first to
// finish would unpersist it under the other.
py::object calibrator(Call &call, py::handle trainer, py::handle model) {
    py::object entry = kept_calibrator(call, trainer, model);
    if (!entry.is_none()) {
        return entry;
    }
    py::object new_lock =
        brenvo::call(getattr(global(call, BRENVO_NAME("threading")), BRENVO_NAME("Lock")));
    py::object lock = brenvo::call_method(global(call, BRENVO_NAME("fit_locks")),
                                          BRENVO_NAME("setdefault"), {trainer, new_lock});
    brenvo::with_statement(lock, [&](py::handle) {
        entry = kept_calibrator(call, trainer, model);
        if (entry.is_none()) {
            entry = fit_calibrator(call, trainer, model);
        }
    });
    return entry;
}

// ---------------------------------------------------------------------------------------------
// The figures

// A probability column kept in [0, 1].
py::object clipped(Call &call, py::handle probability) {
    py::object low =
        spark_function(call, BRENVO_NAME("greatest"), {probability, literal(call, real(0.0))});
    return spark_function(call, BRENVO_NAME("least"), {low, literal(call, real(1.0))});
}

// The calibrated confidence corrected by `correction`, kept a probability.
py::object corrected(Call &call, py::handle confidence, py::handle correction) {
    return clipped(call, binary(confidence, correction, PyNumber_Add));
}

// The mean of the fold models' mapped corrections of a row.
py::object mean_correction(Call &call, py::handle trainer) {
    py::object total = column(call, fold_name(trainer, "correctness", 0));
    for (long index = 1; index < correctness_folds; ++index) {
        total = binary(total, column(call, fold_name(trainer, "correctness", index)), PyNumber_Add);
    }
    return binary(total, real(static_cast<double>(correctness_folds)), PyNumber_TrueDivide);
}

// The aggregation, in two steps: by chunk and calibration block first (`partial`), then by
// chunk (`total`), which adds up the first step's figures: a count or a sum as the sum of its
// parts, a mean as the sum of its parts' sums over the sum of their counts. The calibration's
// spread is summed within a block in the first step and squared in the second.
struct Aggregates {
    py::object partial;
    py::object total;
};

py::object sum_of(Call &call, py::handle expression) {
    return spark_function(call, BRENVO_NAME("sum"), {expression});
}

// A count of the rows where `condition` holds: 0 where there are none.
void add_count(Call &call, Aggregates &aggregates, py::handle condition, const char *name) {
    append(aggregates.partial, count_where(call, condition, name));
    py::object total =
        spark_function(call, BRENVO_NAME("coalesce"),
                       {sum_of(call, column(call, text(name))), literal(call, integer(0))});
    append(aggregates.total, alias(total, text(name)));
}

// The mean of `value` over the rows where `condition` holds and it is not null: null where
// there are none.
void add_mean(Call &call, Aggregates &aggregates, py::handle condition, py::handle value,
              py::handle name) {
    py::object kept = when(call, condition, value);
    py::object sum_name = brenvo::format("{}_sum", {name});
    py::object count_name = brenvo::format("{}_count", {name});
    append(aggregates.partial, alias(sum_of(call, kept), sum_name));
    append(aggregates.partial,
           alias(spark_function(call, BRENVO_NAME("count"), {kept}), count_name));
    py::object counted = sum_of(call, column(call, count_name));
    py::object mean =
        when(call, comparison(counted, integer(0), Py_GT),
             binary(sum_of(call, column(call, sum_name)), counted, PyNumber_TrueDivide));
    append(aggregates.total, alias(mean, name));
}

// The aggregate expressions: the result's figures, the sums its band is made of, and the counts
// of faulty probabilities; and the first step's grouping by calibration block.
struct Figures {
    Aggregates aggregates;
    py::object blocks; // the first step's grouping columns beside the chunk
};

Figures figures(Call &call, py::handle trainer, py::handle frame, py::handle judged,
                py::handle block_rows, const Names &names) {
    py::object complete = completeness(call, trainer, frame);
    py::object predicted = column(call, getattr(trainer, BRENVO_NAME("ddm_prediction_col")));
    py::object predicted_right = as_double(comparison(predicted, integer(1), Py_EQ));
    py::object calibrated_confidence = calibrated_probability(call, trainer, judged);
    py::object estimate = corrected(call, calibrated_confidence, mean_correction(call, trainer));

    Aggregates aggregates{new_list(), new_list()};
    add_count(call, aggregates, complete, "rows");
    add_count(call, aggregates, invert(complete), "incomplete_rows");
    add_mean(call, aggregates, complete, predicted_right, text("drift_model"));
    add_mean(call, aggregates, complete, estimate, text("calibrated"));
    add_mean(call, aggregates, complete, calibrated_confidence, text("calibrated_confidence"));
    add_mean(call, aggregates, complete, confidence(call, trainer), text("confidence"));
    add_mean(call, aggregates, complete, as_double(column(call, names.correct)), text("actual"));
    // The variance of the number of right rows, were each right with its estimated probability.
    py::object spread =
        binary(estimate, binary(integer(1), estimate, PyNumber_Subtract), PyNumber_Multiply);
    append(aggregates.partial,
           alias(sum_of(call, when(call, complete, spread)), text("binomial_variance")));
    append(aggregates.total,
           alias(sum_of(call, column(call, text("binomial_variance"))), text("binomial_variance")));
    // The calibration's: its blocks' summed spreads, squared.
    CalibrationBlock block = calibration_block(call, trainer, block_rows, calibrated_confidence);
    append(aggregates.partial,
           alias(sum_of(call, when(call, complete, block.spread)), text("calibration_spread")));
    py::object block_spread = column(call, text("calibration_spread"));
    append(aggregates.total,
           alias(sum_of(call, binary(block_spread, block_spread, PyNumber_Multiply)),
                 text("calibration_variance")));
    for (long index = 0; index < correctness_folds; ++index) {
        add_mean(call, aggregates, complete,
                 corrected(call, calibrated_confidence,
                           column(call, fold_name(trainer, "correctness", index))),
                 fold_name(trainer, "fold_mean", index));
    }
    add_count(call, aggregates, column(call, names.wrong_length), "wrong_length");
    add_count(call, aggregates, column(call, names.out_of_range), "out_of_range");
    add_count(call, aggregates, column(call, names.unnormalised), "unnormalised");

    py::object blocks = new_list();
    append(blocks, alias(block.regression, generated_name(trainer, "calibration_regression")));
    append(blocks, alias(block.bucket, generated_name(trainer, "calibration_bucket")));
    return {aggregates, blocks};
}

// The name of the count of the call's chunks, carried by each collected row.
const char *const chunk_count = "chunks";

// One collect: the whole frame as one row, or one row per chunk value in ascending order (nulls
// first), each with the count of chunks, at most max_chunks + 1 of them. The sort runs inside
// the aggregation's own job: one partition, no range sampling.
py::object collect(Call &call, py::handle judged, const Figures &figures, py::handle chunk_column,
                   const Names &names, long max_chunks) {
    py::object keys = new_list();
    append(keys, column(call, names.chunk));
    brenvo::for_each(figures.blocks, [&](py::handle key) { append(keys, key); });
    py::object by_block = call_method_star(judged, BRENVO_NAME("groupBy"), keys);
    py::object partial = call_method_star(by_block, BRENVO_NAME("agg"), figures.aggregates.partial);
    if (chunk_column.is_none()) {
        py::object aggregated =
            call_method_star(partial, BRENVO_NAME("agg"), figures.aggregates.total);
        return brenvo::call_method(aggregated, BRENVO_NAME("collect"));
    }
    py::object grouped =
        brenvo::call_method(partial, BRENVO_NAME("groupBy"), {column(call, names.chunk)});
    py::object aggregated = call_method_star(grouped, BRENVO_NAME("agg"), figures.aggregates.total);
    py::object single = brenvo::call_method(aggregated, BRENVO_NAME("coalesce"), {integer(1)});
    py::object every_chunk =
        brenvo::call_method(global(call, BRENVO_NAME("Window")), BRENVO_NAME("partitionBy"));
    py::object counted =
        brenvo::call_method(spark_function(call, BRENVO_NAME("count"), {literal(call, integer(1))}),
                            BRENVO_NAME("over"), {every_chunk});
    py::object with_count =
        brenvo::call_method(single, BRENVO_NAME("withColumn"), {text(chunk_count), counted});
    py::object sorted = brenvo::call_method(with_count, BRENVO_NAME("sortWithinPartitions"),
                                            {column(call, names.chunk)});
    py::object limited =
        brenvo::call_method(sorted, BRENVO_NAME("limit"), {integer(max_chunks + 1)});
    return brenvo::call_method(limited, BRENVO_NAME("collect"));
}

// More chunks than max_chunks: refused with their count, before any result is built (at most
// max_chunks + 1 of them came back to the driver).
void refuse_too_many_chunks(py::handle rows, py::handle chunk_column, long max_chunks) {
    if (PyList_GET_SIZE(rows.ptr()) <= max_chunks) {
        return;
    }
    py::object first = brenvo::steal(PySequence_GetItem(rows.ptr(), 0));
    fail(brenvo::format(
        "The chunk column '{}' holds {} distinct values, more than max_chunks ({}); no accuracy "
        "was estimated. Every chunk's figures come back as one result: chunk by a coarser "
        "column (a day or a week rather than a timestamp: F.to_date, F.date_trunc), or raise "
        "max_chunks.",
        {chunk_column, field(first, text(chunk_count)), integer(max_chunks)}));
}

// The probability checks of the estimate's own job, summed over its chunks: any finding refuses
// the whole call.
void refuse_faulty_probabilities(py::handle trainer, py::handle rows) {
    long wrong_length = 0;
    long out_of_range = 0;
    long unnormalised = 0;
    brenvo::for_each(rows, [&](py::handle row) {
        wrong_length += as_long_value(field(row, text("wrong_length")));
        out_of_range += as_long_value(field(row, text("out_of_range")));
        unnormalised += as_long_value(field(row, text("unnormalised")));
    });
    py::object findings =
        probability_findings(wrong_length, out_of_range, unnormalised, class_count(trainer));
    if (PyList_GET_SIZE(findings.ptr()) > 0) {
        py::object message =
            brenvo::format("The probability column '{}' holds {}; no accuracy was estimated.",
                           {getattr(trainer, BRENVO_NAME("probability")), join_words(findings)});
        if (out_of_range > 0 || unnormalised > 0) {
            message = binary(message, text(probability_hint), PyNumber_Add);
        }
        fail(message);
    }
}

// The 95% band of a chunk's accuracy around the estimate, and whether it says that accuracy
// dropped. Three parts of the uncertainty add up (as variances):
// - the chunk's own sampling noise: its rows are a sample, each right or wrong by chance, with the
//   variance of a sum of independent trials of the estimated probabilities;
// - the correctness model's own: the fold models were fitted on different rows, and the spread
//   of their chunk means (inflated by 1 + 1/folds, as the variance of a mean of folds' models that
//   share most of their rows understates it) measures how much the estimate owes to them;
// - the distance from the calibrated confidence, the estimate made without the features: where
//   the two disagree, the features moved the estimate, and the band widens by as much;
// - the calibration's own: the rows behind each calibrated value are finitely many (above),
//   which keeps the band open where the calibration says 0 or 1.
struct Band {
    double lower;
    double upper;
};

Band band(py::handle row, py::handle trainer, double estimate, long count) {
    const double n = static_cast<double>(count);
    const double sampling = as_double_value(field(row, text("binomial_variance"))) / (n * n);
    double fold_means[correctness_folds];
    double mean = 0.0;
    for (long index = 0; index < correctness_folds; ++index) {
        fold_means[index] = as_double_value(field(row, fold_name(trainer, "fold_mean", index)));
        mean += fold_means[index] / correctness_folds;
    }
    double spread = 0.0;
    for (double fold_mean : fold_means) {
        spread += (fold_mean - mean) * (fold_mean - mean) / (correctness_folds - 1);
    }
    const double model = spread * (1.0 + 1.0 / correctness_folds);
    const double distance = estimate - as_double_value(field(row, text("calibrated_confidence")));
    const double calibration = as_double_value(field(row, text("calibration_variance"))) / (n * n);
    const double half_width =
        z_95 * std::sqrt(sampling + model + distance * distance + calibration);
    return {std::max(0.0, estimate - half_width), std::min(1.0, estimate + half_width)};
}

void set_key(py::handle result, const char *key, py::handle value) {
    brenvo::check(PyDict_SetItemString(result.ptr(), key, value.ptr()));
}

py::object results(py::handle trainer, py::handle rows, py::handle chunk_column, const Names &names,
                   py::handle reference, double tolerance) {
    static const char *const leading[] = {"rows", "incomplete_rows", "drift_model", "calibrated"};
    static const char *const trailing[] = {"calibrated_confidence", "confidence", "actual"};
    const double threshold = as_double_value(reference) - tolerance;
    py::object list = new_list();
    brenvo::for_each(rows, [&](py::handle row) {
        py::object result = brenvo::steal(PyDict_New());
        set_key(result, "chunk", chunk_column.is_none() ? py::none() : field(row, names.chunk));
        for (const char *key : leading) {
            set_key(result, key, field(row, text(key)));
        }
        py::object estimate = field(row, text("calibrated"));
        py::object lower = py::none();
        py::object upper = py::none();
        bool alert = false;
        if (!estimate.is_none()) {
            const Band limits = band(row, trainer, as_double_value(estimate),
                                     as_long_value(field(row, text("rows"))));
            lower = real(limits.lower);
            upper = real(limits.upper);
            alert = limits.upper < threshold;
        }
        set_key(result, "lower", lower);
        set_key(result, "upper", upper);
        for (const char *key : trailing) {
            set_key(result, key, field(row, text(key)));
        }
        set_key(result, "reference", reference);
        set_key(result, "alert", alert ? Py_True : Py_False);
        set_key(result, "chunk_column", chunk_column);
        append(list, result);
    });
    return list;
}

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

py::object estimate_accuracy(Call &call) {
    auto args = call.bind<5>();
    py::handle trainer = args[0];
    py::handle frame = args[1];
    py::handle chunk_column = args[2];
    if (!chunk_column.is_none() && !PyUnicode_Check(chunk_column.ptr())) {
        PyErr_Format(PyExc_TypeError, "chunk_column must be a column name or None, not %.200s",
                     Py_TYPE(chunk_column.ptr())->tp_name);
        brenvo::throw_python_error();
    }
    const double tolerance = tolerance_value(args[3]);
    const long max_chunks = max_chunks_value(args[4]);
    require_argument_types(call, trainer, frame);
    require_trained(trainer);
    validate_columns(call, trainer, frame, chunk_column);
    py::object types = column_types(frame);
    require_probability_array(trainer, types);
    require_training_types(trainer, types);
    require_groupable_chunks(types, chunk_column);
    const bool labelled = labels_comparable(call, trainer, types);

    const Names names{generated_name(trainer, "chunk"), generated_name(trainer, "wrong_length"),
                      generated_name(trainer, "out_of_range"),
                      generated_name(trainer, "unnormalised"), generated_name(trainer, "correct")};
    py::object model = getattr(trainer, BRENVO_NAME("ddm_model"));
    auto [fitted_for, isotonic, models, maps, reference, blocks, block_rows] =
        brenvo::unpack<7>(calibrator(call, trainer, model));
    py::object prepared = prepare(call, trainer, frame, chunk_column, names, labelled);
    py::object judged = brenvo::call_method(model, BRENVO_NAME("transform"), {prepared});
    judged = add_calibration_inputs(call, trainer, judged);
    judged = brenvo::call_method(isotonic, BRENVO_NAME("transform"), {judged});
    judged = brenvo::call_method(blocks, BRENVO_NAME("transform"), {judged});
    judged = transform_each(models, judged);
    judged = transform_each(maps, judged);

    const Figures expressions = figures(call, trainer, frame, judged, block_rows, names);
    py::object rows = collect(call, judged, expressions, chunk_column, names, max_chunks);
    refuse_too_many_chunks(rows, chunk_column, max_chunks);
    refuse_faulty_probabilities(trainer, rows);
    return results(trainer, rows, chunk_column, names, reference, tolerance);
}

// ---------------------------------------------------------------------------------------------
// Module

PyObject *default_none() { return Py_None; }

// The alerts' default tolerance, made when the module executes.
PyObject *default_tolerance() {
    struct Tag_ {
        static PyObject *make() { return PyFloat_FromDouble(0.01); }
    };
    return brenvo::detail::Registered<Tag_>::constant.object;
}

// The most chunks a call returns by default: daily chunks of decades, hourly ones of a year.
PyObject *default_max_chunks() {
    struct Tag_ {
        static PyObject *make() { return PyLong_FromLong(10000); }
    };
    return brenvo::detail::Registered<Tag_>::constant.object;
}

const char *const estimate_accuracy_doc =
    "Estimate the client model's accuracy on scored rows, with a trained Vantel.\n\n"
    "`frame` holds the trainer's feature columns and probability array (no label needed).\n"
    "Returns one dict for the whole frame (chunk None), or one per value of `chunk_column` in\n"
    "ascending order, with `chunk`, `rows`, `incomplete_rows`, the estimates `drift_model`,\n"
    "`calibrated` (the one to use), `calibrated_confidence` and `confidence`, the 95% band\n"
    "`lower`..`upper` of `calibrated`, `actual` where the rows are labelled, `reference` (the\n"
    "accuracy on the trainer's labelled rows), `alert`: True when `upper` lies below\n"
    "`reference` minus `tolerance`, and `chunk_column`. More than `max_chunks` chunks are\n"
    "refused.";

const FunctionDef estimate_accuracy_def{"estimate_accuracy",
                                        "estimate_accuracy",
                                        {{{"trainer"},
                                          {"frame"},
                                          {"chunk_column", default_none},
                                          {"tolerance", default_tolerance},
                                          {"max_chunks", default_max_chunks}}},
                                        estimate_accuracy,
                                        {},
                                        estimate_accuracy_doc};

int exec_estimate(PyObject *module) {
    return brenvo::run_module_body(module, [](brenvo::ModuleBody &body) {
        body.import_modules({"json", "threading", "warnings", "weakref"});
        body.bind("F", body.import("pyspark.sql.functions"));
        body.from_imports("pyspark.ml", {"PipelineModel"});
        body.from_imports("pyspark.ml.feature", {"Bucketizer"});
        body.from_imports("pyspark.ml.regression", {"GBTRegressor", "IsotonicRegression"});
        body.from_imports("pyspark.sql", {"DataFrame", "Window"});
        body.from_imports("brenvo_utils.drift.batch.vantel", {"Vantel"});
        py::object weak_keys =
            brenvo::getattr(body.globals()["weakref"], BRENVO_NAME("WeakKeyDictionary"));
        body.bind("calibrators", brenvo::call(weak_keys));
        body.bind("fit_locks", brenvo::call(weak_keys));
        body.bind("estimate_accuracy", body.function(estimate_accuracy_def));
    });
}

} // namespace

BRENVO_MODULE(estimate, "brenvo_utils.drift.batch.estimate", exec_estimate)
