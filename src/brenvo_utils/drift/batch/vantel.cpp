// brenvo_utils.drift.batch.vantel: the trainer of a drift detection model.
//
// `Vantel` checks a scored training frame against its settings, derives the 0/1 drift label and
// the probability features, and fits a gradient-boosted-tree pipeline that predicts whether the
// client model is right on a row. Every module-level name and every method of `self` is looked
// up at the time of use, so host code can replace either.
#include <brenvo/native.hpp>
#include <brenvo/spark.hpp>

namespace {

using brenvo::Call, brenvo::call_star, brenvo::comparison, brenvo::comparison_holds;
using brenvo::fail, brenvo::FunctionDef, brenvo::getattr, brenvo::global, brenvo::integer;
using brenvo::setattr, brenvo::text;

// ---------------------------------------------------------------------------------------------
// Small helpers

// logger.info(message), with `logger` read from the module namespace now.
void log_info(Call &call, py::handle message) {
    py::object logger = global(call, BRENVO_NAME("logger"));
    brenvo::call_method(logger, BRENVO_NAME("info"), {message});
}

// Wraps a fixed C string as a Python str, so fixed and formatted messages go through the same
// logger call.
void log_info(Call &call, const char *message) { log_info(call, text(message)); }

// Vantel.RANDOM_SEED, through the module-level name.
py::object random_seed(Call &call) {
    // One seed, 272 as the class sets it, feeds the train/test split, the minority sample in
    // balancing and the GBT classifier; reading it through the module's Vantel lets a replaced
    // class attribute take effect on the next call.
    return getattr(global(call, BRENVO_NAME("Vantel")), BRENVO_NAME("RANDOM_SEED"));
}

py::object length(py::handle object) {
    // PyObject_Length reports failure as a negative size with a Python exception set, which is
    // turned into a C++ throw; the size comes back as a Python int so it can be compared with
    // other Python values and formatted into messages.
    Py_ssize_t size = PyObject_Length(object.ptr());
    if (size < 0) {
        brenvo::throw_python_error();
    }
    return brenvo::steal(PyLong_FromSsize_t(size));
}

// list(set(left) - set(right))
py::object set_difference(py::handle left, py::handle right) {
    // Both arguments are copied into sets, so duplicates collapse, elements must be hashable, and
    // the resulting list has no defined order: ["a", "b", "c"] minus ["b"] gives "a" and "c" in
    // either order.
    py::object left_set = brenvo::steal(PySet_New(left.ptr()));
    py::object right_set = brenvo::steal(PySet_New(right.ptr()));
    py::object difference = brenvo::steal(PyNumber_Subtract(left_set.ptr(), right_set.ptr()));
    return brenvo::steal(PySequence_List(difference.ptr()));
}

// frame[column] == value
py::object column_equals(py::handle frame, py::handle column, long value) {
    // Builds a Spark column expression only; nothing is computed until a frame using it runs an
    // action.
    py::object selected = brenvo::steal(PyObject_GetItem(frame.ptr(), column.ptr()));
    return comparison(selected, integer(value), Py_EQ);
}

// frame.filter(frame[column] == value).count()
py::object count_where(py::handle frame, py::handle column, long value) {
    // The count is an action and launches a Spark job on each call; the result is a Python int.
    py::object filtered =
        brenvo::call_method(frame, BRENVO_NAME("filter"), {column_equals(frame, column, value)});
    return brenvo::call_method(filtered, BRENVO_NAME("count"));
}

// Python true division: two ints give a float (3 / 4 is 0.75), and a zero divisor raises
// ZeroDivisionError.
py::object true_divide(py::handle left, py::handle right) {
    return brenvo::steal(PyNumber_TrueDivide(left.ptr(), right.ptr()));
}

// "<text>" % value
py::object percent_format(const char *pattern, py::handle value) {
    // Python's % operator on a str, so "%3.2f%%" with 87.314 renders "87.31%".
    return brenvo::steal(PyUnicode_Format(text(pattern).ptr(), value.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Construction

// lambda col: "{}_index_{}".format(col, self.build_id)  -- closes over the trainer.
py::object cat_index_col(Call &call) {
    // Exactly one positional argument, the column name; build_id is read from the trainer on each
    // call, so column "city" with build id "ab12" gives "city_index_ab12".
    auto args = call.bind<1>();
    return brenvo::format("{}_index_{}",
                          {args[0], getattr(call.closure(), BRENVO_NAME("build_id"))});
}

// Carries the name and qualified name Python gives a lambda defined inside Vantel.__init__, so it
// presents like one in reprs and tracebacks.
const FunctionDef cat_index_col_def{
    "<lambda>", "Vantel.__init__.<locals>.<lambda>", {{{"col"}}}, cat_index_col};

// A uuid4 renders as 36 characters with four dashes; removing them leaves 32 hex digits, a token
// that can suffix Spark column names.
py::object new_build_id(Call &call) {
    py::object uuid = global(call, BRENVO_NAME("uuid"));
    py::object generated = brenvo::call_method(uuid, BRENVO_NAME("uuid4"));
    py::object rendered = brenvo::steal(PyObject_Str(generated.ptr()));
    return brenvo::call_method(rendered, BRENVO_NAME("replace"), {text("-"), text("")});
}

py::object vantel_init(Call &call) {
    auto args = call.bind<3>();
    py::handle self = args[0];
    py::handle spark_df = args[1];
    py::handle ddm_inputs = args[2];
    // ddm_inputs is checked before any attribute is set, so a refused argument leaves no
    // half-built trainer state behind.
    brenvo::require_exact_type(ddm_inputs, &PyDict_Type, "ddm_inputs");

    // Every attribute gets a value before validation runs, so the validation methods and later
    // calls can read any of them; the None settings are replaced from ddm_inputs in
    // __validate_inputs.
    setattr(self, BRENVO_NAME("feature_columns"), Py_None);
    setattr(self, BRENVO_NAME("categorical_columns"), Py_None);
    setattr(self, BRENVO_NAME("label_column"), Py_None);
    setattr(self, BRENVO_NAME("prediction"), Py_None);
    setattr(self, BRENVO_NAME("probability"), Py_None);
    setattr(self, BRENVO_NAME("spark_df"), spark_df);
    setattr(self, BRENVO_NAME("class_labels"), Py_None);
    setattr(self, BRENVO_NAME("missing_labels"), Py_None);
    setattr(self, BRENVO_NAME("ddm_model"), Py_None);
    setattr(self, BRENVO_NAME("base_model_accuracy"), Py_None);
    setattr(self, BRENVO_NAME("base_predicted_accuracy"), Py_None);
    // A missing or falsy enable_tuning stores False; any truthy value is stored as given, and
    // train() later tests only its truthiness.
    py::object enable_tuning = brenvo::mapping_get(ddm_inputs, BRENVO_NAME("enable_tuning"));
    setattr(self, BRENVO_NAME("enable_ddm_tuning"),
            brenvo::truthy(enable_tuning) ? enable_tuning.ptr() : Py_False);
    // max_bins may stay None here; settle_max_bins replaces a missing or non-positive value when
    // the stages are built.
    setattr(self, BRENVO_NAME("max_bins"),
            brenvo::mapping_get(ddm_inputs, BRENVO_NAME("max_bins")));
    setattr(self, BRENVO_NAME("ddm_features"), Py_None);
    // The build id suffixes every derived column (drift label, features, prediction, probability
    // margin, category indexes) so they do not clash with the client's columns or with those of
    // another trainer on the same frame.
    setattr(self, BRENVO_NAME("build_id"), new_build_id(call));

    brenvo::Function *function = call.function();
    // The index-name function gets this trainer as its closure and shares the module's globals and
    // name, so it reads build_id from this instance.
    setattr(
        self, BRENVO_NAME("ddm_cat_index_col"),
        brenvo::make_function(cat_index_col_def, function->globals, function->module_name, self));

    PyObject *const build_id = BRENVO_NAME("build_id");
    // DDM_LABEL_COLUMN and PROBABILITY_DIFFERENCE come from the constants module imported by
    // exec_vantel; with build id "ab12" the features column is "features_ab12".
    setattr(self, BRENVO_NAME("ddm_label_col"),
            brenvo::format(
                "{}_{}", {global(call, BRENVO_NAME("DDM_LABEL_COLUMN")), getattr(self, build_id)}));
    setattr(self, BRENVO_NAME("ddm_features_col"),
            brenvo::format("features_{}", {getattr(self, build_id)}));
    setattr(self, BRENVO_NAME("ddm_prediction_col"),
            brenvo::format("prediction_{}", {getattr(self, build_id)}));
    setattr(self, BRENVO_NAME("ddm_probability_diff_col"),
            brenvo::format("{}_{}", {global(call, BRENVO_NAME("PROBABILITY_DIFFERENCE")),
                                     getattr(self, build_id)}));

    // Validation runs last, looked up on self at call time; it starts Spark jobs (a one-row
    // collect and distinct collects), so constructing a Vantel already reads the data.
    brenvo::call_method(self, BRENVO_NAME("_Vantel__validate_inputs"), {ddm_inputs});
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Input validation

py::object validate_inputs(Call &call) {
    auto args = call.bind<2>();
    py::handle self = args[0];
    py::handle ddm_inputs = args[1];
    // dict.get turns any absent key into None on the trainer rather than failing here.
    auto copy_setting = [&](PyObject *attribute, PyObject *key) {
        setattr(self, attribute, brenvo::call_method(ddm_inputs, BRENVO_NAME("get"), {key}));
    };
    copy_setting(BRENVO_NAME("model_type"), BRENVO_NAME("model_type"));
    copy_setting(BRENVO_NAME("feature_columns"), BRENVO_NAME("feature_columns"));
    copy_setting(BRENVO_NAME("categorical_columns"), BRENVO_NAME("categorical_columns"));
    copy_setting(BRENVO_NAME("label_column"), BRENVO_NAME("label_column"));
    copy_setting(BRENVO_NAME("prediction"), BRENVO_NAME("prediction"));
    copy_setting(BRENVO_NAME("probability"), BRENVO_NAME("probability"));

    py::object spark_df = getattr(self, BRENVO_NAME("spark_df"));
    py::object columns = getattr(spark_df, BRENVO_NAME("columns"));
    // Column types keyed by name; they are read with get below, so a missing column yields None
    // instead of raising.
    py::object dtypes = brenvo::column_types(getattr(self, BRENVO_NAME("spark_df")));
    py::object report = brenvo::steal(PyDict_New());

    // Feature columns absent from the frame, deduplicated and unordered by set_difference.
    brenvo::report_nonempty(report,
                            set_difference(getattr(self, BRENVO_NAME("feature_columns")), columns),
                            "missing_feature_columns");
    // Categorical columns must be a subset of the feature columns; any outside it are reported.
    brenvo::report_nonempty(report,
                            set_difference(getattr(self, BRENVO_NAME("categorical_columns")),
                                           getattr(self, BRENVO_NAME("feature_columns"))),
                            "unknown_categorical_columns");
    brenvo::report_missing_column(report, columns, getattr(self, BRENVO_NAME("label_column")),
                                  "missing_label_column");
    brenvo::report_missing_column(report, columns, getattr(self, BRENVO_NAME("prediction")),
                                  "missing_prediction_column");
    brenvo::report_missing_column(report, columns, getattr(self, BRENVO_NAME("probability")),
                                  "missing_probability_column");
    py::object label_type = brenvo::call_method(dtypes, BRENVO_NAME("get"),
                                                {getattr(self, BRENVO_NAME("label_column"))});
    py::object prediction_type =
        brenvo::call_method(dtypes, BRENVO_NAME("get"), {getattr(self, BRENVO_NAME("prediction"))});
    // The two type names are compared as text, so "int" against "bigint" counts as a mismatch.
    // When either column is absent its type is None, so a missing label or prediction column also
    // records this mismatch beside its missing-column finding.
    if (comparison_holds(label_type, prediction_type, Py_NE)) {
        brenvo::check(PyDict_SetItemString(report.ptr(), "label_prediction_dtype_mismatch",
                                           text("true").ptr()));
    }

    // Every finding is gathered in the one report before refuse_reported receives it, so a single
    // call can name several problems at once.
    brenvo::refuse_reported(call, report);
    // Output checks come only after the columns are known to exist, since they read the
    // probability, label and prediction columns.
    brenvo::call_method(self, BRENVO_NAME("_Vantel__verify_output_columns"));
    log_info(call, "Validation and setting of the ddm arguments is completed");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Output and prediction verification

py::object verify_output_columns(Call &call) {
    auto args = call.bind<1>();
    py::handle self = args[0];
    // limit(1) then collect brings a single row to the driver rather than the whole frame; the
    // lookup of element 0 below needs the frame to have at least one row.
    py::object limited = brenvo::call_method(getattr(self, BRENVO_NAME("spark_df")),
                                             BRENVO_NAME("limit"), {integer(1)});
    py::object rows = brenvo::call_method(limited, BRENVO_NAME("collect"));
    py::object first = brenvo::steal(PySequence_GetItem(rows.ptr(), 0));
    py::object first_row = brenvo::call_method(first, BRENVO_NAME("asDict"));
    log_info(call, brenvo::format("Fetched a single row from training data to determine length of "
                                  "probability array. Row: {}",
                                  {first_row}));

    py::object empty = brenvo::steal(PyList_New(0));
    // A probability key absent from the row falls back to an empty list, giving a count of 0. The
    // count is the number of classes the client model scores, e.g. 3 for [0.2, 0.7, 0.1].
    py::object probabilities = brenvo::call_method(
        first_row, BRENVO_NAME("get"), {getattr(self, BRENVO_NAME("probability")), empty});
    py::object unique_label_count = length(probabilities);
    // Only the "binary" model type has a fixed size; other types take whatever length the first
    // row shows, which is checked against the label count next.
    if (brenvo::equal(getattr(self, BRENVO_NAME("model_type")), text("binary")) &&
        comparison_holds(unique_label_count, integer(2), Py_NE)) {
        fail(text("Probability column should be a vector of size 2 for binary model type"));
    }
    brenvo::call_method(self, BRENVO_NAME("_Vantel__verify_predictions"), {unique_label_count});
    log_info(call, "Validation and setting of output columns is completed");
    return py::none();
}

py::object verify_predictions(Call &call) {
    auto args = call.bind<2>();
    py::handle self = args[0];
    py::handle unique_label_count = args[1];
    brenvo::require_exact_type(unique_label_count, &PyLong_Type, "unique_label_count");
    PyObject *const get_unique_values = BRENVO_NAME("_Vantel__get_unique_values");

    // Distinct label values, collected through __get_unique_values and kept on the trainer;
    // add_probability_columns later uses how many there are.
    setattr(
        self, BRENVO_NAME("class_labels"),
        brenvo::call_method(self, get_unique_values, {getattr(self, BRENVO_NAME("label_column"))}));
    py::object label_count = length(getattr(self, BRENVO_NAME("class_labels")));
    // Each class needs one probability: labels {0, 1, 2} pass with arrays of length 3 and fail
    // with length 2.
    if (comparison_holds(label_count, unique_label_count, Py_NE)) {
        fail(brenvo::format("The unique label count:{} does not match probability vector shape:{}",
                            {label_count, unique_label_count}));
    }
    setattr(
        self, BRENVO_NAME("predicted_labels"),
        brenvo::call_method(self, get_unique_values, {getattr(self, BRENVO_NAME("prediction"))}));
    // Predicted values that never appear as a label: a prediction of 3 when the labels are {0, 1,
    // 2} lands here and stops construction, as does a null prediction when no label is null, since
    // distinct keeps null as a value.
    setattr(self, BRENVO_NAME("missing_labels"),
            set_difference(getattr(self, BRENVO_NAME("predicted_labels")),
                           getattr(self, BRENVO_NAME("class_labels"))));
    if (length(getattr(self, BRENVO_NAME("missing_labels"))).cast<Py_ssize_t>() > 0) {
        fail(brenvo::format("The model predictions '{}' are not present in class labels '{}' in "
                            "the training data.",
                            {getattr(self, BRENVO_NAME("missing_labels")),
                             getattr(self, BRENVO_NAME("class_labels"))}));
    }
    log_info(call, "Validation and setting of prediction is completed");
    return py::none();
}

py::object get_unique_values(Call &call) {
    auto args = call.bind<2>();
    py::handle self = args[0];
    py::handle col_name = args[1];
    // select then distinct runs one Spark job over the whole frame; collect brings every distinct
    // value to the driver, in no fixed order.
    py::object selected = brenvo::call_method(getattr(self, BRENVO_NAME("spark_df")),
                                              BRENVO_NAME("select"), {col_name});
    py::object distinct = brenvo::call_method(selected, BRENVO_NAME("distinct"));
    py::object unique_rows = brenvo::call_method(distinct, BRENVO_NAME("collect"));
    py::object unique_labels = brenvo::steal(PyList_New(0));
    brenvo::for_each(unique_rows, [&](py::handle row) {
        // Each row holds only the selected column, read back by its name.
        py::object value = brenvo::steal(PyObject_GetItem(row.ptr(), col_name.ptr()));
        brenvo::check(PyList_Append(unique_labels.ptr(), value.ptr()));
    });
    return unique_labels;
}

// ---------------------------------------------------------------------------------------------
// Probability columns

// self.spark_df = self.spark_df.withColumn(name, column)
void add_column(py::handle self, py::handle name, py::handle column) {
    // Spark frames are immutable, so each added column replaces the trainer's frame with a new
    // one; later steps read this updated attribute.
    py::object frame = getattr(self, BRENVO_NAME("spark_df"));
    setattr(self, BRENVO_NAME("spark_df"),
            brenvo::call_method(frame, BRENVO_NAME("withColumn"), {name, column}));
}

// F.reverse(F.array_sort(F.col(probability))).getItem(position)
py::object ranked_probability(py::handle functions, py::handle probability, long position) {
    // array_sort orders ascending and reverse turns that into descending, so position 0 is the
    // largest probability and 1 the second largest.
    py::object column = brenvo::call_method(functions, BRENVO_NAME("col"), {probability});
    py::object sorted = brenvo::call_method(functions, BRENVO_NAME("array_sort"), {column});
    py::object descending = brenvo::call_method(functions, BRENVO_NAME("reverse"), {sorted});
    return brenvo::call_method(descending, BRENVO_NAME("getItem"), {integer(position)});
}

py::object add_probability_columns(Call &call) {
    auto args = call.bind<1>();
    py::handle self = args[0];
    // The labels themselves are not read, only how many there are: one column per array position,
    // from 0 up to the count minus one.
    long index = 0;
    brenvo::for_each(getattr(self, BRENVO_NAME("class_labels")), [&](py::handle) {
        py::object position = integer(index++);
        // With probability column "prob", build id "ab12" and three classes, the columns are
        // "prob_ab12_0", "prob_ab12_1" and "prob_ab12_2".
        py::object name =
            brenvo::format("{}_{}_{}", {getattr(self, BRENVO_NAME("probability")),
                                        getattr(self, BRENVO_NAME("build_id")), position});
        py::object functions = global(call, BRENVO_NAME("F"));
        py::object probability = brenvo::call_method(functions, BRENVO_NAME("col"),
                                                     {getattr(self, BRENVO_NAME("probability"))});
        add_column(self, name,
                   brenvo::call_method(probability, BRENVO_NAME("getItem"), {position}));
    });
    py::object functions = global(call, BRENVO_NAME("F"));
    py::object max_probability =
        ranked_probability(functions, getattr(self, BRENVO_NAME("probability")), 0);
    py::object second_probability =
        ranked_probability(functions, getattr(self, BRENVO_NAME("probability")), 1);
    // The margin between the top two probabilities: [0.2, 0.7, 0.1] sorts to [0.7, 0.2, 0.1] and
    // gives 0.5.
    py::object margin =
        brenvo::steal(PyNumber_Subtract(max_probability.ptr(), second_probability.ptr()));
    add_column(self, getattr(self, BRENVO_NAME("ddm_probability_diff_col")), margin);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Data balancing

// {0: 0, 1: 0} updated with the grouped counts of the drift label.
py::object drift_label_counts(py::handle self, py::handle label_counts) {
    // Both labels start at 0, so a label absent from the grouped counts reads as zero rows rather
    // than a missing key.
    py::object by_label = brenvo::steal(PyDict_New());
    brenvo::check(PyDict_SetItem(by_label.ptr(), integer(0).ptr(), integer(0).ptr()));
    brenvo::check(PyDict_SetItem(by_label.ptr(), integer(1).ptr(), integer(0).ptr()));
    brenvo::for_each(label_counts, [&](py::handle label) {
        py::object value = brenvo::steal(
            PyObject_GetItem(label.ptr(), getattr(self, BRENVO_NAME("ddm_label_col")).ptr()));
        // The key is converted to int so it overwrites the preset 0 or 1 entry and matches the
        // integer lookups in balance_data.
        py::object key = brenvo::steal(PyNumber_Long(value.ptr()));
        py::object count = brenvo::steal(PyObject_GetItem(label.ptr(), text("count").ptr()));
        brenvo::check(PyObject_SetItem(by_label.ptr(), key.ptr(), count.ptr()));
    });
    return by_label;
}

py::object balance_data(Call &call) {
    auto args = call.bind<2>();
    py::handle self = args[0];
    // A new reference, since the name is rebound to the union result below.
    py::object ddm_train = py::reinterpret_borrow<py::object>(args[1]);

    // One grouped count per drift label value, collected to the driver as dicts for logging and
    // lookup.
    py::object grouped = brenvo::call_method(ddm_train, BRENVO_NAME("groupBy"),
                                             {getattr(self, BRENVO_NAME("ddm_label_col"))});
    py::object counted = brenvo::call_method(grouped, BRENVO_NAME("count"));
    py::object ddm_labels_count = brenvo::call_method(counted, BRENVO_NAME("collect"));
    py::object ddm_label_counts = brenvo::steal(PyList_New(0));
    brenvo::for_each(ddm_labels_count, [&](py::handle row) {
        brenvo::check(PyList_Append(ddm_label_counts.ptr(),
                                    brenvo::call_method(row, BRENVO_NAME("asDict")).ptr()));
    });
    log_info(call, brenvo::format("The DDM Label counts: {}", {ddm_label_counts}));

    py::object label_dict = drift_label_counts(self, ddm_label_counts);
    // Label 0 marks rows the client model got wrong (see prepare_frame); with none of them, or
    // none of label 1 below, the training data holds a single class and training stops.
    py::object incorrect = brenvo::steal(PyObject_GetItem(label_dict.ptr(), integer(0).ptr()));
    if (brenvo::equal(incorrect, integer(0))) {
        fail(brenvo::format("There are no incorrect predictions in the training data. Please retry "
                            "this configuration after adding more rows where {} is not same as {}.",
                            {getattr(self, BRENVO_NAME("prediction")),
                             getattr(self, BRENVO_NAME("label_column"))}));
    }
    py::object correct = brenvo::steal(PyObject_GetItem(label_dict.ptr(), integer(1).ptr()));
    if (brenvo::equal(correct, integer(0))) {
        fail(brenvo::format("There are no correct predictions in the training data. Please retry "
                            "this configuration after adding more rows where {} is same as {}.",
                            {getattr(self, BRENVO_NAME("prediction")),
                             getattr(self, BRENVO_NAME("label_column"))}));
    }

    // The gap between the two classes is the number of extra minority rows wanted.
    py::object difference = brenvo::steal(PyNumber_Subtract(incorrect.ptr(), correct.ptr()));
    py::object num_sample = brenvo::steal(PyNumber_Absolute(difference.ptr()));
    // The minority label: 1 when incorrect rows are at least as many as correct ones, else 0.
    // Example: 300 incorrect and 200 correct give a gap of 100 drawn from the label-1 rows.
    const long value = comparison_holds(incorrect, correct, Py_GE) ? 1 : 0;
    py::object new_rows = brenvo::call_method(
        ddm_train, BRENVO_NAME("filter"),
        {column_equals(ddm_train, getattr(self, BRENVO_NAME("ddm_label_col")), value)});
    // Sampling fraction is gap over minority rows: 100 / 200 gives 0.5. With 800 incorrect and 200
    // correct the gap is 600 and the fraction 3, capped to 1 below, so the minority gains at most
    // one more copy of its rows (200, for 400 in all). Equal counts give a gap and fraction of 0,
    // and nothing is added.
    py::object fraction =
        true_divide(num_sample, brenvo::call_method(new_rows, BRENVO_NAME("count")));
    if (comparison_holds(fraction, integer(1), Py_GT)) {
        fraction = brenvo::steal(PyFloat_FromDouble(1.0));
    }
    // Sampling is without replacement and seeded; the fraction is a per-row chance, so the sample
    // size is only near the target, and limit then cuts any surplus down to the gap.
    py::object sampled =
        brenvo::call(getattr(new_rows, BRENVO_NAME("sample")), {Py_False, fraction},
                     {{BRENVO_NAME("seed"), random_seed(call)}});
    py::object supp_set = brenvo::call_method(sampled, BRENVO_NAME("limit"), {num_sample});
    // The sampled rows are appended to the whole training part, so each row they copy appears
    // twice.
    ddm_train = brenvo::call_method(ddm_train, BRENVO_NAME("union"), {supp_set});
    log_info(call, brenvo::format("Balanced data size: {}",
                                  {brenvo::call_method(ddm_train, BRENVO_NAME("count"))}));
    // Prints the schema to standard output, not to the logger.
    brenvo::call_method(ddm_train, BRENVO_NAME("printSchema"));
    return ddm_train;
}

// ---------------------------------------------------------------------------------------------
// Pipeline stages

// The categorical columns' approximate distinct counts, in one aggregation, as a pandas frame.
py::object approximate_distinct_counts(Call &call, py::handle self) {
    // One approx_count_distinct per categorical column, each aliased to the column's own name, all
    // evaluated in a single agg over the trainer's frame; the result is a one-row pandas frame.
    py::object functions = global(call, BRENVO_NAME("F"));
    py::object expressions = brenvo::steal(PyList_New(0));
    brenvo::for_each(getattr(self, BRENVO_NAME("categorical_columns")), [&](py::handle name) {
        py::object column = brenvo::call_method(functions, BRENVO_NAME("col"), {name});
        py::object counted =
            brenvo::call_method(functions, BRENVO_NAME("approx_count_distinct"), {column});
        brenvo::check(PyList_Append(
            expressions.ptr(), brenvo::call_method(counted, BRENVO_NAME("alias"), {name}).ptr()));
    });
    py::object aggregated =
        call_star(getattr(getattr(self, BRENVO_NAME("spark_df")), BRENVO_NAME("agg")), expressions);
    return brenvo::call_method(aggregated, BRENVO_NAME("toPandas"));
}

// from tabulate import tabulate  -- only on the path that needs it.
py::object import_tabulate(Call &call) {
    // The import happens only when the distinct counts are computed, so tabulate is needed only
    // when categorical columns are given without a positive max_bins.
    PyObject *const name = BRENVO_NAME("tabulate");
    py::object fromlist = brenvo::steal(PyTuple_Pack(1, name));
    py::object module = brenvo::import_name(name, call.function()->globals, Py_None, fromlist);
    return brenvo::import_from(module, name);
}

void settle_max_bins(Call &call, py::handle self) {
    PyObject *const max_bins = BRENVO_NAME("max_bins");
    // With no categorical columns (None or empty) maxBins is 32 whatever was supplied.
    if (!brenvo::truthy(getattr(self, BRENVO_NAME("categorical_columns")))) {
        log_info(call,
                 "There are no categorical columns specified. Setting maxBins to default 32.");
        setattr(self, max_bins, integer(32));
    } else {
        py::object supplied = getattr(self, max_bins);
        // A supplied positive value is kept as is; None or a value of 0 or less triggers the
        // counting.
        if (supplied.is_none() || comparison_holds(getattr(self, max_bins), integer(0), Py_LE)) {
            log_info(call,
                     "max_bins not supplied as an argument. Finding approximate distinct counts.");
            py::object counts = approximate_distinct_counts(call, self);
            py::object tabulate = import_tabulate(call);
            // The transpose lays the one-row frame out with one row per categorical column for the
            // logged table.
            py::object table = brenvo::call(tabulate, {getattr(counts, BRENVO_NAME("T"))});
            log_info(call, brenvo::format("Approximate distinct counts for categorical variables: "
                                          "\n{}",
                                          {table}));
            py::object numpy = global(call, BRENVO_NAME("np"));
            // Twice the largest approximate distinct count: counts of 5 and 40 give 80. Spark's
            // tree learners need maxBins at least as large as the number of categories of any
            // categorical feature, and the doubling puts the value above the approximate count.
            py::object largest = brenvo::call_method(numpy, BRENVO_NAME("max"),
                                                     {getattr(counts, BRENVO_NAME("values"))});
            setattr(self, max_bins,
                    brenvo::steal(PyNumber_Multiply(largest.ptr(), integer(2).ptr())));
        }
    }
    log_info(call, brenvo::format("Using {} as maxBins argument for GBTClassifier.",
                                  {getattr(self, max_bins)}));
}

py::object get_ddm_stages(Call &call) {
    auto args = call.bind<2>();
    py::handle self = args[0];
    py::handle ddm_features = args[1];
    PyObject *const categorical_columns = BRENVO_NAME("categorical_columns");
    PyObject *const cat_index_col = BRENVO_NAME("ddm_cat_index_col");
    py::object keep = text("keep");

    py::object stages = brenvo::steal(PyList_New(0));
    // One StringIndexer per categorical column, writing the trainer's index column; "keep" puts
    // unseen or null categories in one extra index instead of failing the transform.
    brenvo::for_each(getattr(self, categorical_columns), [&](py::object name) {
        py::object indexer = brenvo::call(
            global(call, BRENVO_NAME("StringIndexer")), {},
            {{BRENVO_NAME("inputCol"), name},
             {BRENVO_NAME("outputCol"), brenvo::call(getattr(self, cat_index_col), {name})},
             {BRENVO_NAME("handleInvalid"), keep}});
        brenvo::check(PyList_Append(stages.ptr(), indexer.ptr()));
    });

    py::object input_cols = brenvo::steal(PyList_New(0));
    // Features keep their order; each categorical name is swapped for its index column, so the
    // assembler reads indexed numbers rather than the raw values.
    brenvo::for_each(ddm_features, [&](py::object name) {
        if (brenvo::check(
                PySequence_Contains(getattr(self, categorical_columns).ptr(), name.ptr()))) {
            name = brenvo::call(getattr(self, cat_index_col), {name});
        }
        brenvo::check(PyList_Append(input_cols.ptr(), name.ptr()));
    });
    // With "keep" the assembler writes NaN for a null or NaN input instead of failing the row.
    py::object assembler =
        brenvo::call(global(call, BRENVO_NAME("VectorAssembler")), {},
                     {{BRENVO_NAME("inputCols"), input_cols},
                      {BRENVO_NAME("outputCol"), getattr(self, BRENVO_NAME("ddm_features_col"))},
                      {BRENVO_NAME("handleInvalid"), keep}});

    // Must run before the classifier is built, since maxBins is read from the trainer right after.
    settle_max_bins(call, self);

    py::object gbt = brenvo::call(
        global(call, BRENVO_NAME("GBTClassifier")), {},
        {{BRENVO_NAME("labelCol"), getattr(self, BRENVO_NAME("ddm_label_col"))},
         {BRENVO_NAME("maxBins"), getattr(self, BRENVO_NAME("max_bins"))},
         {BRENVO_NAME("maxIter"), integer(10)},
         {BRENVO_NAME("featuresCol"), getattr(self, BRENVO_NAME("ddm_features_col"))},
         {BRENVO_NAME("predictionCol"), getattr(self, BRENVO_NAME("ddm_prediction_col"))},
         {BRENVO_NAME("seed"), random_seed(call)}});
    brenvo::check(PyList_Append(stages.ptr(), assembler.ptr()));
    brenvo::check(PyList_Append(stages.ptr(), gbt.ptr()));
    // Stages run in order: indexers, assembler, classifier. The classifier is returned too because
    // the tuning grid is built from its Param objects.
    return brenvo::steal(PyTuple_Pack(2, stages.ptr(), gbt.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Training

// Pipeline(stages=stages)
py::object make_pipeline(Call &call, py::handle stages) {
    // The stages list is used as given; generate_vantel passes the list from __get_ddm_stages.
    return brenvo::call(global(call, BRENVO_NAME("Pipeline")), {},
                        {{BRENVO_NAME("stages"), stages}});
}

// BinaryClassificationEvaluator(labelCol=self.ddm_label_col)
py::object make_evaluator(Call &call, py::handle self) {
    // Only the label column is set, so the evaluator uses its default metric, area under the ROC
    // curve, on the default rawPrediction column.
    return brenvo::call(global(call, BRENVO_NAME("BinaryClassificationEvaluator")), {},
                        {{BRENVO_NAME("labelCol"), getattr(self, BRENVO_NAME("ddm_label_col"))}});
}

// Setting ddm_model marks the trainer as trained: require_trained refuses any trainer whose
// ddm_model is still None.
void store_results(py::handle self, py::handle model, py::handle original, py::handle predicted) {
    setattr(self, BRENVO_NAME("ddm_model"), model);
    setattr(self, BRENVO_NAME("base_model_accuracy"), original);
    setattr(self, BRENVO_NAME("base_predicted_accuracy"), predicted);
}

void log_accuracies(Call &call, py::handle original, py::handle predicted) {
    log_info(call,
             brenvo::format("original_accuracy:{} predicted_accuracy:{}", {original, predicted}));
}

// Scales a 0-to-1 metric to percent: 0.8731 becomes 87.31.
py::object metric_percent(py::handle metric) {
    return brenvo::steal(PyNumber_Multiply(metric.ptr(), integer(100).ptr()));
}

py::object train_without_tuning(Call &call) {
    auto args = call.bind<4>();
    py::handle self = args[0];
    py::handle ddm_train = args[2];
    py::handle ddm_test = args[3];

    // args[1] is the stages list; the pipeline is fitted on the balanced training part and judged
    // on the untouched test part.
    py::object pipeline = make_pipeline(call, args[1]);
    py::object ddm_model = brenvo::call_method(pipeline, BRENVO_NAME("fit"), {ddm_train});
    py::object predictions = brenvo::call_method(ddm_model, BRENVO_NAME("transform"), {ddm_test});
    py::object evaluator = make_evaluator(call, self);
    py::object ddm_accuracy =
        brenvo::call_method(evaluator, BRENVO_NAME("evaluate"), {predictions});
    log_info(call, percent_format("Model Accuracy = %3.2f%%", metric_percent(ddm_accuracy)));

    // Share of test rows the drift model predicts the client got right (prediction 1): 790 of 1000
    // gives 0.79.
    py::object predicted_accuracy =
        true_divide(count_where(predictions, getattr(self, BRENVO_NAME("ddm_prediction_col")), 1),
                    brenvo::call_method(ddm_test, BRENVO_NAME("count")));
    // Share of test rows where the client model really was right (drift label 1): 820 of 1000
    // gives 0.82; both shares are logged and stored side by side.
    py::object original_accuracy =
        true_divide(count_where(predictions, getattr(self, BRENVO_NAME("ddm_label_col")), 1),
                    brenvo::call_method(ddm_test, BRENVO_NAME("count")));
    log_accuracies(call, original_accuracy, predicted_accuracy);
    store_results(self, ddm_model, original_accuracy, predicted_accuracy);
    return py::none();
}

// ParamGridBuilder().addGrid(...)...build() over the four searched classifier settings.
py::object parameter_grid(Call &call, py::handle gbt) {
    auto values = [](std::initializer_list<py::handle> items) {
        py::object list = brenvo::steal(PyList_New(0));
        for (py::handle item : items) {
            brenvo::check(PyList_Append(list.ptr(), item.ptr()));
        }
        return list;
    };
    auto number = [](double value) { return brenvo::steal(PyFloat_FromDouble(value)); };
    py::object builder = brenvo::call(global(call, BRENVO_NAME("ParamGridBuilder")));
    // Three depths, three step sizes, two subset strategies and two subsampling rates: 3 × 3 × 2 ×
    // 2 = 36 parameter maps.
    const std::pair<PyObject *, py::object> axes[] = {
        {BRENVO_NAME("maxDepth"), values({integer(2), integer(4), integer(6)})},
        {BRENVO_NAME("stepSize"), values({number(0.1), number(0.15), number(0.2)})},
        {BRENVO_NAME("featureSubsetStrategy"), values({text("log2"), text("sqrt")})},
        {BRENVO_NAME("subsamplingRate"), values({number(0.7), number(0.9)})},
    };
    for (const auto &[parameter, grid] : axes) {
        // Each axis is keyed by the classifier's own Param, which ties the grid to the GBT
        // instance inside the pipeline stages.
        builder =
            brenvo::call_method(builder, BRENVO_NAME("addGrid"), {getattr(gbt, parameter), grid});
    }
    return brenvo::call_method(builder, BRENVO_NAME("build"));
}

py::object train_with_tuning(Call &call) {
    auto args = call.bind<5>();
    py::handle self = args[0];
    py::handle ddm_train = args[3];
    py::handle ddm_test = args[4];

    py::object pipeline = make_pipeline(call, args[1]);
    py::object grid = parameter_grid(call, args[2]);
    py::object evaluator = make_evaluator(call, self);
    // Three folds over 36 maps is 108 pipeline fits on the training part, plus the refit of the
    // best map on all of it.
    py::object validator = brenvo::call(global(call, BRENVO_NAME("CrossValidator")), {},
                                        {{BRENVO_NAME("estimator"), pipeline},
                                         {BRENVO_NAME("estimatorParamMaps"), grid},
                                         {BRENVO_NAME("evaluator"), evaluator},
                                         {BRENVO_NAME("numFolds"), integer(3)}});
    py::object cv_model = brenvo::call_method(validator, BRENVO_NAME("fit"), {ddm_train});
    // bestModel is the refitted pipeline model of the best map, the one stored as ddm_model.
    py::object ddm_model = getattr(cv_model, BRENVO_NAME("bestModel"));
    // The cross-validator's model transforms with its best model, so these predictions come from
    // the same model that is stored.
    py::object predictions = brenvo::call_method(cv_model, BRENVO_NAME("transform"), {ddm_test});
    py::object ddm_accuracy =
        brenvo::call_method(evaluator, BRENVO_NAME("evaluate"), {predictions});
    log_info(call, percent_format("Tuned Model Accuracy = %3.2f%%", metric_percent(ddm_accuracy)));

    py::object test_rows = brenvo::call_method(predictions, BRENVO_NAME("count"));
    py::object predicted_accuracy = true_divide(
        count_where(predictions, getattr(self, BRENVO_NAME("ddm_prediction_col")), 1), test_rows);
    py::object original_accuracy = true_divide(
        count_where(predictions, getattr(self, BRENVO_NAME("ddm_label_col")), 1), test_rows);
    log_accuracies(call, original_accuracy, predicted_accuracy);
    store_results(self, ddm_model, original_accuracy, predicted_accuracy);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Model generation driver

// Narrows the frame to the model's columns, adds the drift label and the probability features,
// and drops the client's raw columns and incomplete rows.
void prepare_frame(Call &call, py::handle self) {
    PyObject *const spark_df = BRENVO_NAME("spark_df");
    py::object extra_columns = brenvo::steal(PyList_New(0));
    // The label, prediction and probability columns are kept only long enough to derive the drift
    // label and probability features, then dropped.
    for (PyObject *name :
         {BRENVO_NAME("label_column"), BRENVO_NAME("prediction"), BRENVO_NAME("probability")}) {
        brenvo::check(PyList_Append(extra_columns.ptr(), getattr(self, name).ptr()));
    }
    // List concatenation, so feature_columns must be a list here; the selection keeps only the
    // model's columns, in this order.
    py::object selected_columns = brenvo::steal(
        PyNumber_Add(getattr(self, BRENVO_NAME("feature_columns")).ptr(), extra_columns.ptr()));
    setattr(
        self, spark_df,
        brenvo::call_method(getattr(self, spark_df), BRENVO_NAME("select"), {selected_columns}));

    py::object functions = global(call, BRENVO_NAME("F"));
    py::object label = brenvo::call_method(functions, BRENVO_NAME("col"),
                                           {getattr(self, BRENVO_NAME("label_column"))});
    py::object prediction = brenvo::call_method(functions, BRENVO_NAME("col"),
                                                {getattr(self, BRENVO_NAME("prediction"))});
    // 1 where the label equals the prediction, else 0; a null on either side makes the comparison
    // null, which when() treats as not true, so such rows get 0.
    py::object correct = brenvo::call_method(functions, BRENVO_NAME("when"),
                                             {comparison(label, prediction, Py_EQ), integer(1)});
    add_column(self, getattr(self, BRENVO_NAME("ddm_label_col")),
               brenvo::call_method(correct, BRENVO_NAME("otherwise"), {integer(0)}));

    // Runs after the selection and before the drop, since it reads the raw probability array.
    brenvo::call_method(self, BRENVO_NAME("_Vantel__add_probability_columns"));
    log_info(call, brenvo::format("Dropping {} columns from spark_df", {extra_columns}));
    setattr(self, spark_df,
            call_star(getattr(getattr(self, spark_df), BRENVO_NAME("drop")), extra_columns));
    // dropna removes any row with a null in any remaining column: a feature, the drift label or a
    // probability feature.
    setattr(self, spark_df, brenvo::call_method(getattr(self, spark_df), BRENVO_NAME("dropna")));
    // isEmpty runs a Spark job; an empty frame here would leave nothing to split or train on.
    if (brenvo::truthy(brenvo::call_method(getattr(self, spark_df), BRENVO_NAME("isEmpty")))) {
        fail(text("There are no rows left in the training data after dropping missing values. "
                  "Please fix the missing values in the training data."));
    }
    brenvo::call_method(getattr(self, spark_df), BRENVO_NAME("printSchema"));
}

// stages and gbt come from __get_ddm_stages; gbt is passed on only on the tuning path.
void train(Call &call, py::handle self, py::handle stages, py::handle gbt, py::handle ddm_train,
           py::handle ddm_test) {
    // Both training paths are looked up on self when called, so a replaced method is the one that
    // runs.
    if (brenvo::truthy(getattr(self, BRENVO_NAME("enable_ddm_tuning")))) {
        log_info(call, "Drift Model tuning is enabled.");
        brenvo::call_method(self, BRENVO_NAME("_Vantel__train_ddm_with_tuning"),
                            {stages, gbt, ddm_train, ddm_test});
    } else {
        log_info(call, "Drift Model tuning is disabled.");
        brenvo::call_method(self, BRENVO_NAME("_Vantel__train_ddm_without_tuning"),
                            {stages, ddm_train, ddm_test});
    }
}

py::object generate_vantel(Call &call) {
    auto args = call.bind<1>();
    py::handle self = args[0];
    // prepare_frame replaces the trainer's spark_df with the narrowed, labelled frame that every
    // later step reads.
    prepare_frame(call, self);

    // 80% training and 20% test, split with the shared seed; Spark assigns rows by chance, so the
    // part sizes are approximate.
    py::object weights = brenvo::steal(Py_BuildValue("[dd]", 0.8, 0.2));
    py::object split =
        brenvo::call(getattr(getattr(self, BRENVO_NAME("spark_df")), BRENVO_NAME("randomSplit")),
                     {weights}, {{BRENVO_NAME("seed"), random_seed(call)}});
    auto [ddm_train, ddm_test] = brenvo::unpack<2>(split);
    // Only the training part is balanced; the test part keeps the real share of correct and
    // incorrect rows, which the accuracies are measured on.
    py::object new_ddm_train =
        brenvo::call_method(self, BRENVO_NAME("_Vantel__balance_data"), {ddm_train});
    // The features are every column of the balanced frame except the drift label: the feature
    // columns plus the per-class probabilities and the margin. columns returns a new list, so
    // remove changes only the stored list.
    setattr(self, BRENVO_NAME("ddm_features"), getattr(new_ddm_train, BRENVO_NAME("columns")));
    brenvo::call_method(getattr(self, BRENVO_NAME("ddm_features")), BRENVO_NAME("remove"),
                        {getattr(self, BRENVO_NAME("ddm_label_col"))});
    auto [stages, gbt] =
        brenvo::unpack<2>(brenvo::call_method(self, BRENVO_NAME("_Vantel__get_ddm_stages"),
                                              {getattr(self, BRENVO_NAME("ddm_features"))}));

    // Only training is guarded; errors from preparing, splitting or building stages propagate
    // unchanged.
    try {
        train(call, self, stages, gbt, new_ddm_train, ddm_test);
    } catch (py::error_already_set &error) {
        // except IllegalArgumentException as ex:
        brenvo::HandlingScope handling(error);
        // Any other exception type is re-raised untouched.
        if (!brenvo::except_matches(error, global(call, BRENVO_NAME("IllegalArgumentException")))) {
            throw;
        }
        py::object message = brenvo::steal(PyObject_Str(error.value().ptr()));
        // A message containing "already exists" is raised instead as a plain Exception with the
        // same text.
        if (brenvo::check(PySequence_Contains(message.ptr(), text("already exists").ptr()))) {
            brenvo::raise_while_handling(error, PyExc_Exception, message);
        }
        // Every other IllegalArgumentException is logged with its traceback, then the original
        // exception is re-raised.
        py::object logger = global(call, BRENVO_NAME("logger"));
        brenvo::call_method(logger, BRENVO_NAME("exception"), {error.value()});
        throw;
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module

const FunctionDef init_def{"__init__",
                           "Vantel.__init__",
                           {{{"self"}, {"spark_df"}, {"ddm_inputs"}}},
                           vantel_init,
                           {{{"ddm_inputs", "dict"}}}};
// Each definition gives the Python-facing name, the qualified name and the parameters; exec_vantel
// stores it in the class under the mangled _Vantel__ key that self.__name resolves to inside
// Vantel.
const FunctionDef validate_inputs_def{
    "__validate_inputs", "Vantel.__validate_inputs", {{{"self"}, {"ddm_inputs"}}}, validate_inputs};
const FunctionDef verify_output_columns_def{"__verify_output_columns",
                                            "Vantel.__verify_output_columns",
                                            {{{"self"}}},
                                            verify_output_columns};
const FunctionDef get_unique_values_def{"__get_unique_values",
                                        "Vantel.__get_unique_values",
                                        {{{"self"}, {"col_name"}}},
                                        get_unique_values};
const FunctionDef verify_predictions_def{"__verify_predictions",
                                         "Vantel.__verify_predictions",
                                         {{{"self"}, {"unique_label_count"}}},
                                         verify_predictions,
                                         {{{"unique_label_count", "int"}}}};
const FunctionDef add_probability_columns_def{"__add_probability_columns",
                                              "Vantel.__add_probability_columns",
                                              {{{"self"}}},
                                              add_probability_columns};
const FunctionDef balance_data_def{
    "__balance_data", "Vantel.__balance_data", {{{"self"}, {"ddm_train"}}}, balance_data};
const FunctionDef generate_vantel_def{
    "generate_vantel", "Vantel.generate_vantel", {{{"self"}}}, generate_vantel};
const FunctionDef get_ddm_stages_def{
    "__get_ddm_stages", "Vantel.__get_ddm_stages", {{{"self"}, {"ddm_features"}}}, get_ddm_stages};
const FunctionDef train_with_tuning_def{
    "__train_ddm_with_tuning",
    "Vantel.__train_ddm_with_tuning",
    {{{"self"}, {"stages"}, {"gbt"}, {"ddm_train"}, {"ddm_test"}}},
    train_with_tuning};
const FunctionDef train_without_tuning_def{"__train_ddm_without_tuning",
                                           "Vantel.__train_ddm_without_tuning",
                                           {{{"self"}, {"stages"}, {"ddm_train"}, {"ddm_test"}}},
                                           train_without_tuning};

// The module body binds its imports and constants before the class, so by the time any method
// runs, the names it looks up through global() exist, though host code may rebind them.
int exec_vantel(PyObject *module) {
    return brenvo::run_module_body(module, [](brenvo::ModuleBody &body) {
        body.import_modules({"json", "logging", "uuid"});
        body.bind("np", body.import("numpy"));
        body.bind("F", body.import("pyspark.sql.functions"));
        // DDM_LABEL_COLUMN and PROBABILITY_DIFFERENCE are the prefixes of the drift label and
        // margin column names.
        const char *const constants = "brenvo_utils.drift.batch.util.constants";
        body.from_imports(constants, {"DDM_LABEL_COLUMN", "PROBABILITY_DIFFERENCE"});
        body.from_imports("pyspark.ml", {"Pipeline"});
        body.from_imports("pyspark.ml.classification", {"GBTClassifier"});
        body.from_imports("pyspark.ml.evaluation", {"BinaryClassificationEvaluator"});
        body.from_imports("pyspark.ml.feature", {"StringIndexer", "VectorAssembler"});
        body.from_imports("pyspark.ml.tuning", {"CrossValidator", "ParamGridBuilder"});
        body.from_imports("pyspark.sql.utils", {"IllegalArgumentException"});

        py::object logging = brenvo::getattr(body.globals()["logging"], BRENVO_NAME("getLogger"));
        body.bind("logger", brenvo::call(logging, {body.name()}));

        // Every private method is stored under its _Vantel__ name, matching Python's name
        // mangling, so the methods' calls on self meet these keys.
        body.bind(
            "Vantel",
            body.make_class(
                "Vantel", nullptr,
                {{"RANDOM_SEED", integer(272)},
                 {"__init__", body.function(init_def)},
                 {"_Vantel__validate_inputs", body.function(validate_inputs_def)},
                 {"_Vantel__verify_output_columns", body.function(verify_output_columns_def)},
                 {"_Vantel__get_unique_values", body.function(get_unique_values_def)},
                 {"_Vantel__verify_predictions", body.function(verify_predictions_def)},
                 {"_Vantel__add_probability_columns", body.function(add_probability_columns_def)},
                 {"_Vantel__balance_data", body.function(balance_data_def)},
                 {"generate_vantel", body.function(generate_vantel_def)},
                 {"_Vantel__get_ddm_stages", body.function(get_ddm_stages_def)},
                 {"_Vantel__train_ddm_with_tuning", body.function(train_with_tuning_def)},
                 {"_Vantel__train_ddm_without_tuning", body.function(train_without_tuning_def)}}));
    });
}

} // namespace

// Registers exec_vantel as the execution step of the module brenvo_utils.drift.batch.vantel.
BRENVO_MODULE(vantel, "brenvo_utils.drift.batch.vantel", exec_vantel)
