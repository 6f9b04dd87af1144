// The estimate's calibrator, fitted once per trained model on the trainer's labelled rows: the
// isotonic calibration of the client model's confidence and the blocks behind each calibrated
// value (the correctness model is estimate_correction.cpp's); kept in the module's
// `calibrators` until the trainer's model changes.
#include "estimate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace estimation {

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
    double value; // the regression's value of the block's rows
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
    py::object grouped =
        brenvo::call_method(valued, BRENVO_NAME("groupBy"),
                            {alias(regression, text("regression")), alias(value, text("value"))});
    py::object lowest =
        spark_function(call, BRENVO_NAME("min"), {column(call, regression_input(trainer))});
    py::object counted = spark_function(call, BRENVO_NAME("count"), {literal(call, integer(1))});
    py::object aggregated = brenvo::call_method(
        grouped, BRENVO_NAME("agg"), {alias(lowest, text("lowest")), alias(counted, text("rows"))});
    std::vector<Block> blocks;
    brenvo::for_each(brenvo::call_method(aggregated, BRENVO_NAME("collect")), [&](py::handle row) {
        blocks.push_back({as_long_value(field(row, text("regression"))),
                          as_double_value(field(row, text("lowest"))),
                          as_long_value(field(row, text("rows"))),
                          as_double_value(field(row, text("value")))});
    });
    std::sort(blocks.begin(), blocks.end(), [](const Block &left, const Block &right) {
        return left.regression != right.regression ? left.regression < right.regression
                                                   : left.lowest_input < right.lowest_input;
    });
    return blocks;
}

// The trainer's share of each class as the calibration reads its rows, the reference of the
// band's reading of a change in the class shares (class_shift_reading()): the mean over the rows of
// each class's calibrated probability. A row's calibrated value is the probability of the class
// it is predicted as (with two classes, of the second class); the rest is shared evenly among
// the other classes. The isotonic regression keeps each regression's mean, so with two classes
// these are the labels' own shares.
py::object calibrated_class_shares(py::handle trainer, const std::vector<Block> &blocks) {
    const Py_ssize_t classes = class_count(trainer);
    std::vector<double> shares(static_cast<std::size_t>(classes), 0.0);
    double rows = 0.0;
    for (const Block &block : blocks) {
        const double count = static_cast<double>(block.rows);
        rows += count;
        if (two_classes(trainer)) {
            shares[1] += count * block.value;
            shares[0] += count * (1.0 - block.value);
            continue;
        }
        for (std::size_t index = 0; index < shares.size(); ++index) {
            shares[index] += static_cast<long>(index) == block.regression
                                 ? count * block.value
                                 : count * (1.0 - block.value) / static_cast<double>(classes - 1);
        }
    }
    py::object result = brenvo::steal(PyTuple_New(classes));
    for (Py_ssize_t index = 0; index < classes; ++index) {
        const double share = rows > 0.0 ? shares[static_cast<std::size_t>(index)] / rows : 0.0;
        PyTuple_SET_ITEM(result.ptr(), index, real(share).release().ptr());
    }
    return result;
}

// (the Bucketizers that assign a row its block, per regression a tuple of its buckets' row
// counts, None for a class without a regression, the class shares (calibrated_class_shares())).
// Bucket 0 lies below the lowest block and counts its rows; the last, for a NaN input, counts
// none.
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
    py::object shares = calibrated_class_shares(trainer, blocks);
    return brenvo::steal(PyTuple_Pack(3, model.ptr(), counts.ptr(), shares.ptr()));
}

// F.element_at(array(*counts), bucket + 1) as a double. The counts go to Spark as one SQL array:
// sent a literal at a time, census's blocks took 330 more round trips to the JVM on every call.
py::object bucket_rows(Call &call, py::handle counts, py::handle bucket) {
    std::vector<double> rows;
    brenvo::for_each(counts, [&](py::handle count) { rows.push_back(as_double_value(count)); });
    py::object array = sql(call, sql_double_array(rows.data(), rows.size()));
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
// The calibrator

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
    append(aggregates, count_rows_where(call, faults.out_of_range, "out_of_range"));
    append(aggregates, count_rows_where(call, faults.unnormalised, "unnormalised"));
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
    auto [blocks, block_rows, shares] = brenvo::unpack<3>(fit_blocks(call, trainer, isotonic));
    auto [bins, coefficients, drift] =
        brenvo::unpack<3>(fit_correction(call, trainer, isotonic, training.count));
    py::object reference = real(training.accuracy);
    py::object stored = brenvo::steal(
        PyTuple_Pack(9, model.ptr(), isotonic.ptr(), bins.ptr(), coefficients.ptr(),
                     reference.ptr(), blocks.ptr(), block_rows.ptr(), drift.ptr(), shares.ptr()));
    py::object cache = global(call, BRENVO_NAME("calibrators"));
    brenvo::check(PyObject_SetItem(cache.ptr(), trainer.ptr(), stored.ptr()));
    return stored;
}

// The calibrator of the trainer's current drift model, (drift model, isotonic calibration of the
// confidence, the correctness model's bins and coefficients (fit_correction()), the client
// model's accuracy on the trainer's labelled rows, the Bucketizers of the calibration's blocks,
// their row counts, the reference of the inputs' drift, the trainer's class shares as the
// calibration reads them): fitted on first use, then kept in the
// module's `calibrators` (keyed weakly by the trainer) until the trainer's model changes. Threads
// that make the first call for one trainer at once share one fit: each takes the trainer's lock in
// `fit_locks` (dict.setdefault, under the weak dictionary, stores one lock whichever thread comes
// first) and looks again once it holds it: one fit's jobs instead of one per thread.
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

} // namespace estimation
