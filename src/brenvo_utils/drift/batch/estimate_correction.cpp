// The correctness model: how much more or less often the client model is right than its
// calibrated confidence says, given the features. Each feature is cut into bins on the trainer's
// rows (quantiles of a numeric one, the most frequent categories of a categorical one), and the
// model is additive over the bins: a row's correction is an intercept plus one coefficient per
// feature, that of the bin the row falls in. The coefficients are a ridge regression of "right (1)
// or wrong (0) minus the calibrated confidence" on the bins' indicators, its penalty chosen by
// five-fold cross-validation. Everything the regression and its cross-validation need (per fold,
// the rows of each pair of bins, and the targets' sums per bin) comes from one aggregation job;
// the regressions themselves are solved on the driver. The model keeps the few features whose bins
// alone predict best out of fold. Where no penalty gives a smaller out-of-fold error than no
// correction at all, there is none: the estimate is the calibrated confidence.
#include "estimate.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace estimation {

// ---------------------------------------------------------------------------------------------
// Bins

// Bins per numeric feature, and categories kept per categorical one (the rest share a bin), at
// most: fewer where there are many features, so that the regression stays small.
constexpr long numeric_bins = 20;
constexpr long most_categories = 60;
constexpr long total_bins = 480;
constexpr long fewest_bins = 4;

long bins_per_feature(long features, long most) {
    const long share = features > 0 ? total_bins / features : most;
    return std::max(fewest_bins, std::min(most, share));
}

bool categorical(py::handle trainer, py::handle name) {
    py::object categorical_columns = getattr(trainer, BRENVO_NAME("categorical_columns"));
    return !categorical_columns.is_none() && contains(categorical_columns, name);
}

// A numeric feature as a double, null where it is NaN.
py::object numeric_value(Call &call, py::handle name) {
    py::object value = as_double(column(call, name));
    return when(call, invert(spark_function(call, BRENVO_NAME("isnan"), {value})), value);
}

py::object category_value(Call &call, py::handle name) {
    return brenvo::call_method(column(call, name), BRENVO_NAME("cast"), {text("string")});
}

// The cut points of each numeric feature: its quantiles on the trainer's rows, in one job, sorted
// and without repeats (a feature of few values has fewer bins). A dict name -> list of floats;
// the same job fills `ranges` with name -> (lowest, highest), None where it has no value.
py::object numeric_cuts(Call &call, py::handle trainer, py::handle names, long bins,
                        py::handle ranges) {
    py::object cuts = brenvo::steal(PyDict_New());
    if (PyList_GET_SIZE(names.ptr()) == 0) {
        return cuts;
    }
    // One SQL array of the levels, shared by every feature: a list would be sent to the JVM a
    // literal at a time, for each feature.
    std::vector<double> fractions;
    for (long index = 1; index < bins; ++index) {
        fractions.push_back(static_cast<double>(index) / static_cast<double>(bins));
    }
    py::object levels = sql(call, sql_double_array(fractions.data(), fractions.size()));
    py::object aggregates = new_list();
    Py_ssize_t position = 0;
    brenvo::for_each(names, [&](py::handle name) {
        py::object quantiles = spark_function(call, BRENVO_NAME("percentile_approx"),
                                              {numeric_value(call, name), levels});
        py::object value = numeric_value(call, name);
        append(aggregates, alias(quantiles, brenvo::format("q{}", {integer(position)})));
        append(aggregates, alias(spark_function(call, BRENVO_NAME("min"), {value}),
                                 brenvo::format("low{}", {integer(position)})));
        append(aggregates, alias(spark_function(call, BRENVO_NAME("max"), {value}),
                                 brenvo::format("high{}", {integer(position)})));
        ++position;
    });
    py::object aggregated =
        call_method_star(getattr(trainer, BRENVO_NAME("spark_df")), BRENVO_NAME("agg"), aggregates);
    py::object collected = brenvo::call_method(aggregated, BRENVO_NAME("collect"));
    py::object row = brenvo::steal(PySequence_GetItem(collected.ptr(), 0));
    position = 0;
    brenvo::for_each(names, [&](py::handle name) {
        py::object quantiles = field(row, brenvo::format("q{}", {integer(position)}));
        py::object lowest = field(row, brenvo::format("low{}", {integer(position)}));
        py::object highest = field(row, brenvo::format("high{}", {integer(position)}));
        ++position;
        py::object range = py::none();
        if (!lowest.is_none() && !highest.is_none()) {
            py::object low = real(as_double_value(lowest));
            py::object high = real(as_double_value(highest));
            range = brenvo::steal(PyTuple_Pack(2, low.ptr(), high.ptr()));
        }
        brenvo::check(PyObject_SetItem(ranges.ptr(), name.ptr(), range.ptr()));
        std::vector<double> values;
        if (!quantiles.is_none()) {
            brenvo::for_each(quantiles, [&](py::handle value) {
                if (!value.is_none()) {
                    values.push_back(as_double_value(value));
                }
            });
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        py::object kept = new_list();
        for (double value : values) {
            append(kept, real(value));
        }
        brenvo::check(PyObject_SetItem(cuts.ptr(), name.ptr(), kept.ptr()));
    });
    return cuts;
}

// The most frequent categories of each categorical feature on the trainer's rows, as text, in
// one job: a dict name -> list of str, the most frequent first (equal counts in the order of
// their text). The same job fills `seen` with name -> (whether those are all its categories, the
// number of categories that occur once).
py::object frequent_categories(Call &call, py::handle trainer, py::handle names, long most,
                               py::handle seen) {
    py::object categories = brenvo::steal(PyDict_New());
    if (PyList_GET_SIZE(names.ptr()) == 0) {
        return categories;
    }
    py::object pairs = new_list();
    Py_ssize_t position = 0;
    brenvo::for_each(names, [&](py::handle name) {
        py::object feature = alias(literal(call, integer(position++)), text("feature"));
        py::object value = alias(category_value(call, name), text("value"));
        append(pairs, spark_function(call, BRENVO_NAME("struct"), {feature, value}));
    });
    py::object array =
        call_star(getattr(global(call, BRENVO_NAME("F")), BRENVO_NAME("array")), pairs);
    py::object exploded = brenvo::call_method(
        getattr(trainer, BRENVO_NAME("spark_df")), BRENVO_NAME("select"),
        {alias(spark_function(call, BRENVO_NAME("explode"), {array}), text("pair"))});
    py::object flat = brenvo::call_method(exploded, BRENVO_NAME("select"), {text("pair.*")});
    py::object known = brenvo::call_method(
        flat, BRENVO_NAME("filter"),
        {brenvo::call_method(column(call, text("value")), BRENVO_NAME("isNotNull"))});
    py::object grouped =
        brenvo::call_method(known, BRENVO_NAME("groupBy"), {text("feature"), text("value")});
    py::object counted = brenvo::call_method(grouped, BRENVO_NAME("count"));
    std::vector<std::vector<std::pair<long, std::string>>> found(
        static_cast<std::size_t>(PyList_GET_SIZE(names.ptr())));
    brenvo::for_each(brenvo::call_method(counted, BRENVO_NAME("collect")), [&](py::handle row) {
        const long feature = as_long_value(field(row, text("feature")));
        found[static_cast<std::size_t>(feature)].emplace_back(
            -as_long_value(field(row, text("count"))), utf8(field(row, text("value"))));
    });
    position = 0;
    brenvo::for_each(names, [&](py::handle name) {
        auto &values = found[static_cast<std::size_t>(position++)];
        std::sort(values.begin(), values.end());
        const long once = static_cast<long>(std::count_if(
            values.begin(), values.end(), [](const auto &value) { return value.first == -1; }));
        const bool complete = static_cast<long>(values.size()) <= most;
        py::object summary = brenvo::steal(
            Py_BuildValue("(ON)", complete ? Py_True : Py_False, PyLong_FromLong(once)));
        brenvo::check(PyObject_SetItem(seen.ptr(), name.ptr(), summary.ptr()));
        py::object kept = new_list();
        for (std::size_t index = 0; index < values.size() && static_cast<long>(index) < most;
             ++index) {
            append(kept, text(values[index].second.c_str()));
        }
        brenvo::check(PyObject_SetItem(categories.ptr(), name.ptr(), kept.ptr()));
    });
    return categories;
}

// The bins of every feature, in the trainer's order of features: a tuple of (name, categorical,
// values), the values a tuple of a numeric feature's cut points or a categorical one's kept
// categories. A row falls in bin i of a numeric feature where i cut points lie at or below its
// value; in bin i of a categorical one where its text is the i-th kept category, and in the
// last (one past the kept ones) where it is another. Fills `ranges` and `seen` (numeric_cuts(),
// frequent_categories()).
py::object fit_bins(Call &call, py::handle trainer, py::handle ranges, py::handle seen) {
    py::object features = getattr(trainer, BRENVO_NAME("feature_columns"));
    py::object numeric_names = new_list();
    py::object categorical_names = new_list();
    brenvo::for_each(features, [&](py::handle name) {
        append(categorical(trainer, name) ? categorical_names : numeric_names, name);
    });
    const long count = static_cast<long>(PyList_GET_SIZE(numeric_names.ptr()) +
                                         PyList_GET_SIZE(categorical_names.ptr()));
    py::object cuts =
        numeric_cuts(call, trainer, numeric_names, bins_per_feature(count, numeric_bins), ranges);
    py::object categories = frequent_categories(call, trainer, categorical_names,
                                                bins_per_feature(count, most_categories), seen);
    py::object bins = new_list();
    brenvo::for_each(features, [&](py::handle name) {
        const bool is_categorical = categorical(trainer, name);
        py::object values =
            brenvo::steal(PyObject_GetItem((is_categorical ? categories : cuts).ptr(), name.ptr()));
        py::object entry =
            brenvo::steal(Py_BuildValue("(OON)", name.ptr(), is_categorical ? Py_True : Py_False,
                                        PySequence_Tuple(values.ptr())));
        append(bins, entry);
    });
    return brenvo::steal(PySequence_Tuple(bins.ptr()));
}

// "bin_<build>_<feature>"
py::object bin_name(py::handle trainer, Py_ssize_t feature) {
    return brenvo::format("{}_{}", {generated_name(trainer, "bin"), integer(feature)});
}

// The rows of one call build their bins and corrections as SQL text, one F.expr each: built as
// Column calls, every bin boundary and coefficient would be a round trip to the JVM, and a
// call's expressions would cost seconds before its job starts.

// `name`, quoted for SQL: a backtick in it doubled.
std::string sql_name(py::handle name) {
    std::string quoted = "`";
    for (char character : utf8(name)) {
        quoted += character;
        if (character == '`') {
            quoted += '`';
        }
    }
    return quoted + "`";
}

// A double as an SQL double literal that reads back the same value (its shortest repr).
std::string sql_double(double value) {
    if (!std::isfinite(value)) {
        fail(text("A bin boundary or coefficient of the correctness model is not finite."));
    }
    return "(" + utf8(brenvo::steal(PyObject_Repr(real(value).ptr()))) + "D)";
}

// `count` doubles from `values` as one SQL array of double literals: one expression for Spark to
// parse, where a column per value costs round trips to the JVM.
std::string sql_double_array(const double *values, std::size_t count) {
    std::string array = "array(";
    for (std::size_t index = 0; index < count; ++index) {
        array += (index == 0 ? "" : ", ") + sql_double(values[index]);
    }
    return array + ")";
}

// A str as an SQL string, whatever it holds: its UTF-8 bytes in hexadecimal, decoded in SQL
// (no quote or backslash of the text reaches the parser, whatever its escaping settings).
std::string sql_text(py::handle value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char byte : utf8(value)) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return "CAST(unhex('" + hex + "') AS STRING)";
}

py::object sql(Call &call, const std::string &expression) {
    return spark_function(call, BRENVO_NAME("expr"), {text(expression.c_str())});
}

// A categorical feature's kept categories as SQL literals beside the key a row is looked up by
// (text_lookup(), integral_lookup()).
struct Lookup {
    std::string key;
    std::vector<std::string> categories;
};

// The bin of a row for a categorical feature, as SQL: its key looked up in a map from each kept
// category to its bin (the key computed once; a CASE would cast the value again for each
// category it tries), another category, or a missing value, taking the last bin.
std::string category_bin_sql(const Lookup &lookup) {
    std::string expression = "coalesce(element_at(map(";
    for (std::size_t index = 0; index < lookup.categories.size(); ++index) {
        expression +=
            (index == 0 ? "" : ", ") + lookup.categories[index] + ", " + std::to_string(index);
    }
    return expression + "), " + lookup.key + "), " + std::to_string(lookup.categories.size()) + ")";
}

// Whether a row's category is one of the kept ones, as SQL: one call over their array, however
// many there are.
std::string category_known_sql(const Lookup &lookup) {
    std::string expression = "array_contains(array(";
    for (std::size_t index = 0; index < lookup.categories.size(); ++index) {
        expression += (index == 0 ? "" : ", ") + lookup.categories[index];
    }
    return expression + "), " + lookup.key + ")";
}

// A categorical feature's entry of fit_bins() looked up by its text.
Lookup text_lookup(py::handle entry) {
    auto [name, is_categorical, values] = brenvo::unpack<3>(entry);
    Lookup lookup{"CAST(" + sql_name(name) + " AS STRING)", {}};
    brenvo::for_each(values,
                     [&](py::handle value) { lookup.categories.push_back(sql_text(value)); });
    return lookup;
}

// Whether the frame's column `name` holds whole numbers (`types`: column_types(), or None).
bool integral_column(py::handle types, py::handle name) {
    if (types.is_none()) {
        return false;
    }
    py::object type = brenvo::call_method(types, BRENVO_NAME("get"), {name});
    return !type.is_none() && integral_type(utf8(type));
}

// A categorical feature of whole numbers, looked up by the number itself (the text of every
// row's number would be made and looked up by text: on a call with many categorical features
// that alone costs more than the rest of the estimate). No categories where a kept category is
// not a number's own text.
Lookup integral_lookup(py::handle entry) {
    auto [name, is_categorical, values] = brenvo::unpack<3>(bins_of(entry));
    Lookup lookup{"CAST(" + sql_name(name) + " AS BIGINT)", {}};
    const Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
    for (Py_ssize_t index = 0; index < count; ++index) {
        const std::string category = utf8(PyTuple_GET_ITEM(values.ptr(), index));
        char *end = nullptr;
        errno = 0;
        const long long number = std::strtoll(category.c_str(), &end, 10);
        if (errno != 0 || end == category.c_str() || *end != '\0' ||
            std::to_string(number) != category) {
            return {};
        }
        lookup.categories.push_back("CAST(" + category + " AS BIGINT)");
    }
    return lookup;
}

// Each row's bin of every feature of `entries` (fit_bins()'s, or longer tuples that begin as
// theirs). A numeric feature's bin is found by a Spark ML Bucketizer: a binary search over its
// cut points, one call in the code Spark generates for the job's stage. As one CASE over some
// twenty cut points per feature, the bins of a few features beside the rest of a call made that
// code outgrow what the JVM compiles (8,000 bytes of bytecode per method) and the stage ran
// interpreted, two to four times slower. `types`: the frame's column types (column_types()),
// where a categorical feature of whole numbers is to be looked up by its number, or None.
BinnedRows bin_rows(Call &call, py::handle trainer, py::handle frame, py::handle entries,
                    const char *stem, py::handle types) {
    const Py_ssize_t features = PyTuple_GET_SIZE(entries.ptr());
    py::object selected = new_list();
    append(selected, text("*"));
    py::object inputs = new_list();
    py::object outputs = new_list();
    py::object splits = new_list();
    BinnedRows binned;
    for (Py_ssize_t feature = 0; feature < features; ++feature) {
        py::object entry = bins_of(PyTuple_GET_ITEM(entries.ptr(), feature));
        auto [name, is_categorical, values] = brenvo::unpack<3>(entry);
        const Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
        if (count == 0) {
            // no category (none is known), or a numeric feature without cut points: one bin
            binned.bins.push_back("0");
            binned.known.emplace_back(brenvo::truthy(is_categorical) ? "false" : "");
            continue;
        }
        if (brenvo::truthy(is_categorical)) {
            Lookup lookup;
            if (integral_column(types, name)) {
                lookup = integral_lookup(entry);
            }
            if (lookup.categories.empty()) {
                lookup = text_lookup(entry);
            }
            binned.bins.push_back(category_bin_sql(lookup));
            binned.known.push_back(category_known_sql(lookup));
            continue;
        }
        py::object cut = new_list();
        append(cut, real(-HUGE_VAL));
        double previous = -HUGE_VAL;
        for (Py_ssize_t index = 0; index < count; ++index) {
            const double value = as_double_value(PyTuple_GET_ITEM(values.ptr(), index));
            if (!std::isfinite(value) || !(value > previous)) {
                fail(brenvo::format("The bins of feature '{}' are not cut at increasing finite "
                                    "points: the estimator's settings are damaged.",
                                    {name}));
            }
            previous = value;
            append(cut, real(value));
        }
        append(cut, real(HUGE_VAL));
        py::object input =
            brenvo::format("{}_input_{}", {generated_name(trainer, stem), integer(feature)});
        py::object output =
            brenvo::format("{}_bucket_{}", {generated_name(trainer, stem), integer(feature)});
        append(selected, alias(as_double(column(call, name)), input));
        append(inputs, input);
        append(outputs, output);
        append(splits, cut);
        // NaN takes the bucket past the last (Bucketizer's "keep") and a null value none: both
        // are read as the last bin. Such rows are incomplete, left out of every figure and the fit.
        binned.bins.push_back("least(CAST(" + sql_name(output) + " AS INT), " +
                              std::to_string(count) + ")");
        binned.known.emplace_back();
    }
    binned.frame = brenvo::borrow(frame.ptr());
    if (PyList_GET_SIZE(inputs.ptr()) == 0) {
        return binned;
    }
    py::object bucketizer = brenvo::call(global(call, BRENVO_NAME("Bucketizer")), {},
                                         {{BRENVO_NAME("splitsArray"), splits},
                                          {BRENVO_NAME("inputCols"), inputs},
                                          {BRENVO_NAME("outputCols"), outputs},
                                          {BRENVO_NAME("handleInvalid"), text("keep")}});
    py::object with_inputs = call_method_star(frame, BRENVO_NAME("select"), selected);
    binned.frame = brenvo::call_method(bucketizer, BRENVO_NAME("transform"), {with_inputs});
    return binned;
}

// `frame` with each kept feature's bin, "bin_<build>_<feature>", read as the inputs' drift reads
// it (the drift's bins of the call's rows, `binned`, which `frame` derives from): one Bucketizer
// per call bins the rows for both.
py::object add_bins(Call &call, py::handle trainer, const KeptCodes &codes,
                    const BinnedRows &binned, py::handle frame) {
    py::object selected = new_list();
    append(selected, text("*"));
    Py_ssize_t index = 0;
    for (const KeptCode &code : codes) {
        append(selected, alias(sql(call, binned.bins[code.feature]), bin_name(trainer, index++)));
    }
    return call_method_star(frame, BRENVO_NAME("select"), selected);
}

// The number of coefficients: an intercept, and per feature one per bin.
Py_ssize_t coefficient_count(py::handle bins) {
    Py_ssize_t count = 1;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(bins.ptr()); ++index) {
        PyObject *values = PyTuple_GET_ITEM(PyTuple_GET_ITEM(bins.ptr(), index), 2);
        count += PyTuple_GET_SIZE(values) + 1;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// The regression's moments, in one job

constexpr long correction_folds = correctness_folds;
// At most about this many labelled rows, and this many pairs of bins over them (each row
// counts one per pair of its features, its intercept included): beyond them the coefficients
// gain little, and the fit's cost would grow with the data (a sample by content hash keeps the
// fit repeatable).
constexpr long correction_rows = 200000;
constexpr long correction_pairs = 30000000;

// pmod(xxhash64(every column of the frame), modulus)
py::object content_hash(Call &call, py::handle frame, long modulus) {
    py::object columns = new_list();
    brenvo::for_each(getattr(frame, BRENVO_NAME("columns")),
                     [&](py::handle name) { append(columns, column(call, name)); });
    py::object hashed =
        call_star(getattr(global(call, BRENVO_NAME("F")), BRENVO_NAME("xxhash64")), columns);
    return spark_function(call, BRENVO_NAME("pmod"), {hashed, literal(call, integer(modulus))});
}

// The fold of each row, from its content alone, never from the frame's partitioning or order:
// pmod(hash(inputs) + its rank among the rows with the same inputs, ordered by label, folds).
// Rows with the same inputs are dealt round-robin over the folds in the order of their labels,
// so each fold gets its share of every input vector and of its labels, as a random split would
// give it. (A hash of the whole row would send the rows of an input vector to folds by label,
// and the other folds' coefficients would lean against each row's own label.)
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
        {binary(vector, rank, PyNumber_Add), literal(call, integer(correction_folds))});
}

// Per fold: the rows of each pair of coefficients (the Gram matrix of the bins' indicators),
// the sum of the targets in each bin, the sum of their squares, and the rows.
struct Moments {
    Py_ssize_t size = 0;
    std::vector<double> gram;    // folds x size x size
    std::vector<double> cross;   // folds x size
    std::vector<double> squares; // folds
    std::vector<double> rows;    // folds
};

// The complete labelled rows of the trainer, a sample of them where there are many, with their
// fold, their target and the array of their coefficients' indices; aggregated by fold and pair
// of indices (each row's pairs i <= j, the array exploded against its own tail).
Moments moments(Call &call, py::handle trainer, py::handle isotonic, py::handle bins,
                long labelled_rows) {
    const Py_ssize_t features = PyTuple_GET_SIZE(bins.ptr());
    const long pairs = static_cast<long>((features + 1) * (features + 2) / 2);
    const long most_rows = std::min(correction_rows, std::max(1000L, correction_pairs / pairs));
    py::object rows = getattr(trainer, BRENVO_NAME("spark_df"));
    rows = brenvo::call_method(rows, BRENVO_NAME("filter"), {completeness(call, trainer, rows)});
    if (labelled_rows > most_rows) {
        const long scale = 1000000;
        const long kept = static_cast<long>(static_cast<double>(most_rows) * scale /
                                            static_cast<double>(labelled_rows));
        py::object sampled = comparison(content_hash(call, rows, scale), integer(kept), Py_LT);
        rows = brenvo::call_method(rows, BRENVO_NAME("filter"), {sampled});
    }
    py::object fold = generated_name(trainer, "fold");
    rows = brenvo::call_method(rows, BRENVO_NAME("withColumn"),
                               {fold, fold_of_row(call, trainer, rows)});
    rows = add_calibration_inputs(call, trainer, rows);
    rows = brenvo::call_method(isotonic, BRENVO_NAME("transform"), {rows});
    py::object label = as_double(column(call, getattr(trainer, BRENVO_NAME("ddm_label_col"))));
    py::object target =
        binary(label, calibrated_probability(call, trainer, rows), PyNumber_Subtract);

    const BinnedRows binned = bin_rows(call, trainer, rows, bins, "bin", py::none());
    rows = binned.frame;
    py::object indices = new_list();
    append(indices, literal(call, integer(0)));
    long offset = 1;
    for (Py_ssize_t index = 0; index < features; ++index) {
        py::handle entry = PyTuple_GET_ITEM(bins.ptr(), index);
        append(indices, binary(sql(call, binned.bins[static_cast<std::size_t>(index)]),
                               integer(offset), PyNumber_Add));
        offset += static_cast<long>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(entry.ptr(), 2))) + 1;
    }
    py::object array =
        call_star(getattr(global(call, BRENVO_NAME("F")), BRENVO_NAME("array")), indices);
    py::object prepared =
        brenvo::call_method(rows, BRENVO_NAME("select"),
                            {alias(column(call, fold), text("fold")), alias(target, text("target")),
                             alias(array, text("indices"))});
    py::object first = brenvo::call_method(
        spark_function(call, BRENVO_NAME("posexplode"), {column(call, text("indices"))}),
        BRENVO_NAME("alias"), {text("position"), text("first")});
    py::object with_first = brenvo::call_method(
        prepared, BRENVO_NAME("select"), {text("fold"), text("target"), text("indices"), first});
    py::object position = column(call, text("position"));
    py::object tail = spark_function(
        call, BRENVO_NAME("slice"),
        {column(call, text("indices")), binary(position, integer(1), PyNumber_Add),
         binary(integer(static_cast<long>(features) + 1), position, PyNumber_Subtract)});
    py::object second = alias(spark_function(call, BRENVO_NAME("explode"), {tail}), text("second"));
    py::object paired = brenvo::call_method(with_first, BRENVO_NAME("select"),
                                            {text("fold"), text("target"), text("first"), second});
    py::object grouped = brenvo::call_method(paired, BRENVO_NAME("groupBy"),
                                             {text("fold"), text("first"), text("second")});
    py::object target_column = column(call, text("target"));
    py::object aggregated = brenvo::call_method(
        grouped, BRENVO_NAME("agg"),
        {alias(spark_function(call, BRENVO_NAME("count"), {literal(call, integer(1))}),
               text("rows")),
         alias(spark_function(call, BRENVO_NAME("sum"), {target_column}), text("sum")),
         alias(spark_function(call, BRENVO_NAME("sum"),
                              {binary(target_column, target_column, PyNumber_Multiply)}),
               text("squares"))});

    Moments result;
    const Py_ssize_t size = coefficient_count(bins);
    const std::size_t stride = static_cast<std::size_t>(size);
    result.size = size;
    result.gram.assign(correction_folds * stride * stride, 0.0);
    result.cross.assign(correction_folds * stride, 0.0);
    result.squares.assign(correction_folds, 0.0);
    result.rows.assign(correction_folds, 0.0);
    brenvo::for_each(brenvo::call_method(aggregated, BRENVO_NAME("collect")), [&](py::handle row) {
        const auto k = static_cast<std::size_t>(as_long_value(field(row, text("fold"))));
        const auto i = static_cast<std::size_t>(as_long_value(field(row, text("first"))));
        const auto j = static_cast<std::size_t>(as_long_value(field(row, text("second"))));
        const double count = static_cast<double>(as_long_value(field(row, text("rows"))));
        double *gram = &result.gram[k * stride * stride];
        gram[i * stride + j] = count;
        gram[j * stride + i] = count;
        if (i == j) {
            result.cross[k * stride + i] = as_double_value(field(row, text("sum")));
        }
        if (i == 0 && j == 0) {
            result.squares[k] = as_double_value(field(row, text("squares")));
            result.rows[k] = count;
        }
    });
    return result;
}

// ---------------------------------------------------------------------------------------------
// The ridge regression and its penalty

// The penalties tried, as rows' worth of evidence against a coefficient: half-decades from 0.1
// to 10^5.
constexpr int penalty_steps = 13;
double penalty(int step) { return std::pow(10.0, (step - 2) / 2.0); }

// numpy.linalg.solve(matrix, rhs) of a size x size system.
std::vector<double> solve(Call &call, const std::vector<double> &matrix,
                          const std::vector<double> &rhs, Py_ssize_t size) {
    py::object numpy = global(call, BRENVO_NAME("numpy"));
    auto array = [&](const std::vector<double> &values) {
        py::object bytes = brenvo::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                      static_cast<Py_ssize_t>(values.size() * sizeof(double))));
        return brenvo::call_method(numpy, BRENVO_NAME("frombuffer"), {bytes});
    };
    py::object square =
        brenvo::call_method(array(matrix), BRENVO_NAME("reshape"), {integer(size), integer(size)});
    py::object solved = brenvo::call_method(getattr(numpy, BRENVO_NAME("linalg")),
                                            BRENVO_NAME("solve"), {square, array(rhs)});
    py::object bytes =
        brenvo::call_method(brenvo::call_method(solved, BRENVO_NAME("astype"), {text("float64")}),
                            BRENVO_NAME("tobytes"));
    std::vector<double> result(static_cast<std::size_t>(size));
    if (PyBytes_GET_SIZE(bytes.ptr()) != static_cast<Py_ssize_t>(result.size() * sizeof(double))) {
        fail(text("numpy.linalg.solve returned a solution of another size."));
    }
    std::memcpy(result.data(), PyBytes_AS_STRING(bytes.ptr()), result.size() * sizeof(double));
    return result;
}

// The coefficients fitted on every fold but `left_out` (-1: on every fold), with `penalty`.
std::vector<double> coefficients(Call &call, const Moments &moments, long left_out,
                                 double strength) {
    const std::size_t stride = static_cast<std::size_t>(moments.size);
    std::vector<double> matrix(stride * stride, 0.0);
    std::vector<double> rhs(stride, 0.0);
    for (long k = 0; k < correction_folds; ++k) {
        if (k == left_out) {
            continue;
        }
        const std::size_t fold = static_cast<std::size_t>(k);
        for (std::size_t index = 0; index < stride * stride; ++index) {
            matrix[index] += moments.gram[fold * stride * stride + index];
        }
        for (std::size_t index = 0; index < stride; ++index) {
            rhs[index] += moments.cross[fold * stride + index];
        }
    }
    for (std::size_t index = 0; index < stride; ++index) {
        matrix[index * stride + index] += strength;
    }
    return solve(call, matrix, rhs, moments.size);
}

// The squared error of `beta` on fold k's rows, from its moments:
// sum(t^2) - 2 beta . X't + beta' X'X beta.
double fold_error(const Moments &moments, long k, const std::vector<double> &beta) {
    const std::size_t stride = static_cast<std::size_t>(moments.size);
    const std::size_t fold = static_cast<std::size_t>(k);
    const double *gram = &moments.gram[fold * stride * stride];
    const double *cross = &moments.cross[fold * stride];
    double error = moments.squares[fold];
    for (std::size_t i = 0; i < stride; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < stride; ++j) {
            row += gram[i * stride + j] * beta[j];
        }
        error += beta[i] * (row - 2.0 * cross[i]);
    }
    return error;
}

py::object as_tuple(const std::vector<double> &values) {
    py::object tuple = brenvo::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t index = 0; index < values.size(); ++index) {
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(index),
                         real(values[index]).release().ptr());
    }
    return tuple;
}

// The moments of the coefficients `chosen` only (indices into the full layout, in order).
Moments restricted(const Moments &moments, const std::vector<std::size_t> &chosen) {
    const std::size_t stride = static_cast<std::size_t>(moments.size);
    const std::size_t size = chosen.size();
    Moments result;
    result.size = static_cast<Py_ssize_t>(size);
    result.gram.assign(correction_folds * size * size, 0.0);
    result.cross.assign(correction_folds * size, 0.0);
    result.squares = moments.squares;
    result.rows = moments.rows;
    for (std::size_t fold = 0; fold < static_cast<std::size_t>(correction_folds); ++fold) {
        for (std::size_t i = 0; i < size; ++i) {
            result.cross[fold * size + i] = moments.cross[fold * stride + chosen[i]];
            for (std::size_t j = 0; j < size; ++j) {
                result.gram[(fold * size + i) * size + j] =
                    moments.gram[(fold * stride + chosen[i]) * stride + chosen[j]];
            }
        }
    }
    return result;
}

// The penalty with the smallest out-of-fold squared error, and that error; step -1 where no
// penalty beats no correction at all (whose error is the targets' sum of squares).
struct Penalty {
    int step;
    double error;
};

Penalty best_penalty(Call &call, const Moments &moments) {
    Penalty best{-1, 0.0};
    for (double squares : moments.squares) {
        best.error += squares;
    }
    for (int step = 0; step < penalty_steps; ++step) {
        double error = 0.0;
        for (long k = 0; k < correction_folds; ++k) {
            if (moments.rows[static_cast<std::size_t>(k)] > 0) {
                error += fold_error(moments, k, coefficients(call, moments, k, penalty(step)));
            }
        }
        if (error < best.error) {
            best = {step, error};
        }
    }
    return best;
}

// The features the model keeps, at most this many: those whose bins alone predict the targets
// best out of fold. Each feature kept costs every call a lookup of its coefficient on each row
// and grows the code Spark generates for the stage that reads the rows; past what the JVM
// compiles, that stage runs several times slower. Census keeps 7 of its 16 features, for 2%
// more than 5 on a call of a million rows.
constexpr std::size_t correction_features = 8;

// The correctness model: (bins, coefficients, the reference of the inputs' drift
// (drift_reference(), from the same bins and moments)). The bins are those of the features kept;
// the coefficients None where no feature's bins, or no penalty of the kept ones' together, beat no
// correction out of fold, else (penalty, the coefficients fitted on every fold, a tuple of those
// fitted on every fold but one), laid out as an intercept and each kept feature's bins in turn.
// Every choice here reads the one job's moments: a feature alone, or the kept ones together, is a
// block of its rows and columns.
py::object fit_correction(Call &call, py::handle trainer, py::handle isotonic, long labelled_rows) {
    py::object ranges = brenvo::steal(PyDict_New());
    py::object seen = brenvo::steal(PyDict_New());
    py::object bins = fit_bins(call, trainer, ranges, seen);
    const Moments fitted = moments(call, trainer, isotonic, bins, labelled_rows);
    // The rows of each bin, for the reference of the inputs' drift: the Gram matrix's diagonal.
    const std::size_t stride = static_cast<std::size_t>(fitted.size);
    std::vector<double> bin_rows(stride, 0.0);
    for (std::size_t fold = 0; fold < static_cast<std::size_t>(correction_folds); ++fold) {
        for (std::size_t index = 0; index < stride; ++index) {
            bin_rows[index] += fitted.gram[(fold * stride + index) * stride + index];
        }
    }
    py::object drift = drift_reference(bins, bin_rows, ranges, seen, labelled_rows);
    const Py_ssize_t features = PyTuple_GET_SIZE(bins.ptr());
    std::vector<std::pair<std::size_t, std::size_t>> spans; // each feature's first index, count
    std::size_t offset = 1;
    for (Py_ssize_t index = 0; index < features; ++index) {
        PyObject *values = PyTuple_GET_ITEM(PyTuple_GET_ITEM(bins.ptr(), index), 2);
        const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(values)) + 1;
        spans.emplace_back(offset, count);
        offset += count;
    }
    auto columns = [&](const std::vector<std::size_t> &kept) {
        std::vector<std::size_t> chosen{0};
        for (std::size_t feature : kept) {
            for (std::size_t index = 0; index < spans[feature].second; ++index) {
                chosen.push_back(spans[feature].first + index);
            }
        }
        return chosen;
    };
    std::vector<std::pair<double, std::size_t>> gains; // (-gain, feature): the largest first
    for (std::size_t feature = 0; feature < spans.size(); ++feature) {
        const Moments alone = restricted(fitted, columns({feature}));
        double none_error = 0.0;
        for (double squares : alone.squares) {
            none_error += squares;
        }
        const Penalty best = best_penalty(call, alone);
        if (best.step >= 0) {
            gains.emplace_back(best.error - none_error, feature);
        }
    }
    std::sort(gains.begin(), gains.end());
    std::vector<std::size_t> kept;
    for (std::size_t index = 0; index < gains.size() && index < correction_features; ++index) {
        kept.push_back(gains[index].second);
    }
    std::sort(kept.begin(), kept.end());

    py::object kept_bins = new_list();
    for (std::size_t feature : kept) {
        append(kept_bins, PyTuple_GET_ITEM(bins.ptr(), static_cast<Py_ssize_t>(feature)));
    }
    py::object model = py::none();
    if (!kept.empty()) {
        const Moments together = restricted(fitted, columns(kept));
        const Penalty best = best_penalty(call, together);
        if (best.step >= 0) {
            const double strength = penalty(best.step);
            py::object folds = brenvo::steal(PyTuple_New(correction_folds));
            for (long k = 0; k < correction_folds; ++k) {
                PyTuple_SET_ITEM(
                    folds.ptr(), k,
                    as_tuple(coefficients(call, together, k, strength)).release().ptr());
            }
            py::object full = as_tuple(coefficients(call, together, -1, strength));
            py::object chosen = real(strength);
            model = brenvo::steal(PyTuple_Pack(3, chosen.ptr(), full.ptr(), folds.ptr()));
        }
    }
    py::object kept_tuple = brenvo::steal(PySequence_Tuple(kept_bins.ptr()));
    return brenvo::steal(PyTuple_Pack(3, kept_tuple.ptr(), model.ptr(), drift.ptr()));
}

// ---------------------------------------------------------------------------------------------
// A row's correction

std::vector<double> as_vector(py::handle tuple) {
    std::vector<double> values;
    brenvo::for_each(tuple, [&](py::handle value) { values.push_back(as_double_value(value)); });
    return values;
}

// intercept + sum over features of array(coefficients of the feature)[bin], read on a frame with
// the bins (add_bins()), as one SQL expression.
py::object bin_sum(Call &call, py::handle trainer, py::handle bins,
                   const std::vector<double> &beta) {
    std::string expression = "(" + sql_double(beta[0]);
    std::size_t offset = 1;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(bins.ptr()); ++index) {
        PyObject *values = PyTuple_GET_ITEM(PyTuple_GET_ITEM(bins.ptr(), index), 2);
        const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(values)) + 1;
        expression += " + " + sql_double_array(&beta[offset], count) + "[" +
                      sql_name(bin_name(trainer, index)) + "]";
        offset += count;
    }
    return sql(call, expression + ")");
}

// A row's correction, from the coefficients fitted on every fold.
py::object correction(Call &call, py::handle trainer, py::handle bins, py::handle coefficients) {
    return bin_sum(call, trainer, bins,
                   as_vector(brenvo::steal(PySequence_GetItem(coefficients.ptr(), 1))));
}

// Where each kept feature's bins lie among the codes that the inputs' drift counts
// (drift_rows()): the first code and the number of bins, in the order of `bins`. The drift's
// reference holds every feature's bins, so a kept feature is found there by its name; an
// estimator whose settings do not belong together is refused before its job.
KeptCodes kept_codes(py::handle bins, py::handle entries) {
    const std::vector<std::size_t> offsets = code_offsets(entries);
    KeptCodes codes;
    brenvo::for_each(bins, [&](py::handle kept) {
        py::object name = brenvo::steal(PySequence_GetItem(kept.ptr(), 0));
        py::object cut = bins_of(kept);
        std::size_t feature = 0;
        bool found = false;
        bool same_bins = false;
        brenvo::for_each(entries, [&](py::handle entry) {
            if (found) {
                return;
            }
            py::object other = brenvo::steal(PySequence_GetItem(entry.ptr(), 0));
            if (brenvo::check(PyObject_RichCompareBool(name.ptr(), other.ptr(), Py_EQ))) {
                found = true;
                same_bins =
                    brenvo::check(PyObject_RichCompareBool(cut.ptr(), bins_of(entry).ptr(), Py_EQ));
            } else {
                ++feature;
            }
        });
        if (!found || !same_bins) {
            fail(brenvo::format("The correctness model's feature '{}' has no bins of its own in "
                                "the reference of the inputs' drift: the estimator's settings "
                                "do not belong together.",
                                {name}));
        }
        codes.push_back({offsets[feature], offsets[feature + 1] - offsets[feature], feature});
    });
    return codes;
}

// The mean correction over a chunk's complete rows of each set of coefficients fitted without one
// fold, for the band's jackknife. A mean of corrections is linear in the chunk's rows per bin, so
// it is read on the driver from the rows per code that the inputs' drift counts in the call's job
// (code_rows(), at the kept features' codes: kept_codes()): a row's own correction from each of
// five sets of coefficients, computed beside the estimate's, made the stage that reads the rows
// several times slower. These means are not kept in [0, 1] with each row's calibrated confidence,
// as the estimate is; that moves only the spread of the folds, and only where rows reach 0 or 1.
std::vector<double> fold_corrections(py::handle coefficients, const KeptCodes &codes,
                                     const std::vector<double> &coded, long rows) {
    std::size_t expected = 1;
    for (const KeptCode &code : codes) {
        expected += code.size;
    }
    std::vector<double> means;
    py::object folds = brenvo::steal(PySequence_GetItem(coefficients.ptr(), 2));
    brenvo::for_each(folds, [&](py::handle fold) {
        const std::vector<double> beta = as_vector(fold);
        if (beta.size() != expected) {
            fail(text("The correctness model's coefficients do not match its bins."));
        }
        double sum = beta[0] * static_cast<double>(rows);
        std::size_t offset = 1;
        for (const KeptCode &code : codes) {
            for (std::size_t bin = 0; bin < code.size; ++bin) {
                sum += coded[code.first + bin] * beta[offset + bin];
            }
            offset += code.size;
        }
        means.push_back(sum / static_cast<double>(rows));
    });
    return means;
}

} // namespace estimation
