// Which inputs moved: each chunk's distribution of every feature beside the trainer's, and the
// share of its rows that lie outside what the trainer saw.
//
// The reference is summarised with the fit, from what the correctness model's fit computes anyway
// (estimate_correction.cpp): each feature's bins (quantiles of a numeric one, the most frequent
// categories of a categorical one), the trainer's rows in each bin (the diagonal of the moments'
// Gram matrix), a numeric feature's range and whether a categorical one's kept categories are all
// it holds. A call counts each chunk's rows per bin in its one aggregation; the tests run on the
// driver.
//
// The distance is the Jensen-Shannon distance (the square root of the divergence, base 2: 0 for
// the same distribution, 1 for disjoint ones) between the chunk's shares of the bins and the
// trainer's. Whether it is beyond chance is a two-sample chi-square test of the same counts
// (the chunk's rows against the trainer's, so that both samples' noise counts), its null
// distribution a chi-square scaled to the statistic's exact mean and variance (a plain
// chi-square is far too quick to flag where bins are sparse, as in small chunks) and read with
// the Wilson-Hilferty approximation. A feature is flagged where its p-value lies below 5%
// divided by the number of features tested (Bonferroni): a chunk drawn like the trainer's rows
// flags any feature at most 5% of the time, whatever its size.
#include "estimate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace estimation {

// ---------------------------------------------------------------------------------------------
// The reference, with the fit

// (expected share of rows outside the reference, the most of it that chance gives, entries): an
// entry per feature,
// (name, categorical, values, counts, bounds): the values as in fit_bins(), the sampled trainer
// rows per bin (one more than the values), and a numeric feature's (lowest, highest) on the
// trainer's rows (None where it has no value), or whether a categorical feature's kept categories
// are every category of the trainer's rows (only then is another category unseen).
//
// The expected share: a row drawn like the trainer's lies beyond the range of its N rows in a
// numeric feature with probability 2 / (N + 1), and holds a category that they never showed with
// about the share of categories they show once (Good-Turing); summed over the features. Which
// share holds for the trainer's rows at hand is itself chance: the mass beyond the range of N
// rows is Beta(2, N - 1), at most 9.23 / (N + 1) at 99.9%, and the categories shown once are a
// count with its own noise. The most is summed from those bounds.
py::object drift_reference(py::handle bins, const std::vector<double> &counts, py::handle ranges,
                           py::handle seen, long trainer_rows) {
    py::object entries = new_list();
    double expected_outside = 0.0;
    double most_outside = 0.0;
    constexpr double beyond_range_999 = 9.23; // P(Gamma(2) > 9.23) = 0.001
    constexpr double z_999 = 3.09;
    std::size_t offset = 1;
    const double total = static_cast<double>(std::max(trainer_rows, 1L));
    brenvo::for_each(bins, [&](py::handle entry) {
        auto [name, is_categorical, values] = brenvo::unpack<3>(entry);
        const std::size_t size = static_cast<std::size_t>(PyTuple_GET_SIZE(values.ptr())) + 1;
        py::object counted = brenvo::steal(PyTuple_New(static_cast<Py_ssize_t>(size)));
        for (std::size_t bin = 0; bin < size; ++bin) {
            const long count = static_cast<long>(std::llround(counts[offset + bin]));
            PyTuple_SET_ITEM(counted.ptr(), static_cast<Py_ssize_t>(bin),
                             integer(count).release().ptr());
        }
        offset += size;
        py::object bounds;
        if (brenvo::truthy(is_categorical)) {
            auto [complete, once] =
                brenvo::unpack<2>(brenvo::steal(PyObject_GetItem(seen.ptr(), name.ptr())));
            bounds = complete;
            if (brenvo::truthy(complete)) {
                const double shown_once = static_cast<double>(as_long_value(once));
                expected_outside += shown_once / total;
                most_outside += (shown_once + z_999 * std::sqrt(shown_once) + 1.0) / total;
            }
        } else {
            bounds = brenvo::steal(PyObject_GetItem(ranges.ptr(), name.ptr()));
            if (!bounds.is_none()) {
                expected_outside += 2.0 / (total + 1.0);
                most_outside += beyond_range_999 / (total + 1.0);
            }
        }
        append(entries, brenvo::steal(Py_BuildValue("(OOOOO)", name.ptr(), is_categorical.ptr(),
                                                    values.ptr(), counted.ptr(), bounds.ptr())));
    });
    py::object expected = real(std::min(expected_outside, 1.0));
    py::object most = real(std::min(most_outside, 1.0));
    py::object tuple = brenvo::steal(PySequence_Tuple(entries.ptr()));
    return brenvo::steal(PyTuple_Pack(3, expected.ptr(), most.ptr(), tuple.ptr()));
}

// ---------------------------------------------------------------------------------------------
// The counts of one call

py::object drift_bin_name(py::handle trainer, Py_ssize_t feature) {
    return brenvo::format("{}_{}", {generated_name(trainer, "drift_bin"), integer(feature)});
}

py::object drift_count_name(Py_ssize_t feature, Py_ssize_t bin) {
    return brenvo::format("drift_{}_{}",
                          {integer(static_cast<long>(feature)), integer(static_cast<long>(bin))});
}

// The bins of a drift entry, as fit_bins() gives them: (name, categorical, values).
py::object bins_of(py::handle entry) {
    return brenvo::steal(PySequence_GetSlice(entry.ptr(), 0, 3));
}

// Whether a row's value of one feature lies outside what the trainer saw, as SQL; empty where
// nothing can (a numeric feature without values, a categorical one whose rare categories were
// not all kept).
std::string outside_sql(py::handle entry) {
    auto [name, is_categorical, values, counts, bounds] = brenvo::unpack<5>(entry);
    if (brenvo::truthy(is_categorical)) {
        if (!brenvo::truthy(bounds)) {
            return "";
        }
        return "(" + bin_sql(bins_of(entry)) + " = " +
               std::to_string(PyTuple_GET_SIZE(values.ptr())) + ")";
    }
    if (bounds.is_none()) {
        return "";
    }
    auto [lowest, highest] = brenvo::unpack<2>(bounds);
    const std::string value = "CAST(" + sql_name(name) + " AS DOUBLE)";
    return "(" + value + " < " + sql_double(as_double_value(lowest)) + " OR " + value + " > " +
           sql_double(as_double_value(highest)) + ")";
}

// The columns of the drift counts (each feature's bin, null on an incomplete row, and whether the
// row lies outside the reference), computed in the first projection (`inputs`) and carried by the
// second (`selected`), and their counts in the aggregation.
void add_drift(Call &call, py::handle trainer, py::handle drift, py::handle complete,
               py::handle inputs, py::handle selected, Aggregates &aggregates) {
    py::object entries = brenvo::steal(PySequence_GetItem(drift.ptr(), 2));
    std::string outside;
    for (Py_ssize_t feature = 0; feature < PyTuple_GET_SIZE(entries.ptr()); ++feature) {
        py::object entry = brenvo::borrow(PyTuple_GET_ITEM(entries.ptr(), feature));
        py::object name = drift_bin_name(trainer, feature);
        append(inputs, alias(when(call, complete, sql(call, bin_sql(bins_of(entry)))), name));
        py::object bin = column(call, name);
        append(selected, bin);
        py::object counts = brenvo::steal(PySequence_GetItem(entry.ptr(), 3));
        for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(counts.ptr()); ++index) {
            py::object counted = drift_count_name(feature, index);
            add_count(call, aggregates, comparison(bin, integer(static_cast<long>(index)), Py_EQ),
                      utf8(counted).c_str());
        }
        const std::string out = outside_sql(entry);
        if (!out.empty()) {
            outside += (outside.empty() ? "" : " OR ") + out;
        }
    }
    py::object outside_name = generated_name(trainer, "outside_reference");
    py::object is_outside = outside.empty() ? literal(call, Py_False) : sql(call, outside);
    append(inputs, alias(binary(complete, is_outside, PyNumber_And), outside_name));
    append(selected, column(call, outside_name));
    add_count(call, aggregates, column(call, outside_name), "outside_reference");
}

// ---------------------------------------------------------------------------------------------
// The tests, on the driver

// P(X >= statistic) for X a chi-square of `degrees` degrees of freedom (Wilson-Hilferty).
double chi_square_tail(double statistic, double degrees) {
    if (statistic <= 0.0) {
        return 1.0;
    }
    const double spread = 2.0 / (9.0 * degrees);
    const double z = (std::cbrt(statistic / degrees) - (1.0 - spread)) / std::sqrt(spread);
    return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// Bins the trainer's rows fill less than this share of are pooled into one for the test: the
// test's approximation holds where each bin expects a few rows.
constexpr double rare_share = 0.005;

struct FeatureDrift {
    double distance = 0.0; // Jensen-Shannon distance
    double p_value = 1.0;
    bool tested = false;
};

// One feature of one chunk: `chunk` rows per bin against the trainer's `reference`.
FeatureDrift feature_drift(const std::vector<double> &chunk, const std::vector<double> &reference) {
    double chunk_rows = 0.0;
    double reference_rows = 0.0;
    for (std::size_t bin = 0; bin < chunk.size(); ++bin) {
        chunk_rows += chunk[bin];
        reference_rows += reference[bin];
    }
    FeatureDrift result;
    if (chunk_rows <= 0.0 || reference_rows <= 0.0) {
        return result;
    }
    double divergence = 0.0;
    std::vector<double> pooled_chunk;
    std::vector<double> pooled_reference;
    double rare_chunk = 0.0;
    double rare_reference = 0.0;
    for (std::size_t bin = 0; bin < chunk.size(); ++bin) {
        const double p = chunk[bin] / chunk_rows;
        const double q = reference[bin] / reference_rows;
        const double middle = (p + q) / 2.0;
        if (p > 0.0) {
            divergence += 0.5 * p * std::log2(p / middle);
        }
        if (q > 0.0) {
            divergence += 0.5 * q * std::log2(q / middle);
        }
        if (q < rare_share) {
            rare_chunk += chunk[bin];
            rare_reference += reference[bin];
        } else {
            pooled_chunk.push_back(chunk[bin]);
            pooled_reference.push_back(reference[bin]);
        }
    }
    result.distance = std::sqrt(std::max(divergence, 0.0));
    if (rare_chunk + rare_reference > 0.0) {
        pooled_chunk.push_back(rare_chunk);
        pooled_reference.push_back(rare_reference);
    }
    // Two-sample chi-square over the bins that either sample fills.
    const double n = chunk_rows;
    const double m = reference_rows;
    double statistic = 0.0;
    double inverse_sum = 0.0;
    double groups = 0.0;
    for (std::size_t bin = 0; bin < pooled_chunk.size(); ++bin) {
        const double share = (pooled_chunk[bin] + pooled_reference[bin]) / (n + m);
        if (share <= 0.0) {
            continue;
        }
        const double gap = pooled_chunk[bin] / n - pooled_reference[bin] / m;
        statistic += gap * gap / share;
        inverse_sum += 1.0 / share;
        groups += 1.0;
    }
    if (groups < 2.0) {
        return result;
    }
    statistic /= 1.0 / n + 1.0 / m;
    // Its exact mean and variance under the null (the multinomial's, with the pooled shares and
    // the two samples' effective size), matched by a scaled chi-square.
    const double effective = n * m / (n + m);
    const double mean = groups - 1.0;
    const double variance =
        2.0 * mean + std::max(inverse_sum - groups * groups - 2.0 * groups + 2.0, 0.0) / effective;
    const double scale = variance / (2.0 * mean);
    const double degrees = 2.0 * mean * mean / variance;
    result.p_value = chi_square_tail(statistic / scale, degrees);
    result.tested = true;
    return result;
}

// The keys of one chunk's result: `feature_drift`, `drifted_features`, `out_of_reference` and
// `unreliable`. A chunk is unreliable where the share of its rows outside the reference exceeds
// the share expected of rows like the trainer's by more than `tolerance`, and those rows are not
// chance: more of them than chance gives for rows like the trainer's, or an input moved beyond
// chance. Those rows' accuracy is beyond what the estimate can see, and they alone could move it
// by more than the drop an alert waits for.
void drift_results(py::handle row, py::handle drift, double tolerance, py::handle result) {
    auto [expected, most, entries] = brenvo::unpack<3>(drift);
    const long rows = as_long_value(field(row, text("rows")));
    py::object distances = brenvo::steal(PyDict_New());
    std::vector<std::pair<double, std::pair<double, Py_ssize_t>>> flagged;
    const Py_ssize_t features = PyTuple_GET_SIZE(entries.ptr());
    std::vector<FeatureDrift> found(static_cast<std::size_t>(features));
    long tested = 0;
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        py::handle entry = PyTuple_GET_ITEM(entries.ptr(), feature);
        py::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        py::handle counts = PyTuple_GET_ITEM(entry.ptr(), 3);
        std::vector<double> chunk;
        std::vector<double> reference;
        for (Py_ssize_t bin = 0; bin < PyTuple_GET_SIZE(counts.ptr()); ++bin) {
            chunk.push_back(
                static_cast<double>(as_long_value(field(row, drift_count_name(feature, bin)))));
            reference.push_back(as_double_value(PyTuple_GET_ITEM(counts.ptr(), bin)));
        }
        FeatureDrift &measured = found[static_cast<std::size_t>(feature)];
        measured = feature_drift(chunk, reference);
        tested += measured.tested ? 1 : 0;
        py::object value = rows > 0 ? real(measured.distance) : py::none();
        brenvo::check(PyObject_SetItem(distances.ptr(), name.ptr(), value.ptr()));
    }
    constexpr double family_level = 0.05;
    py::object drifted = new_list();
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        const FeatureDrift &measured = found[static_cast<std::size_t>(feature)];
        if (measured.tested && measured.p_value < family_level / static_cast<double>(tested)) {
            flagged.push_back({measured.p_value, {-measured.distance, feature}});
        }
    }
    std::sort(flagged.begin(), flagged.end());
    for (const auto &[p_value, order] : flagged) {
        py::handle entry = PyTuple_GET_ITEM(entries.ptr(), order.second);
        append(drifted, PyTuple_GET_ITEM(entry.ptr(), 0));
    }
    set_key(result, "drifted_features", drifted);
    set_key(result, "feature_drift", distances);

    py::object share = py::none();
    bool unreliable = false;
    if (rows > 0) {
        const double outside =
            static_cast<double>(as_long_value(field(row, text("outside_reference"))));
        const double fraction = outside / static_cast<double>(rows);
        share = real(fraction);
        const double base = as_double_value(expected);
        const double n = static_cast<double>(rows);
        // The most rows outside that chance gives: a one-sided 99.9% bound on the count at the
        // most share, plus one row (a single row beyond the range is never enough).
        constexpr double z_999 = 3.09;
        const double most_rows = n * as_double_value(most);
        const double chance = most_rows + z_999 * std::sqrt(most_rows) + 1.0;
        const bool moved = PyList_GET_SIZE(drifted.ptr()) > 0;
        unreliable = (outside > chance || moved) && fraction - base > tolerance;
    }
    set_key(result, "out_of_reference", share);
    set_key(result, "unreliable", unreliable ? py::handle(Py_True) : py::handle(Py_False));
}

} // namespace estimation
