// brenvo_utils.drift.batch.estimate: the client model's accuracy on scored rows that have no
// label yet, estimated with a trained Vantel.
//
// New rows are prepared as generate_vantel() prepared its training rows, judged by the drift
// model, and reduced to one row of figures per chunk in a single aggregation, so a call starts
// one Spark job whatever the number of chunks. The calibrator of the estimate is fitted once per
// trained model on the trainer's labelled rows and kept in the module's `calibrators`.
// Every module-level name and every trainer attribute is looked up at the time of use.
// This file holds estimate_accuracy() and the module body; estimate.hpp lists the others.
#include "estimate.hpp"

namespace estimation {

py::object estimate_accuracy(Call &call) {
    auto args = call.bind<6>();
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
    const std::optional<bool> asked_class_shift = class_shift_value(args[5]);
    const bool kept = require_argument_types(call, trainer, frame);
    if (!kept) {
        require_trained(trainer);
    }
    validate_columns(call, trainer, frame, chunk_column);
    py::object types = column_types(frame);
    require_probability_array(trainer, types);
    require_training_types(trainer, trained_types(trainer, kept), types);
    require_groupable_chunks(types, chunk_column);
    const bool labelled = labels_comparable(call, trainer, types);

    const Names names{generated_name(trainer, "chunk"), generated_name(trainer, "wrong_length"),
                      generated_name(trainer, "out_of_range"),
                      generated_name(trainer, "unnormalised"), generated_name(trainer, "correct")};
    py::object model = getattr(trainer, BRENVO_NAME("ddm_model"));
    auto [fitted_for, isotonic, bins, coefficients, reference, blocks, block_rows, drift, shares] =
        brenvo::unpack<9>(kept ? kept_entry(trainer) : calibrator(call, trainer, model));
    // By default the band holds both readings of a change wherever the class shares are known:
    // only an estimator saved before they were kept lacks them, and then keeps the narrower band.
    bool class_shift = asked_class_shift.value_or(true);
    if (class_shift && shares.is_none()) {
        if (asked_class_shift) {
            fail(text("This estimator was saved without the trainer's class shares, which "
                      "class_shift=True reads: fit it again (fit_estimator()) and save it anew."));
        }
        brenvo::call(getattr(global(call, BRENVO_NAME("warnings")), BRENVO_NAME("warn")),
                     {text("This estimator was saved without the trainer's class shares: its "
                           "band does not hold the accuracy under a change in the class shares "
                           "(class_shift). Fit it again (fit_estimator()) and save it anew to "
                           "widen it.")});
        class_shift = false;
    }
    py::object class_shares = py::none();
    if (class_shift) {
        class_shares = brenvo::steal(PySequence_Tuple(shares.ptr()));
        if (PyTuple_GET_SIZE(class_shares.ptr()) != class_count(trainer)) {
            fail(text("The estimator's class shares do not match its classes: its settings are "
                      "damaged."));
        }
    }
    py::object entries = brenvo::steal(PySequence_GetItem(drift.ptr(), 2));
    KeptCodes codes;
    if (!coefficients.is_none()) {
        codes = kept_codes(bins, entries);
    }
    // The rows' bins of every feature, for the inputs' drift and the correction alike.
    const BinnedRows binned =
        bin_rows(call, trainer, prepare(call, trainer, frame, chunk_column, names, labelled),
                 entries, "drift_bin", types);
    py::object judged = brenvo::call_method(model, BRENVO_NAME("transform"), {binned.frame});
    judged = add_calibration_inputs(call, trainer, judged);
    judged = brenvo::call_method(isotonic, BRENVO_NAME("transform"), {judged});
    judged = brenvo::call_method(blocks, BRENVO_NAME("transform"), {judged});
    if (!coefficients.is_none()) {
        judged = add_bins(call, trainer, codes, binned, judged);
    }

    const Figures expressions = figures(call, trainer, frame, binned, judged, block_rows, bins,
                                        coefficients, drift, names, class_shift);
    py::object rows = collect(call, expressions, chunk_column, names, max_chunks);
    refuse_too_many_chunks(rows, chunk_column, max_chunks);
    refuse_faulty_probabilities(trainer, rows);
    return results(rows, chunk_column, names, reference, drift, tolerance, coefficients, codes,
                   class_shares);
}

// The features' types in training: kept by a fitted estimator, read from a trainer's rows.
py::object trained_types(py::handle source, bool kept) {
    if (kept) {
        return getattr(source, BRENVO_NAME("feature_types"));
    }
    return column_types(getattr(source, BRENVO_NAME("spark_df")));
}

// ---------------------------------------------------------------------------------------------
// Module

PyObject *default_none() { return Py_None; }

PyObject *default_false() { return Py_False; }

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
    "`trainer` is a trained Vantel or a fitted AccuracyEstimator (fit_estimator()).\n"
    "`frame` holds the trainer's feature columns and probability array (no label needed).\n"
    "Returns one dict for the whole frame (chunk None), or one per value of `chunk_column` in\n"
    "ascending order, with `chunk`, `rows`, `incomplete_rows`, the estimates `drift_model`,\n"
    "`calibrated` (the one to use), `calibrated_confidence` and `confidence`, the 95% band\n"
    "`lower`..`upper` of `calibrated`, `actual` where the rows are labelled, `reference` (the\n"
    "accuracy on the trainer's labelled rows), `alert`: True when `calibrated` lies below\n"
    "`reference` minus `tolerance`, and below `reference` by more than chance could put it\n"
    "(one-sided 97.5%), and `chunk_column`. More than `max_chunks` chunks are refused.\n"
    "The band also holds the accuracy were the chunk's change from the trainer's rows a change\n"
    "in the class shares (each class's rows as before, in other proportions), which the inputs\n"
    "cannot tell from a change in the inputs: `class_shift` None (the default) or True.\n"
    "`class_shift=False` gives the narrower band of the inputs' reading alone. An estimator\n"
    "saved without the trainer's class shares keeps the narrower band by default, with a\n"
    "warning, and refuses class_shift=True.";

const FunctionDef estimate_accuracy_def{"estimate_accuracy",
                                        "estimate_accuracy",
                                        {{{"trainer"},
                                          {"frame"},
                                          {"chunk_column", default_none},
                                          {"tolerance", default_tolerance},
                                          {"max_chunks", default_max_chunks},
                                          {"class_shift", default_none}}},
                                        estimate_accuracy,
                                        {},
                                        estimate_accuracy_doc};

int exec_estimate(PyObject *module) {
    return brenvo::run_module_body(module, [](brenvo::ModuleBody &body) {
        body.import_modules({"json", "numpy", "os", "threading", "warnings", "weakref"});
        body.bind("F", body.import("pyspark.sql.functions"));
        body.from_imports("pyspark.ml", {"PipelineModel"});
        body.from_imports("pyspark.ml.feature", {"Bucketizer"});
        body.from_imports("pyspark.ml.regression", {"IsotonicRegression"});
        body.from_imports("pyspark.errors", {"AnalysisException"});
        body.from_imports("pyspark.sql", {"DataFrame", "SparkSession", "Window"});
        body.from_imports("brenvo_utils.drift.batch.vantel", {"Vantel"});
        py::object weak_keys =
            brenvo::getattr(body.globals()["weakref"], BRENVO_NAME("WeakKeyDictionary"));
        body.bind("calibrators", brenvo::call(weak_keys));
        body.bind("fit_locks", brenvo::call(weak_keys));
        body.bind("estimate_accuracy", body.function(estimate_accuracy_def));
        body.bind("AccuracyEstimator", accuracy_estimator_class(body));
        body.bind("fit_estimator", fit_estimator_function(body));
    });
}

} // namespace estimation

BRENVO_MODULE(estimate, "brenvo_utils.drift.batch.estimate", estimation::exec_estimate)
