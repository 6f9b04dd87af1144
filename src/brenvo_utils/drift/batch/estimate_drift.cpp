// Which inputs moved: each chunk's distribution of every feature beside the trainer's, and the
// share of its rows that lie outside what the trainer saw.
//
// The reference is summarised with the fit, from what the correctness model's fit computes anyway
// (estimate_correction.cpp): each feature's bins (quantiles of a numeric one, the most frequent
// categories of a categorical one), the trainer's rows in each bin (the diagonal of the moments'
// Gram matrix), a numeric feature's range and whether a categorical one's kept categories are all
// it holds. A call counts each chunk's rows per bin in its one job (drift_rows()); the tests run
// on the driver.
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
#include <cmath>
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

py::object bins_of(py::handle entry) {
    return brenvo::steal(PySequence_GetSlice(entry.ptr(), 0, 3));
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

// Where each feature's bins start among the codes of a call (drift_rows()): the features' bins
// one after the other; the code past the last bin counts the rows outside the reference.
std::vector<std::size_t> code_offsets(py::handle entries) {
    std::vector<std::size_t> offsets;
    std::size_t offset = 0;
    brenvo::for_each(entries, [&](py::handle entry) {
        offsets.push_back(offset);
        py::object counts = brenvo::steal(PySequence_GetItem(entry.ptr(), 3));
        offset += static_cast<std::size_t>(PyTuple_GET_SIZE(counts.ptr()));
    });
    offsets.push_back(offset);
    return offsets;
}

std::vector<double> code_rows(py::handle row, py::handle entries) {
    const std::vector<std::size_t> offsets = code_offsets(entries);
    std::vector<double> coded(offsets.back() + 1, 0.0);
    if (PyTuple_GET_SIZE(entries.ptr()) == 0) {
        return coded;
    }
    brenvo::for_each(field(row, text("drift_counts")), [&](py::handle pair) {
        auto [code, count] = brenvo::unpack<2>(pair);
        const long index = as_long_value(code);
        if (index < 0 || static_cast<std::size_t>(index) >= coded.size()) {
            fail(text("A drift count of a chunk does not match the reference's bins."));
        }
        coded[static_cast<std::size_t>(index)] += static_cast<double>(as_long_value(count));
    });
    return coded;
}

// `terms` one after the other, `separator` between each two.
std::string joined(const std::vector<std::string> &terms, const char *separator) {
    std::string text;
    for (const std::string &term : terms) {
        text += (text.empty() ? "" : separator) + term;
    }
    return text;
}

// The features of the inputs' drift in the groups whose codes one stage of a call computes
// (drift_rows()). Each feature grows its stage's generated code, by some 150 bytes of bytecode
// for a categorical one (its lookup) and 250 for a numeric one (its Bucketizer's call), and each
// test of a row outside the reference by some 90 more. Past 8,000 bytes in one method the JVM
// does not compile it and the stage runs interpreted: 34 features in one stage (11,600 bytes,
// before its rows were narrowed to the complete ones) made a call 1.9 times the one computing
// only the calibrated confidence. A group takes up to 20 units, a numeric feature counting 2
// and a categorical one 1: census's 16 features (3,617 bytes) or nine numeric ones (2,704) stay
// one stage, and wider sets are shared out evenly.
std::vector<std::vector<Py_ssize_t>> feature_groups(py::handle entries) {
    const Py_ssize_t features = PyTuple_GET_SIZE(entries.ptr());
    std::vector<int> units;
    int total = 0;
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        py::object entry = brenvo::borrow(PyTuple_GET_ITEM(entries.ptr(), feature));
        auto [name, is_categorical, values] = brenvo::unpack<3>(bins_of(entry));
        units.push_back(brenvo::truthy(is_categorical) ? 1 : 2);
        total += units.back();
    }
    constexpr int most = 20;
    const int count = (total + most - 1) / most;
    const int share = (total + count - 1) / count;
    std::vector<std::vector<Py_ssize_t>> groups(1);
    int filled = 0;
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        const int unit = units[static_cast<std::size_t>(feature)];
        if (filled > 0 && filled + unit > share) {
            groups.emplace_back();
            filled = 0;
        }
        groups.back().push_back(feature);
        filled += unit;
    }
    return groups;
}

// The drift counts' rows: (chunk, code, rows) for every code a chunk's complete rows show, where a
// row shows one code per feature (its bin, numbered past the bins of the features before it) and
// the last code where it lies outside the reference: beyond a numeric range, or of a category the
// trainer's rows never held (the last bin of a categorical feature whose categories were all
// kept). None where there are no features.
//
// They are counted apart from the figures, each complete row's codes exploded into rows grouped
// by chunk and code, and joined to the figures' partial rows before the chunk's total
// (collect()). A count per bin among the figures' aggregates would give their aggregation a field
// per bin: past a hundred fields Spark's generated code for it is given up, and past a few dozen
// features its loop outgrows what the JVM compiles, either way interpreted row by row. Here each
// stage's code stays small: a numeric feature's bin is one call of a Bucketizer (bin_rows()), and
// many features are counted in several stages, a group of features each (feature_groups()), with
// the rows outside the reference told in the last group's stage (a row outside in the features of
// two groups counts once). The codes are exploded with explode_outer although a row always has
// some: with a plain explode Spark would first drop rows by the size of their codes, computing
// every bin twice. `binned`: the call's rows before the drift model (prepare()) and their bins of
// the reference's features (bin_rows()); `complete`: whether a row is complete (completeness()).
py::object drift_rows(Call &call, py::handle trainer, py::handle drift, const BinnedRows &binned,
                      py::handle complete, py::handle chunk) {
    py::object entries = brenvo::steal(PySequence_GetItem(drift.ptr(), 2));
    const Py_ssize_t features = PyTuple_GET_SIZE(entries.ptr());
    if (features == 0) {
        return py::none();
    }
    const std::vector<std::size_t> offsets = code_offsets(entries);
    const std::vector<std::vector<Py_ssize_t>> groups = feature_groups(entries);
    const bool apart = groups.size() > 1;
    // Whether a row lies outside the reference: beyond a numeric feature's range, or of a
    // category never held where every category was kept. With one group a category is told by
    // its bin, at hand; else every test reads the row's own input, in the last group's stage (a
    // row outside in the features of two groups counts once). A complete row's tests are never
    // null.
    std::vector<std::string> tests;
    std::vector<std::string> unseen_bins;
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        py::object entry = brenvo::borrow(PyTuple_GET_ITEM(entries.ptr(), feature));
        auto [feature_name, is_categorical, values, counts, bounds] = brenvo::unpack<5>(entry);
        if (!brenvo::truthy(is_categorical)) {
            std::string test = beyond_range_sql(entry);
            if (!test.empty()) {
                tests.push_back(std::move(test));
            }
        } else if (!brenvo::truthy(bounds)) {
            continue;
        } else if (apart) {
            tests.push_back("NOT " + binned.known[static_cast<std::size_t>(feature)]);
        } else {
            unseen_bins.push_back(sql_name(drift_bin_name(trainer, feature)) + " = " +
                                  std::to_string(PyTuple_GET_SIZE(values.ptr())));
        }
    }
    const std::string tested = tests.empty() ? "false" : joined(tests, " OR ");
    py::object outside_name = generated_name(trainer, "outside_reference");
    std::string outside = "CASE WHEN " + sql_name(outside_name);
    for (const std::string &term : unseen_bins) {
        outside += " OR " + term;
    }
    outside += " THEN " + std::to_string(offsets.back()) + " END";
    py::object codes_name = generated_name(trainer, "drift_codes");
    py::object code_name = generated_name(trainer, "drift_code");
    // Each stage reads the complete rows alone: Spark then knows that their inputs are not null,
    // and the code of every bin and test is about half as long (census: 3,617 bytes, against
    // 4,875 with the incomplete rows given a null code instead).
    py::object source = brenvo::call_method(binned.frame, BRENVO_NAME("where"), {complete});
    py::object union_of = py::none();
    // The codes of `coded`'s rows, counted per chunk and code beside those of the other stages.
    auto count_codes = [&](py::handle coded) {
        py::object exploded = brenvo::call_method(
            coded, BRENVO_NAME("select"),
            {column(call, chunk),
             alias(spark_function(call, BRENVO_NAME("explode_outer"), {column(call, codes_name)}),
                   code_name)});
        py::object grouped = brenvo::call_method(exploded, BRENVO_NAME("groupBy"),
                                                 {column(call, chunk), column(call, code_name)});
        py::object rows =
            alias(spark_function(call, BRENVO_NAME("count"), {literal(call, integer(1))}),
                  generated_name(trainer, "drift_code_rows"));
        py::object counts = brenvo::call_method(grouped, BRENVO_NAME("agg"), {rows});
        union_of = union_of.is_none()
                       ? std::move(counts)
                       : brenvo::call_method(union_of, BRENVO_NAME("union"), {counts});
    };
    for (const std::vector<Py_ssize_t> &group : groups) {
        // Two projections: the first computes each bin, which the second reads (a categorical
        // one's twice, with one group), and the tests of the rows outside the reference.
        py::object inputs = new_list();
        append(inputs, column(call, chunk));
        const bool outside_here = &group == &groups.back();
        if (outside_here) {
            append(inputs, alias(sql(call, tested), outside_name));
        }
        std::string codes;
        for (Py_ssize_t feature : group) {
            py::object name = drift_bin_name(trainer, feature);
            append(inputs, alias(sql(call, binned.bins[static_cast<std::size_t>(feature)]), name));
            codes += (codes.empty() ? "" : ", ") +
                     std::to_string(offsets[static_cast<std::size_t>(feature)]) + " + " +
                     sql_name(name);
        }
        if (outside_here) {
            codes += ", " + outside;
        }
        py::object selected = call_method_star(source, BRENVO_NAME("select"), inputs);
        count_codes(brenvo::call_method(
            selected, BRENVO_NAME("select"),
            {column(call, chunk), alias(sql(call, "array(" + codes + ")"), codes_name)}));
    }
    return union_of;
}

// The total of the drift counts' rows among a chunk's partial rows: a list of (code, rows), every
// other partial row (whose code is null) left out.
py::object drift_total(Call &call, py::handle trainer) {
    const std::string code = sql_name(generated_name(trainer, "drift_code"));
    const std::string rows = sql_name(generated_name(trainer, "drift_code_rows"));
    return sql(call, "collect_list(CASE WHEN " + code + " IS NOT NULL THEN array(" + code + ", " +
                         rows + ") END) AS drift_counts");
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
void drift_results(py::handle row, py::handle drift, const std::vector<double> &coded,
                   double tolerance, py::handle result) {
    auto [expected, most, entries] = brenvo::unpack<3>(drift);
    const long rows = as_long_value(field(row, text("rows")));
    py::object distances = brenvo::steal(PyDict_New());
    std::vector<std::pair<double, std::pair<double, Py_ssize_t>>> flagged;
    const Py_ssize_t features = PyTuple_GET_SIZE(entries.ptr());
    std::vector<FeatureDrift> found(static_cast<std::size_t>(features));
    const std::vector<std::size_t> offsets = code_offsets(entries);
    long tested = 0;
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        py::handle entry = PyTuple_GET_ITEM(entries.ptr(), feature);
        py::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        py::handle counts = PyTuple_GET_ITEM(entry.ptr(), 3);
        const auto first =
            coded.begin() + static_cast<std::ptrdiff_t>(offsets[static_cast<std::size_t>(feature)]);
        const std::vector<double> chunk(first, first + PyTuple_GET_SIZE(counts.ptr()));
        std::vector<double> reference;
        for (Py_ssize_t bin = 0; bin < PyTuple_GET_SIZE(counts.ptr()); ++bin) {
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
        const double outside = coded.back();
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
