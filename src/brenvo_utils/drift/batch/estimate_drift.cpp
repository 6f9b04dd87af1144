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
// the Wilson-Hilferty approximation, neighbouring bins merged until each expects five of the
// chunk's rows. A feature is flagged where its p-value lies below 5%
// divided by the number of features tested (Bonferroni): a chunk drawn like the trainer's rows
// flags any feature at most 5% of the time, whatever its size.
#include "estimate.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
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

// The array of one feature's counts per bin in an aggregated row.
std::string drift_counts_name(Py_ssize_t feature) { return "drift_" + std::to_string(feature); }

// The bins of a drift entry, as fit_bins() gives them: (name, categorical, values).
py::object bins_of(py::handle entry) {
    return brenvo::steal(PySequence_GetSlice(entry.ptr(), 0, 3));
}

// A row's bin of one feature, as SQL: as bin_sql() reads it, or, for a categorical feature of
// whole numbers, one CASE over the numbers themselves (the text of every row's number would be
// made and looked up in a map: on a call with many categorical features that alone costs more
// than the rest of the estimate).
std::string drift_bin_sql(py::handle entry, bool integral) {
    auto [name, is_categorical, values, counts, bounds] = brenvo::unpack<5>(entry);
    const Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
    if (!brenvo::truthy(is_categorical) || !integral || count == 0) {
        return bin_sql(bins_of(entry));
    }
    std::string expression = "CASE CAST(" + sql_name(name) + " AS BIGINT)";
    for (Py_ssize_t index = 0; index < count; ++index) {
        const std::string category = utf8(PyTuple_GET_ITEM(values.ptr(), index));
        char *end = nullptr;
        errno = 0;
        const long long number = std::strtoll(category.c_str(), &end, 10);
        if (errno != 0 || end == category.c_str() || *end != '\0' ||
            std::to_string(number) != category) {
            return bin_sql(bins_of(entry)); // a category that is not a number's own text
        }
        expression += " WHEN " + category + " THEN " + std::to_string(index);
    }
    return expression + " ELSE " + std::to_string(count) + " END";
}

// Whether a row's value of a numeric feature lies outside the trainer's range, as SQL; empty where
// the trainer's rows held no value of it.
std::string beyond_range_sql(py::handle entry) {
    auto [name, is_categorical, values, counts, bounds] = brenvo::unpack<5>(entry);
    if (bounds.is_none()) {
        return "";
    }
    auto [lowest, highest] = brenvo::unpack<2>(bounds);
    const std::string value = "CAST(" + sql_name(name) + " AS DOUBLE)";
    return "(" + value + " < " + sql_double(as_double_value(lowest)) + " OR " + value + " > " +
           sql_double(as_double_value(highest)) + ")";
}

bool integral_type_name(py::handle type) {
    if (type.is_none()) {
        return false;
    }
    const std::string name = utf8(type);
    return name == "tinyint" || name == "smallint" || name == "int" || name == "bigint";
}

// The columns of the drift counts: each feature's bin (null on an incomplete row) and whether a
// numeric value lies beyond the trainer's range, computed in the first projection (`inputs`);
// the bins carried by the second (`selected`), which adds whether the row lies outside the
// reference: beyond a numeric range, or of a category the trainer's rows never held (the last
// bin of a categorical feature whose categories were all kept). Their counts in the
// aggregation. `types`: the frame's column types (column_types()).
void add_drift(Call &call, py::handle trainer, py::handle drift, py::handle complete,
               py::handle types, py::handle inputs, py::handle selected, Aggregates &aggregates) {
    py::object entries = brenvo::steal(PySequence_GetItem(drift.ptr(), 2));
    std::string beyond_range;
    py::object unseen = literal(call, Py_False);
    for (Py_ssize_t feature = 0; feature < PyTuple_GET_SIZE(entries.ptr()); ++feature) {
        py::object entry = brenvo::borrow(PyTuple_GET_ITEM(entries.ptr(), feature));
        auto [feature_name, is_categorical, values, counts, bounds] = brenvo::unpack<5>(entry);
        const bool integral =
            integral_type_name(brenvo::call_method(types, BRENVO_NAME("get"), {feature_name}));
        py::object name = drift_bin_name(trainer, feature);
        append(inputs,
               alias(when(call, complete, sql(call, drift_bin_sql(entry, integral))), name));
        py::object bin = column(call, name);
        append(selected, bin);
        // One array of counts per feature, each step one SQL expression: as Column calls, every
        // bin's count would be a handful of round trips to the JVM before the job starts.
        const std::string counts_name = drift_counts_name(feature);
        const std::string bin_column = sql_name(name);
        std::string partial = "array(";
        std::string total = "array(";
        for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(counts.ptr()); ++index) {
            const std::string position = std::to_string(index);
            partial += (index == 0 ? "" : ", ") + std::string("count(CASE WHEN ") + bin_column +
                       " = " + position + " THEN 1 END)";
            total += (index == 0 ? "" : ", ") + std::string("coalesce(sum(") + counts_name + "[" +
                     position + "]), 0)";
        }
        append(aggregates.partial, sql(call, partial + ") AS " + counts_name));
        append(aggregates.total, sql(call, total + ") AS " + counts_name));
        if (brenvo::truthy(is_categorical)) {
            if (brenvo::truthy(bounds)) {
                py::object other = integer(static_cast<long>(PyTuple_GET_SIZE(values.ptr())));
                unseen = binary(unseen, comparison(bin, other, Py_EQ), PyNumber_Or);
            }
            continue;
        }
        const std::string beyond = beyond_range_sql(entry);
        if (!beyond.empty()) {
            beyond_range += (beyond_range.empty() ? "" : " OR ") + beyond;
        }
    }
    py::object beyond_name = generated_name(trainer, "beyond_range");
    py::object is_beyond = beyond_range.empty() ? literal(call, Py_False) : sql(call, beyond_range);
    append(inputs, alias(binary(complete, is_beyond, PyNumber_And), beyond_name));
    py::object outside_name = generated_name(trainer, "outside_reference");
    py::object outside =
        binary(column(call, beyond_name),
               spark_function(call, BRENVO_NAME("coalesce"), {unseen, literal(call, Py_False)}),
               PyNumber_Or);
    append(selected, alias(outside, outside_name));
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

// The test's approximation holds where each bin expects a few of the chunk's rows: neighbouring
// bins are merged until they expect at least this many (a numeric feature's bins are in the order
// of their values, a categorical one's from the most frequent category to the rarest, so a chunk
// of a few rows tests a few wide bins and a large chunk every bin).
constexpr double fewest_expected = 5.0;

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
    double merged_chunk = 0.0;
    double merged_reference = 0.0;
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
        merged_chunk += chunk[bin];
        merged_reference += reference[bin];
        if (merged_reference / reference_rows * chunk_rows >= fewest_expected) {
            pooled_chunk.push_back(merged_chunk);
            pooled_reference.push_back(merged_reference);
            merged_chunk = 0.0;
            merged_reference = 0.0;
        }
    }
    result.distance = std::sqrt(std::max(divergence, 0.0));
    if (merged_chunk + merged_reference > 0.0) {
        if (pooled_chunk.empty()) {
            pooled_chunk.push_back(0.0);
            pooled_reference.push_back(0.0);
        }
        pooled_chunk.back() += merged_chunk;
        pooled_reference.back() += merged_reference;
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
        py::object counted = field(row, text(drift_counts_name(feature).c_str()));
        brenvo::for_each(counted, [&](py::handle count) {
            chunk.push_back(static_cast<double>(as_long_value(count)));
        });
        for (Py_ssize_t bin = 0; bin < PyTuple_GET_SIZE(counts.ptr()); ++bin) {
            reference.push_back(as_double_value(PyTuple_GET_ITEM(counts.ptr(), bin)));
        }
        if (chunk.size() != reference.size()) {
            fail(text("The drift counts of a chunk do not match the reference's bins."));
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
