// The rows of one call: prepared as generate_vantel() prepared its training rows, reduced to one
// row of figures per chunk in a single aggregation (one Spark job whatever the number of
// chunks), and turned into the results, each with the 95% band of its estimate.
#include "estimate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace estimation {

// ---------------------------------------------------------------------------------------------
// Preparing the rows as generate_vantel() prepared its own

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

py::object sum_of(Call &call, py::handle expression) {
    return spark_function(call, BRENVO_NAME("sum"), {expression});
}

// A count of the rows where `condition` holds: 0 where there are none.
void add_count(Call &call, Aggregates &aggregates, py::handle condition, const char *name) {
    append(aggregates.partial, count_rows_where(call, condition, name));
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

// The figures of one call. Without a correctness model (coefficients None) the estimate is the
// calibrated confidence itself; with one, the calibrated confidence corrected by the coefficients
// fitted on every fold (the band's jackknife reads the drift counts: fold_corrections()). Every
// input of the aggregation is a column of the projections of the judged rows, computed once per
// row (not once per aggregate that reads it), and the projections hold nothing else.
Figures figures(Call &call, py::handle trainer, py::handle frame, const BinnedRows &binned,
                py::handle judged, py::handle block_rows, py::handle bins, py::handle coefficients,
                py::handle drift, const Names &names, bool class_shift) {
    // Two projections: the first computes what the second reads more than once (a projection
    // that read its own columns would have Spark copy their expressions into each reader).
    py::object inputs = new_list();
    py::object selected = new_list();
    for (py::handle name :
         {names.chunk, names.wrong_length, names.out_of_range, names.unnormalised}) {
        append(inputs, column(call, name));
        append(selected, column(call, name));
    }
    auto input = [&](py::handle expression, const char *stem) {
        py::object name = generated_name(trainer, stem);
        append(inputs, alias(expression, name));
        append(selected, column(call, name));
        return column(call, name);
    };
    auto computed = [&](py::handle expression, const char *stem) {
        py::object name = generated_name(trainer, stem);
        append(selected, alias(expression, name));
        return column(call, name);
    };
    py::object is_complete = completeness(call, trainer, frame);
    py::object complete = input(is_complete, "complete");
    py::object predicted = column(call, getattr(trainer, BRENVO_NAME("ddm_prediction_col")));
    py::object predicted_right =
        input(as_double(comparison(predicted, integer(1), Py_EQ)), "predicted_right");
    py::object calibrated_confidence =
        input(calibrated_probability(call, trainer, judged), "calibrated_confidence");
    py::object highest = input(confidence(call, trainer), "highest_probability");
    py::object actual = input(as_double(column(call, names.correct)), "actual");
    CalibrationBlock block =
        calibration_block(call, trainer, block_rows, calibrated_probability(call, trainer, judged));
    py::object block_spread = input(block.spread, "block_spread");
    py::object blocks = new_list();
    append(blocks, input(block.regression, "calibration_regression"));
    append(blocks, input(block.bucket, "calibration_bucket"));
    if (class_shift) {
        // With two classes a block holds rows predicted as either: the class is a key of its own.
        append(blocks, input(column(call, generated_name(trainer, "predicted_class")),
                             "predicted_class_key"));
    }
    py::object estimate = calibrated_confidence;
    if (!coefficients.is_none()) {
        py::object correction_name = generated_name(trainer, "correction");
        append(inputs, alias(correction(call, trainer, bins, coefficients), correction_name));
        estimate = computed(corrected(call, calibrated_confidence, column(call, correction_name)),
                            "estimate");
    }

    Aggregates aggregates{new_list(), new_list()};
    add_count(call, aggregates, complete, "rows");
    add_count(call, aggregates, invert(complete), "incomplete_rows");
    add_mean(call, aggregates, complete, predicted_right, text("drift_model"));
    add_mean(call, aggregates, complete, estimate, text("calibrated"));
    add_mean(call, aggregates, complete, calibrated_confidence, text("calibrated_confidence"));
    add_mean(call, aggregates, complete, highest, text("confidence"));
    add_mean(call, aggregates, complete, actual, text("actual"));
    // The variance of the number of right rows, were each right with its estimated probability.
    py::object binomial =
        binary(estimate, binary(integer(1), estimate, PyNumber_Subtract), PyNumber_Multiply);
    append(aggregates.partial,
           alias(sum_of(call, when(call, complete, binomial)), text("binomial_variance")));
    append(aggregates.total,
           alias(sum_of(call, column(call, text("binomial_variance"))), text("binomial_variance")));
    // The calibration's: its blocks' summed spreads, squared.
    append(aggregates.partial,
           alias(sum_of(call, when(call, complete, block_spread)), text("calibration_spread")));
    py::object summed_spread = column(call, text("calibration_spread"));
    append(aggregates.total,
           alias(sum_of(call, binary(summed_spread, summed_spread, PyNumber_Multiply)),
                 text("calibration_variance")));
    if (class_shift) {
        // Each block's complete rows and their calibrated confidence, per class predicted: the
        // band's reading of a change in the class shares (class_shift_reading()).
        const std::string key = sql_name(generated_name(trainer, "predicted_class_key"));
        append(aggregates.total,
               sql(call, "collect_list(CASE WHEN " + key +
                             " IS NOT NULL AND calibrated_confidence_count > 0 THEN array(CAST(" +
                             key +
                             " AS DOUBLE), CAST(calibrated_confidence_count AS DOUBLE), "
                             "calibrated_confidence_sum) END) AS class_cells"));
    }
    py::object drift_partial = drift_rows(call, trainer, drift, binned, is_complete, names.chunk);
    if (!drift_partial.is_none()) {
        append(aggregates.total, drift_total(call, trainer));
    }
    add_count(call, aggregates, column(call, names.wrong_length), "wrong_length");
    add_count(call, aggregates, column(call, names.out_of_range), "out_of_range");
    add_count(call, aggregates, column(call, names.unnormalised), "unnormalised");
    py::object rows = call_method_star(judged, BRENVO_NAME("select"), inputs);
    return {aggregates, blocks, call_method_star(rows, BRENVO_NAME("select"), selected),
            drift_partial};
}

// The name of the count of the call's chunks, carried by each collected row.
const char *const chunk_count = "chunks";

// One collect: the whole frame as one row, or one row per chunk value in ascending order (nulls
// first), each with the count of chunks, at most max_chunks + 1 of them. The sort runs inside
// the aggregation's own job: one partition, no range sampling.
py::object collect(Call &call, const Figures &figures, py::handle chunk_column, const Names &names,
                   long max_chunks) {
    py::object keys = new_list();
    append(keys, column(call, names.chunk));
    brenvo::for_each(figures.blocks, [&](py::handle key) { append(keys, key); });
    py::object by_block = call_method_star(figures.rows, BRENVO_NAME("groupBy"), keys);
    py::object partial = call_method_star(by_block, BRENVO_NAME("agg"), figures.aggregates.partial);
    if (!figures.drift.is_none()) {
        partial = brenvo::call(getattr(partial, BRENVO_NAME("unionByName")), {figures.drift},
                               {{BRENVO_NAME("allowMissingColumns"), py::handle(Py_True)}});
    }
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

// The 95% band of a chunk's accuracy around the estimate. Four parts of the uncertainty add up
// (as variances):
// - the chunk's own sampling noise: its rows are a sample, each right or wrong by chance, with the
//   variance of a sum of independent trials of the estimated probabilities;
// - the correctness model's own: the grouped jackknife over its folds, (folds - 1) / folds times
//   the sum of the squared distances of the chunk means of the coefficients fitted without each
//   fold from their mean (models that share most of their rows differ less than models fitted on
//   independent rows would: the jackknife's factor makes up for it);
// - the distance from the calibrated confidence, the estimate made without the features: where
//   the two disagree, the features moved the estimate, and the band widens by as much;
// - the calibration's own: the rows behind each calibrated value are finitely many (above),
//   which keeps the band open where the calibration says 0 or 1.
struct Band {
    double lower;
    double upper;
    double model;       // the correctness model's variance
    double calibration; // the calibration's
    double composition; // the estimate's own as a mean over the chunk's rows (below)
};

// `fold_means`: the chunk's mean correction from each set of coefficients fitted without one fold
// (fold_corrections()), empty without a correctness model.
Band band(py::handle row, double estimate, long count, const std::vector<double> &fold_means) {
    const double n = static_cast<double>(count);
    const double sampling = as_double_value(field(row, text("binomial_variance"))) / (n * n);
    double model = 0.0;
    if (!fold_means.empty()) {
        double mean = 0.0;
        for (double fold_mean : fold_means) {
            mean += fold_mean / static_cast<double>(fold_means.size());
        }
        for (double fold_mean : fold_means) {
            model += (fold_mean - mean) * (fold_mean - mean);
        }
        const double folds = static_cast<double>(fold_means.size());
        model *= (folds - 1.0) / folds;
    }
    const double distance = estimate - as_double_value(field(row, text("calibrated_confidence")));
    const double calibration = as_double_value(field(row, text("calibration_variance"))) / (n * n);
    const double half_width =
        z_95 * std::sqrt(sampling + model + distance * distance + calibration);
    // The spread of the rows' estimated probabilities over n: how far the mean of n rows drawn
    // from one population lies from that population's by chance. The whole binomial variance of
    // the chunk's accuracy, estimate (1 - estimate) / n, is this and the sampling noise above.
    const double composition = std::max(0.0, estimate * (1.0 - estimate) / n - sampling);
    return {std::max(0.0, estimate - half_width), std::min(1.0, estimate + half_width), model,
            calibration, composition};
}

// Whether a chunk's accuracy dropped: the estimate lies below the threshold (the reference less
// the tolerance), and below the reference by more than chance could put the estimate of rows
// drawn from where the accuracy holds, at one-sided 97.5%. The first says the drop is larger than
// the tolerance lets pass. The second keeps such chunks from alerting more than about one time in
// forty whatever the tolerance and the chunk's size, so that with its variances themselves
// estimated the rate stays well within one in twenty. Its error is the estimator's own (the
// correctness model's and the calibration's variances) and the estimate's as a mean of the
// chunk's rows (a small chunk of rows the client model finds hard is not yet a drop). The chunk's
// sampling noise is left out: it is the chunk's own, and the actual accuracy carries it as much as
// the estimate. Neither is the distance from the calibrated confidence: it is the band's
// allowance for a correction that does not hold under drift, and an alert that waited for it
// would miss the drops the correction shows. The band stays the wider statement of where the
// accuracy lies.
bool alerts(double estimate, const Band &limits, double reference, double threshold) {
    const double error = std::sqrt(limits.model + limits.calibration + limits.composition);
    return estimate < threshold && estimate + z_95 * error < reference;
}

// The band's reading of a change in the class shares. Were the chunk's rows of each class drawn
// as the trainer's, in other proportions, each class k would be w_k times as frequent, and a row's
// probability of each class would be its calibrated one reweighted by w and renormalised. A row
// predicted as class c has the calibrated probability of c, and the rest is shared evenly among
// the other classes. The weights are fitted to the chunk's rows by expectation-maximisation of
// the class shares, with the trainer's shares as a prior worth `prior_rows` rows (without it,
// the shares of a chunk of a few hundred rows run off to the edges). `cells`: the chunk's
// (class predicted, rows, summed calibrated confidence) per calibration block; `shares`: the
// trainer's class shares as the calibration reads them (calibrated_class_shares()).
struct ClassReading {
    double accuracy = 0.0;
    double variance = 0.0;
    bool found = false;
};

namespace {

struct ShareCell {
    std::size_t predicted;
    double rows;
    double right; // the probability of the class predicted
    double wrong; // that of each other class
};

// The maximum a posteriori class weights: the objective (the cells' log-likelihood plus the
// prior's) is concave in the shares, and EM climbs it. Where the scores say little of the class
// (confidences near 1 / classes) EM crawls, a thousand steps and more; each round here takes two
// EM steps and extrapolates along them (squared iterative acceleration), keeping the
// extrapolated point only where it is valid and climbs at least as far.
class ShareFit {
  public:
    ShareFit(std::vector<ShareCell> cells, std::vector<double> prior, double total)
        : cells_(std::move(cells)), prior_(std::move(prior)), total_(total), own_(prior_.size()),
          others_(prior_.size()) {}

    std::vector<double> weights() {
        const std::size_t classes = prior_.size();
        std::vector<double> current(classes, 1.0);
        std::vector<double> once(classes);
        std::vector<double> twice(classes);
        std::vector<double> leap(classes);
        std::vector<double> settled(classes);
        constexpr int most_steps = 3000;
        for (int steps = 0; steps < most_steps; steps += 3) {
            step(current, once);
            double moved = 0.0;
            for (std::size_t index = 0; index < classes; ++index) {
                moved = std::max(moved, std::abs(once[index] - current[index]));
            }
            if (moved < 1e-10) {
                return once;
            }
            step(once, twice);
            double first = 0.0;
            double second = 0.0;
            for (std::size_t index = 0; index < classes; ++index) {
                const double r = once[index] - current[index];
                const double v = twice[index] - 2.0 * once[index] + current[index];
                first += r * r;
                second += v * v;
            }
            const double alpha = second > 0.0 ? std::min(-std::sqrt(first / second), -1.0) : -1.0;
            bool valid = true;
            for (std::size_t index = 0; index < classes; ++index) {
                const double r = once[index] - current[index];
                const double v = twice[index] - 2.0 * once[index] + current[index];
                leap[index] = current[index] - 2.0 * alpha * r + alpha * alpha * v;
                valid = valid && leap[index] > 0.0 && std::isfinite(leap[index]);
            }
            if (valid) {
                step(leap, settled);
                valid = std::all_of(settled.begin(), settled.end(),
                                    [](double weight) { return weight > 0.0; }) &&
                        objective(settled) >= objective(twice);
            }
            current = valid ? settled : twice;
        }
        return current;
    }

    static double total_weight(const std::vector<double> &weights) {
        return std::accumulate(weights.begin(), weights.end(), 0.0);
    }

    // A row's probability under the weights, before they are renormalised: its class predicted
    // weighs `right`, each of the others `wrong`; `all` is the weights' sum.
    static double likelihood(const ShareCell &cell, const std::vector<double> &weights,
                             double all) {
        const double own = weights[cell.predicted];
        return cell.right * own + cell.wrong * (all - own);
    }

    // A row's probability of its class predicted under the weights.
    static double reweighted(const ShareCell &cell, const std::vector<double> &weights,
                             double all) {
        const double norm = likelihood(cell, weights, all);
        return norm > 0.0 ? cell.right * weights[cell.predicted] / norm : cell.right;
    }

  private:
    // One EM step from `weights` into `next`: each row's expected class under the weights,
    // summed per class (the other classes of a row share one term, so a step is linear in the
    // cells), then the shares' posterior mode as weights. A class the trainer never had keeps
    // its weight.
    void step(const std::vector<double> &weights, std::vector<double> &next) {
        std::fill(own_.begin(), own_.end(), 0.0);
        std::fill(others_.begin(), others_.end(), 0.0);
        const double all = total_weight(weights);
        for (const ShareCell &cell : cells_) {
            const double norm = likelihood(cell, weights, all);
            if (!(norm > 0.0)) {
                continue;
            }
            own_[cell.predicted] += cell.rows * cell.right * weights[cell.predicted] / norm;
            others_[cell.predicted] += cell.rows * cell.wrong / norm;
        }
        double spread = 0.0;
        for (double other : others_) {
            spread += other;
        }
        for (std::size_t index = 0; index < prior_.size(); ++index) {
            if (!(prior_[index] > 0.0)) {
                next[index] = weights[index];
                continue;
            }
            const double expected = own_[index] + weights[index] * (spread - others_[index]);
            next[index] =
                (expected + prior_rows * prior_[index]) / ((total_ + prior_rows) * prior_[index]);
        }
    }

    double objective(const std::vector<double> &weights) const {
        const double all = total_weight(weights);
        double value = 0.0;
        for (const ShareCell &cell : cells_) {
            const double norm = likelihood(cell, weights, all);
            if (norm > 0.0) {
                value += cell.rows * std::log(norm);
            }
        }
        for (std::size_t index = 0; index < prior_.size(); ++index) {
            if (prior_[index] > 0.0) {
                value += prior_rows * prior_[index] * std::log(weights[index]);
            }
        }
        return value;
    }

    static constexpr double prior_rows = 50.0;
    std::vector<ShareCell> cells_;
    std::vector<double> prior_;
    double total_;
    std::vector<double> own_;
    std::vector<double> others_;
};

} // namespace

ClassReading class_shift_reading(py::handle cells, py::handle shares) {
    const std::size_t classes = static_cast<std::size_t>(PyTuple_GET_SIZE(shares.ptr()));
    std::vector<double> prior(classes);
    for (std::size_t index = 0; index < classes; ++index) {
        prior[index] =
            as_double_value(PyTuple_GET_ITEM(shares.ptr(), static_cast<Py_ssize_t>(index)));
    }
    ClassReading reading;
    if (classes < 2) {
        return reading;
    }
    const double rest = 1.0 / static_cast<double>(classes - 1);
    std::vector<ShareCell> kept;
    double total = 0.0;
    brenvo::for_each(cells, [&](py::handle cell) {
        auto [predicted, rows, summed] = brenvo::unpack<3>(cell);
        const double index = as_double_value(predicted);
        const double count = as_double_value(rows);
        if (!(index >= 0.0 && index < static_cast<double>(classes)) || !(count > 0.0)) {
            return;
        }
        const double confidence = std::clamp(as_double_value(summed) / count, 0.0, 1.0);
        kept.push_back(
            {static_cast<std::size_t>(index), count, confidence, (1.0 - confidence) * rest});
        total += count;
    });
    if (kept.empty()) {
        return reading;
    }
    ShareFit fit(kept, prior, total);
    const std::vector<double> weights = fit.weights();
    const double all = ShareFit::total_weight(weights);
    for (const ShareCell &cell : kept) {
        const double right = ShareFit::reweighted(cell, weights, all);
        reading.accuracy += cell.rows * right / total;
        reading.variance += cell.rows * right * (1.0 - right) / (total * total);
    }
    reading.found = true;
    return reading;
}

void set_key(py::handle result, const char *key, py::handle value) {
    brenvo::check(PyDict_SetItemString(result.ptr(), key, value.ptr()));
}

py::object results(py::handle rows, py::handle chunk_column, const Names &names,
                   py::handle reference, py::handle drift, double tolerance,
                   py::handle coefficients, const KeptCodes &codes, py::handle shares) {
    py::object entries = brenvo::steal(PySequence_GetItem(drift.ptr(), 2));
    static const char *const leading[] = {"rows", "incomplete_rows", "drift_model", "calibrated"};
    static const char *const trailing[] = {"calibrated_confidence", "confidence", "actual"};
    const double reference_accuracy = as_double_value(reference);
    const double threshold = reference_accuracy - tolerance;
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
        // The chunk's rows per code of the inputs' drift, read once for the band and the drift.
        const std::vector<double> coded = code_rows(row, entries);
        if (!estimate.is_none()) {
            const long count = as_long_value(field(row, text("rows")));
            const std::vector<double> fold_means =
                coefficients.is_none() ? std::vector<double>()
                                       : fold_corrections(coefficients, codes, coded, count);
            const Band limits = band(row, as_double_value(estimate), count, fold_means);
            double low = limits.lower;
            double high = limits.upper;
            if (!shares.is_none()) {
                // The band also holds the accuracy under the class shares' reading, with its own
                // sampling noise.
                const ClassReading reading =
                    class_shift_reading(field(row, text("class_cells")), shares);
                if (reading.found) {
                    const double half_width = z_95 * std::sqrt(reading.variance);
                    low = std::max(0.0, std::min(low, reading.accuracy - half_width));
                    high = std::min(1.0, std::max(high, reading.accuracy + half_width));
                }
            }
            lower = real(low);
            upper = real(high);
            alert = alerts(as_double_value(estimate), limits, reference_accuracy, threshold);
        }
        set_key(result, "lower", lower);
        set_key(result, "upper", upper);
        for (const char *key : trailing) {
            set_key(result, key, field(row, text(key)));
        }
        set_key(result, "reference", reference);
        set_key(result, "alert", alert ? Py_True : Py_False);
        drift_results(row, drift, coded, tolerance, result);
        set_key(result, "chunk_column", chunk_column);
        append(list, result);
    });
    return list;
}

} // namespace estimation
