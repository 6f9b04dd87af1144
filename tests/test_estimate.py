"""estimate_accuracy(): the client model's accuracy on new scored rows, from a trained Vantel."""

import contextlib
import io
import json
import math
import os
import random
import statistics
import sys
import threading
import warnings
import weakref

import pytest
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql import functions as F
from pyspark.sql.types import StructField, StructType
from sparkutil import JobCounter, inputs, run_to_completion, scored_frame

from brenvo_utils.drift.batch import estimate
from brenvo_utils.drift.batch.vantel import Vantel

pytestmark = pytest.mark.spark

ESTIMATES = ["drift_model", "calibrated", "calibrated_confidence", "confidence", "actual"]


def _train(frame, settings=None):
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(frame, settings or inputs())
        trainer.generate_vantel()
    return trainer


def _first_calls_at_once(spark, trainer, frame, threads=2):
    """The Spark jobs of each of `threads` threads making the first estimate for `trainer` at
    the same moment."""
    start = threading.Barrier(threads)
    jobs, errors = [], []

    def first_call():
        try:
            start.wait()
            with JobCounter(spark) as counted:
                estimate.estimate_accuracy(trainer, frame)
            jobs.append(counted.jobs)
        except BaseException as error:  # reported by the test that reads the outcome
            errors.append(error)

    running = [threading.Thread(target=first_call) for _ in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    return jobs, errors


@pytest.fixture(scope="module")
def trainer(spark):
    """A trained Vantel whose estimator is fitted once for the whole module, by its first
    estimates, made from two threads at once (a test below reads what they did)."""
    trained = _train(scored_frame(spark, count=600))
    trained.first_calls = _first_calls_at_once(spark, trained, scored_frame(spark, 50, seed=93))
    return trained


def _calibrated_rows(count, seed, low, truth, cities="abc", high=1.0):
    """Rows of a two-class client model whose confidence c is drawn from U(low, high) and which
    is right with probability truth(c, city); the other features carry no signal."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        confidence = rng.uniform(low, high)
        city = cities[rng.randrange(len(cities))]
        label = rng.randrange(2)
        pred = label if rng.random() < truth(confidence, city) else 1 - label
        prob = [1 - confidence, confidence] if pred == 1 else [confidence, 1 - confidence]
        rows.append((rng.uniform(18, 80), city, rng.gauss(0, 1), label, pred, prob))
    return rows


def _overconfident(confidence):
    return math.sqrt(confidence) / (math.sqrt(confidence) + math.sqrt(1 - confidence))


SCHEMA = "age double, city string, score double, label int, pred int, prob array<double>"


@pytest.mark.slow  # trains and fits on thousands of rows
@pytest.mark.parametrize(
    ("truth", "expected"),
    [
        # exactly calibrated: the accuracy is the mean confidence, E[c] for c ~ U(0.8, 1)
        (lambda c, city: c, 0.9),
        # overconfident: the log-odds of being right are half those of the confidence
        (
            lambda c, city: _overconfident(c),
            statistics.fmean(_overconfident(0.8 + 0.2 * k / 1000) for k in range(1001)),
        ),
    ],
    ids=["calibrated client", "overconfident client"],
)
def test_calibrated_estimate_matches_the_known_accuracy_under_covariate_shift(
    spark, truth, expected
):
    # Trained where confidences spread over (0.5, 1), estimated where they sit in (0.8, 1).
    reference = spark.createDataFrame(_calibrated_rows(10_000, 11, 0.5, truth), SCHEMA)
    fitted = _train(reference)
    shifted = spark.createDataFrame(_calibrated_rows(3000, 12, 0.8, truth), SCHEMA)

    [figures] = estimate.estimate_accuracy(fitted, shifted)

    assert figures["rows"] == 3000 and figures["chunk"] is None
    # The calibrator is fitted on all 10,000 rows of the trainer, of which the 4,000 or so with a
    # confidence above 0.8 decide this estimate; the tolerance is that of a fifth of the rows:
    # three standard errors of an accuracy near 0.85 measured on 2000.
    tolerance = 3 * math.sqrt(0.85 * 0.15 / 2000)
    assert figures["calibrated"] == pytest.approx(expected, abs=tolerance)
    assert figures["confidence"] == pytest.approx(0.9, abs=0.005)
    assert figures["actual"] == pytest.approx(expected, abs=3 * math.sqrt(0.85 * 0.15 / 3000))
    # No harm: the features carry no sign of miscalibration (in both cases the scores are off
    # alike everywhere, which the calibration alone mends), so the correction, checked out of
    # fold, moves the estimate by less than half a standard error of the accuracy on these rows.
    half_error = 0.5 * math.sqrt(expected * (1 - expected) / 3000)
    assert abs(figures["calibrated"] - figures["calibrated_confidence"]) < half_error


@pytest.mark.slow  # trains and fits on thousands of rows
def test_calibrated_estimate_follows_miscalibration_that_differs_by_subgroup(spark):
    # The client model is calibrated in cities a and c and overconfident in city b: its
    # confidence calibrated over all rows is off on city b alone, by about half the gap. The
    # correctness model sees the city; on city b's rows it must move towards the truth, and its
    # band must hold it.
    def truth(confidence, city):
        return _overconfident(confidence) if city == "b" else confidence

    reference = spark.createDataFrame(_calibrated_rows(10_000, 21, 0.5, truth), SCHEMA)
    fitted = _train(reference)
    only_b = spark.createDataFrame(_calibrated_rows(3000, 22, 0.5, truth, cities="b"), SCHEMA)
    only_a = spark.createDataFrame(_calibrated_rows(3000, 23, 0.5, truth, cities="a"), SCHEMA)

    [b] = estimate.estimate_accuracy(fitted, only_b)
    [a] = estimate.estimate_accuracy(fitted, only_a)

    expected_b = statistics.fmean(_overconfident(0.5 + 0.5 * k / 1000) for k in range(1001))
    assert b["calibrated_confidence"] - expected_b > 0.03
    # at least 40% of the way from the calibrated confidence to the truth (about half, measured)
    assert abs(b["calibrated"] - expected_b) < 0.6 * (b["calibrated_confidence"] - expected_b)
    assert b["lower"] <= expected_b <= b["upper"]
    assert a["calibrated"] == pytest.approx(0.75, abs=3 * math.sqrt(0.75 * 0.25 / 3000) + 0.01)
    assert a["lower"] <= 0.75 <= a["upper"]


def _three_class_rows(count, seed):
    """A three-class client model, right with probability equal to its confidence."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        confidence = rng.uniform(0.4, 1.0)
        label = rng.randrange(3)
        pred = label if rng.random() < confidence else (label + rng.randrange(1, 3)) % 3
        prob = [(1 - confidence) / 2] * 3
        prob[pred] = confidence
        rows.append(
            (rng.uniform(18, 80), "abc"[rng.randrange(3)], rng.gauss(0, 1), label, pred, prob)
        )
    return rows


@pytest.mark.slow  # trains and fits on thousands of rows
def test_three_classes_are_estimated_per_predicted_class(spark):
    reference = spark.createDataFrame(_three_class_rows(6000, 31), SCHEMA)
    fitted = _train(reference, inputs(model_type="multiclass"))
    new = spark.createDataFrame(_three_class_rows(3000, 32), SCHEMA)

    [figures] = estimate.estimate_accuracy(fitted, new, class_shift=False)

    assert figures["rows"] == 3000
    assert len(estimate.calibrators[fitted][1].stages) == 3  # one regression per class
    # Each class's calibration blocks count its rows (bucket 0, below the lowest block, repeats
    # the lowest block's count), and the band holds the accuracy.
    block_rows = estimate.calibrators[fitted][6]
    assert sum(sum(rows[1:]) for rows in block_rows) == fitted.spark_df.count()
    assert figures["lower"] < 0.7 < figures["upper"]
    # E[c] for c ~ U(0.4, 1); three standard errors of an accuracy near 0.7 on 3000 rows
    tolerance = 3 * math.sqrt(0.7 * 0.3 / 3000)
    assert figures["actual"] == pytest.approx(0.7, abs=tolerance)
    for key in ("calibrated", "calibrated_confidence", "confidence"):
        assert figures[key] == pytest.approx(0.7, abs=tolerance), key
    # the default band, which also reads a change in the class shares, holds it too and contains
    # the first
    [either] = estimate.estimate_accuracy(fitted, new)
    # (summed in another order: equal to the last few bits where the first reading is the wider)
    assert either["lower"] <= figures["lower"] + 1e-12
    assert figures["upper"] <= either["upper"] + 1e-12
    assert either["lower"] < 0.7 < either["upper"]


def test_figures_on_the_training_rows_repeat_the_trainers_own(spark, trainer):
    # The trainer's prepared frame, judged by its model, is the reference for the preparation.
    raw = scored_frame(spark, count=600)
    judged = trainer.ddm_model.transform(trainer.spark_df)
    predicted = judged.filter(F.col(trainer.ddm_prediction_col) == 1).count() / judged.count()
    actual = judged.agg(F.avg(trainer.ddm_label_col)).first()[0]

    [figures] = estimate.estimate_accuracy(trainer, raw)

    assert figures["rows"] == judged.count() == 600
    assert figures["drift_model"] == pytest.approx(predicted, abs=1e-12)
    assert figures["actual"] == pytest.approx(actual, abs=1e-12)
    confidence = raw.agg(F.avg(F.array_max("prob"))).first()[0]
    assert figures["confidence"] == pytest.approx(confidence, abs=1e-12)
    assert 0.0 < figures["calibrated"] < 1.0


def test_one_dict_per_chunk_in_ascending_order_in_one_job(spark, trainer):
    raw = scored_frame(spark, count=600, seed=3)
    chunked = raw.withColumn("day", (F.col("age") * 7).cast("int") % 40)
    estimate.estimate_accuracy(trainer, raw)  # the calibrator of this model is fitted once

    with JobCounter(spark) as one:
        [whole] = estimate.estimate_accuracy(trainer, raw)
    with JobCounter(spark) as many:
        figures = estimate.estimate_accuracy(trainer, chunked, chunk_column="day")

    assert one.jobs == many.jobs == 1
    assert [f["chunk"] for f in figures] == list(range(40))
    assert whole["chunk_column"] is None and {f["chunk_column"] for f in figures} == {"day"}
    assert sum(f["rows"] for f in figures) == whole["rows"] == 600
    expected = {
        row.day: row.n for row in chunked.groupBy("day").agg(F.count("*").alias("n")).collect()
    }
    assert {f["chunk"]: f["rows"] for f in figures} == expected
    for key in ESTIMATES:  # the chunks' figures weighted by their rows give the whole
        combined = sum(f[key] * f["rows"] for f in figures) / whole["rows"]
        assert combined == pytest.approx(whole[key], abs=1e-9), key


class _CountedLookups(weakref.WeakKeyDictionary):
    """The calibrators' cache, counting how often a call reads it."""

    lookups = 0

    def __getitem__(self, key):
        self.lookups += 1
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.lookups += 1
        return super().get(key, default)

    def __contains__(self, key):
        self.lookups += 1
        return super().__contains__(key)


def test_calibrator_is_fitted_once_per_model_and_kept_in_the_module(spark, trainer, monkeypatch):
    raw = scored_frame(spark, count=100, seed=5)
    estimate.estimate_accuracy(trainer, raw)
    entry = estimate.calibrators[trainer]
    assert entry[0] is trainer.ddm_model

    # The cache is read from the module at each call: a replacement holding the same entry
    # serves the next call, which fits nothing and leaves the entry as it was.
    kept = _CountedLookups({trainer: entry})
    monkeypatch.setattr(estimate, "calibrators", kept)
    with JobCounter(spark) as cached:
        estimate.estimate_accuracy(trainer, raw)
    assert cached.jobs == 1 and kept.lookups > 0
    assert list(kept) == [trainer] and kept[trainer] is entry


def test_incomplete_rows_are_counted_apart_and_a_chunk_of_them_still_reported(spark, trainer):
    # generate_vantel() drops rows with a missing or NaN input; so does the estimate, visibly.
    rows = [
        (30.0, "north", 0.5, 1, 1, [0.2, 0.8], "a"),
        (None, "north", 0.5, 1, 1, [0.2, 0.8], "a"),
        (float("nan"), "south", 0.5, 1, 0, [0.6, 0.4], "a"),
        (40.0, None, 0.5, 0, 0, [0.9, 0.1], "b"),
        (50.0, "east", 0.5, 0, 0, None, "b"),
        (60.0, "east", -0.5, None, 0, [0.7, 0.3], None),
    ]
    frame = spark.createDataFrame(rows, SCHEMA + ", batch string")

    figures = estimate.estimate_accuracy(trainer, frame, "batch")

    assert [(f["chunk"], f["rows"], f["incomplete_rows"]) for f in figures] == [
        (None, 1, 0),
        ("a", 1, 2),
        ("b", 0, 2),
    ]
    assert figures[0]["actual"] is None  # labelled by no row
    assert figures[1]["actual"] == 1.0 and figures[1]["confidence"] == pytest.approx(0.8)
    assert all(figures[2][key] is None for key in ESTIMATES)


@pytest.mark.parametrize(
    ("label", "comparable"),
    [
        (lambda label: F.when(label == 1, "yes").otherwise("no"), False),
        (lambda label: label == 1, False),
        (lambda label: label.cast("double"), True),
        (lambda label: label.cast("decimal(3,1)"), True),
    ],
    ids=["yes/no labels", "boolean labels", "double labels", "decimal labels"],
)
def test_labels_of_another_type_than_the_predictions(spark, trainer, label, comparable):
    # Predictions are ints. Labels of another kind cannot be compared with them: `actual` is
    # left out with a warning, and the estimate stands; numbers of any type compare as numbers.
    frame = scored_frame(spark, count=200, seed=48)
    expected = frame.agg(F.avg((F.col("label") == F.col("pred")).cast("double"))).first()[0]
    [unlabelled] = estimate.estimate_accuracy(trainer, frame.drop("label"))

    with warnings.catch_warnings(record=True) as caught, JobCounter(spark) as jobs:
        warnings.simplefilter("always")
        [figures] = estimate.estimate_accuracy(
            trainer, frame.withColumn("label", label(F.col("label")))
        )

    said = [str(w.message) for w in caught if "label column" in str(w.message)]
    assert jobs.jobs == 1
    assert figures["calibrated"] == pytest.approx(unlabelled["calibrated"], abs=1e-12)
    if comparable:
        assert figures["actual"] == pytest.approx(expected, abs=1e-12) and said == []
    else:
        assert figures["actual"] is None
        [message] = said
        assert message.startswith("The label column 'label' is of type ")
        assert "and the prediction column 'pred' of type int" in message
        assert "'actual' is left out (None)" in message


def test_threads_making_the_first_call_at_once_share_one_fit(trainer):
    jobs, errors = trainer.first_calls
    assert errors == []
    fit, waited = sorted(jobs, reverse=True)
    # One fit, a handful of jobs whatever the size (counts, quantiles, categories, the isotonic
    # regression, its blocks, the correctness model's moments, then the estimate's own); the
    # other thread ran its estimate alone.
    assert 2 < fit <= 10 and waited == 1
    assert trainer in estimate.calibrators


def test_actual_is_none_without_labels(spark, trainer):
    frame = scored_frame(spark, count=50).drop("label")
    [figures] = estimate.estimate_accuracy(trainer, frame)
    assert figures["actual"] is None and figures["rows"] == 50


def _vector_frame(spark):
    base = scored_frame(spark, count=5)
    schema = StructType(base.schema.fields[:5] + [StructField("prob", VectorUDT())])
    rows = [tuple(r)[:5] + (Vectors.dense(r.prob),) for r in base.collect()]
    return spark.createDataFrame(rows, schema)


@pytest.mark.parametrize(
    ("change", "chunk_column", "message"),
    [
        (
            lambda f: f.drop("age", "city"),
            None,
            {"missing_feature_columns": ["age", "city"]},
        ),
        (
            lambda f: f.drop("prob"),
            "day",
            {"missing_probability_column": "prob", "missing_chunk_column": "day"},
        ),
        (None, None, "The probability column 'prob' is of type vector;"),
    ],
    ids=["features", "probability and chunk", "vector probability"],
)
def test_frames_lacking_what_the_model_reads_are_refused_before_any_job(
    spark, trainer, change, chunk_column, message
):
    frame = _vector_frame(spark) if change is None else change(scored_frame(spark, count=5))
    with JobCounter(spark) as jobs, pytest.raises(Exception) as raised:
        estimate.estimate_accuracy(trainer, frame, chunk_column)
    assert type(raised.value) is Exception
    text = str(raised.value)
    if isinstance(message, dict):
        assert text == "Validation failure  Reason:" + json.dumps(message)
    else:
        assert text.startswith(message) and "vector_to_array" in text
    assert jobs.jobs == 0


def test_an_untrained_trainer_is_refused(spark):
    untrained = Vantel(scored_frame(spark, count=50), inputs())
    with JobCounter(spark) as jobs, pytest.raises(Exception, match="call generate_vantel()"):
        estimate.estimate_accuracy(untrained, scored_frame(spark, count=5))
    assert jobs.jobs == 0


def test_probability_arrays_of_another_length_are_refused(spark, trainer):
    rows = [(30.0, "north", 0.5, 1, 1, [0.2, 0.8]), (31.0, "south", 0.1, 0, 1, [0.2, 0.3, 0.5])]
    frame = spark.createDataFrame(rows + rows[1:] * 2, SCHEMA)
    expected = "The probability column 'prob' holds 3 arrays whose length is not the 2 classes"
    with pytest.raises(Exception, match=expected):
        estimate.estimate_accuracy(trainer, frame)


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((), "estimate_accuracy() missing 2 required positional arguments: 'trainer' and 'frame'"),
        (
            (1, 2, 3, 4, 5, 6, 7),
            "estimate_accuracy() takes from 2 to 6 positional arguments but 7 were given",
        ),
        ((None, None, 7), "chunk_column must be a column name or None, not int"),
    ],
)
def test_arguments_bind_like_a_python_function(args, error):
    with pytest.raises(TypeError) as raised:
        estimate.estimate_accuracy(*args)
    assert str(raised.value) == error


# Plausible input mistakes: each gets a clear error before any figure exists, or works where the
# input is sound. None may give a figure that looks right and is not.


def _cast_probabilities(frame, element_type, round_to=None):
    prob = F.col("prob")
    if round_to == "one-hot":
        prob = F.array(F.round(prob[0]), F.round(prob[1]))
    elif round_to is not None:
        prob = F.array(F.round(prob[0], round_to), F.round(prob[1], round_to))
    return frame.withColumn("prob", prob.cast(f"array<{element_type}>"))


@pytest.mark.parametrize(
    ("element_type", "round_to"),
    [("float", None), ("decimal(6,4)", 4), ("int", "one-hot"), ("bigint", "one-hot")],
)
def test_probabilities_of_any_numeric_type_are_read_as_doubles(
    spark, trainer, element_type, round_to
):
    typed = _cast_probabilities(scored_frame(spark, count=300, seed=41), element_type, round_to)
    as_doubles = typed.withColumn("prob", F.col("prob").cast("array<double>"))

    [given] = estimate.estimate_accuracy(trainer, typed)
    [expected] = estimate.estimate_accuracy(trainer, as_doubles)

    assert given["rows"] == 300
    for key in ESTIMATES:
        assert given[key] == pytest.approx(expected[key], abs=1e-12), key


@pytest.mark.fit
def test_a_trainer_trained_on_single_precision_probabilities_estimates(spark):
    fitted = _train(_cast_probabilities(scored_frame(spark, count=600), "float"))
    new = scored_frame(spark, count=300, seed=42)

    [doubles] = estimate.estimate_accuracy(fitted, new)
    [floats] = estimate.estimate_accuracy(fitted, _cast_probabilities(new, "float"))

    assert 0.0 < doubles["calibrated"] < 1.0
    assert floats["confidence"] == pytest.approx(doubles["confidence"], abs=1e-6)
    assert floats["calibrated"] == pytest.approx(doubles["calibrated"], abs=1e-3)


def _logits(frame):
    # what a rawPrediction column holds: the margin, negated for the other class
    margin = F.log(F.col("prob")[1] / F.col("prob")[0])
    return frame.withColumn("prob", F.array(-margin, margin))


@pytest.mark.parametrize(
    ("change", "findings"),
    [
        (
            lambda f: f.withColumn("prob", F.transform("prob", lambda p: p * 100)),
            ["20 arrays with a probability outside [0, 1]", "20 arrays whose probabilities do not"],
        ),
        (_logits, ["20 arrays with a probability outside [0, 1]"]),
        (
            lambda f: f.withColumn("prob", F.transform("prob", lambda p: p * 0.9)),
            ["20 arrays whose probabilities do not sum to 1 (within 0.005)"],
        ),
        (
            # one array too long, one with a probability above 1; the rest sound
            lambda f: f.withColumn(
                "prob",
                F.when(
                    F.col("age") == F.lit(f.first()["age"]),
                    F.array(F.lit(0.5), F.lit(0.5), F.lit(0.0)),
                )
                .when(
                    F.col("score") == F.lit(f.collect()[1]["score"]),
                    F.array(F.lit(-0.1), F.lit(1.1)),
                )
                .otherwise(F.col("prob")),
            ),
            ["1 arrays whose length is not the 2 classes", "1 arrays with a probability outside"],
        ),
    ],
    ids=["percentages", "logits", "not summing to one", "mixed with a wrong length"],
)
def test_probabilities_that_are_not_probabilities_are_refused_with_their_counts(
    spark, trainer, change, findings
):
    frame = change(scored_frame(spark, count=20, seed=43))
    estimate.estimate_accuracy(trainer, scored_frame(spark, count=5))  # the calibrator is fitted

    with JobCounter(spark) as jobs, pytest.raises(Exception) as raised:
        estimate.estimate_accuracy(trainer, frame, chunk_column="city")

    text = str(raised.value)
    assert text.startswith("The probability column 'prob' holds ")
    assert "no accuracy was estimated" in text
    for finding in findings:
        assert finding in text
    assert jobs.jobs == 1  # counted in the estimate's own pass


def test_probabilities_rounded_to_three_decimals_pass(spark, trainer):
    rounded = _cast_probabilities(scored_frame(spark, count=50, seed=44), "double", 3)
    [figures] = estimate.estimate_accuracy(trainer, rounded)
    assert figures["rows"] == 50


def test_a_trainer_trained_on_percentages_is_refused_before_fitting(spark):
    percentages = scored_frame(spark, count=300).withColumn(
        "prob", F.transform("prob", lambda p: p * 100)
    )
    fitted = _train(percentages)
    with pytest.raises(Exception) as raised:
        estimate.estimate_accuracy(fitted, scored_frame(spark, count=5))
    assert str(raised.value).startswith(
        "The probability column 'prob' of the trainer's rows held 300 arrays with a probability "
        "outside [0, 1] and 300 arrays whose probabilities do not sum to 1"
    )
    assert fitted not in estimate.calibrators


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda f: f.withColumn("city", F.length("city")),
            "Feature columns of another type than in training: 'city' is int (it was string in "
            "training);",
        ),
        (
            lambda f: f.withColumn("age", F.col("age").cast("string")).withColumn(
                "city", F.col("city") == "north"
            ),
            "Feature columns of another type than in training: 'age' is string (it was double in "
            "training) and 'city' is boolean (it was string in training);",
        ),
    ],
    ids=["categorical as a number", "numeric as text"],
)
def test_features_of_another_type_than_in_training_are_refused(spark, trainer, change, message):
    frame = change(scored_frame(spark, count=20))
    with JobCounter(spark) as jobs, pytest.raises(Exception) as raised:
        estimate.estimate_accuracy(trainer, frame)
    assert str(raised.value).startswith(message)
    assert jobs.jobs == 0


def test_a_numeric_feature_of_another_numeric_type_is_read_as_in_training(spark, trainer):
    frame = scored_frame(spark, count=100, seed=45)
    as_float = frame.withColumn("age", F.col("age").cast("float").cast("double"))
    [expected] = estimate.estimate_accuracy(trainer, as_float)
    [given] = estimate.estimate_accuracy(
        trainer, frame.withColumn("age", F.col("age").cast("float"))
    )
    assert given["calibrated"] == pytest.approx(expected["calibrated"], abs=1e-12)


def test_actual_counts_only_rows_that_carry_a_label_and_a_prediction(spark, trainer):
    frame = scored_frame(spark, count=200, seed=46)
    unpredicted = frame.withColumn(
        "pred", F.when(F.col("score") > 0.5, None).otherwise(F.col("pred"))
    )
    both = unpredicted.filter(F.col("pred").isNotNull())
    expected = both.agg(F.avg((F.col("label") == F.col("pred")).cast("double"))).first()[0]

    [figures] = estimate.estimate_accuracy(trainer, unpredicted)

    assert unpredicted.filter(F.col("pred").isNull()).count() > 20
    assert figures["rows"] == 200  # every row is still estimated
    assert figures["actual"] == pytest.approx(expected, abs=1e-12)


def test_arguments_of_the_wrong_kind_get_a_type_error_that_says_what_was_expected(spark, trainer):
    frame = scored_frame(spark, count=5)
    cases = [
        (
            (frame, trainer),
            "trainer must be a Vantel or an AccuracyEstimator, not "
            f"{type(frame).__module__}.{type(frame).__qualname__} "
            "(the trainer comes first: estimate_accuracy(trainer, frame))",
        ),
        (
            (trainer, frame.toPandas()),
            "frame must be a Spark DataFrame (pyspark.sql.DataFrame), not "
            "pandas.core.frame.DataFrame (spark.createDataFrame(frame) makes one)",
        ),
        (
            (trainer, frame.collect()),
            "frame must be a Spark DataFrame (pyspark.sql.DataFrame), not list",
        ),
        ((object(), frame), "trainer must be a Vantel or an AccuracyEstimator, not object"),
    ]
    for args, message in cases:
        with JobCounter(spark) as jobs, pytest.raises(TypeError) as raised:
            estimate.estimate_accuracy(*args)
        assert str(raised.value) == message
        assert jobs.jobs == 0


def test_a_chunk_column_is_read_by_its_exact_name(spark, trainer):
    frame = scored_frame(spark, count=120, seed=47)
    dotted = frame.withColumn("batch.day", (F.col("age") / 20).cast("int"))
    # a struct column "batch" with a field "day" must not be read in its place
    decoy = dotted.withColumn("batch", F.struct(F.lit(-1).alias("day")))

    figures = estimate.estimate_accuracy(trainer, decoy, chunk_column="batch.day")

    expected = {r[0]: r[1] for r in dotted.groupBy("`batch.day`").count().collect()}
    assert {f["chunk"]: f["rows"] for f in figures} == expected


def test_a_chunk_column_that_cannot_be_grouped_is_refused(spark, trainer):
    frame = scored_frame(spark, count=20).withColumn(
        "tags", F.create_map(F.lit("city"), F.col("city"))
    )
    with JobCounter(spark) as jobs, pytest.raises(Exception) as raised:
        estimate.estimate_accuracy(trainer, frame, chunk_column="tags")
    assert str(raised.value).startswith(
        "The chunk column 'tags' is of type map<string,string>, which cannot be grouped;"
    )
    assert jobs.jobs == 0


# The band, the reference and the alerts.


def test_every_result_carries_its_band_the_reference_and_an_alert(spark, trainer):
    raw = scored_frame(spark, count=600, seed=51)
    chunked = raw.withColumn("part", F.when(F.col("age") < 30, "small").otherwise("large"))
    reference = trainer.spark_df.agg(F.avg(trainer.ddm_label_col)).first()[0]

    [whole] = estimate.estimate_accuracy(trainer, raw)
    large, small = estimate.estimate_accuracy(trainer, chunked, "part")

    for figures in (whole, large, small):
        assert 0.0 <= figures["lower"] < figures["calibrated"] < figures["upper"] <= 1.0
        assert figures["reference"] == pytest.approx(reference, abs=1e-12)
        assert figures["alert"] is False
    assert small["rows"] < large["rows"] < whole["rows"]
    # a fifth of the rows: more sampling noise
    assert small["upper"] - small["lower"] > whole["upper"] - whole["lower"]


def _city_b_overconfident(confidence, city):
    return _overconfident(confidence) if city == "b" else confidence


@pytest.fixture(scope="module")
def city_trainer(spark):
    rows = _calibrated_rows(6000, 61, 0.5, _city_b_overconfident)
    return _train(spark.createDataFrame(rows, SCHEMA))


@pytest.mark.slow  # trains and fits on thousands of rows
def test_the_band_holds_the_actual_accuracy_of_chunks_like_the_trainers(spark, city_trainer):
    rows = _calibrated_rows(12_000, 62, 0.5, _city_b_overconfident)
    frame = spark.createDataFrame(
        [r + (i % 24,) for i, r in enumerate(rows)], SCHEMA + ", chunk int"
    )

    figures = estimate.estimate_accuracy(city_trainer, frame, "chunk")

    held = [f["lower"] <= f["actual"] <= f["upper"] for f in figures]
    assert len(held) == 24 and sum(held) >= 21  # 95% nominal: at most a few may miss
    # An alert asks at one-sided 2.5% whether the rows come from where the accuracy fell: about
    # one chunk in forty like these may alert, even with no tolerance at all.
    strict = estimate.estimate_accuracy(city_trainer, frame, "chunk", tolerance=0.0)
    assert sum(f["alert"] for f in figures) <= sum(f["alert"] for f in strict) <= 2


@pytest.mark.slow  # trains and fits on thousands of rows
def test_alerts_fire_where_accuracy_dropped_beyond_the_tolerance(spark, city_trainer):
    # Rows the client model is unsure of: right about 55% of the time, against about 72% on
    # the trainer's rows.
    unsure = _calibrated_rows(2000, 63, 0.5, _city_b_overconfident, high=0.6)
    frame = spark.createDataFrame(unsure, SCHEMA)
    [dropped] = estimate.estimate_accuracy(city_trainer, frame)
    [tolerated] = estimate.estimate_accuracy(city_trainer, frame, tolerance=0.3)

    assert dropped["upper"] < dropped["reference"] - 0.05
    assert dropped["alert"] is True
    assert tolerated["alert"] is False
    # A drop the estimate puts just past the tolerance alerts, since it lies far below the
    # reference; one just short of it does not.
    drop = dropped["reference"] - dropped["calibrated"]
    [past] = estimate.estimate_accuracy(city_trainer, frame, tolerance=drop - 1e-6)
    [short] = estimate.estimate_accuracy(city_trainer, frame, tolerance=drop + 1e-6)
    assert (past["alert"], short["alert"]) == (True, False)


@pytest.mark.parametrize(
    ("argument", "error", "message"),
    [
        ({"tolerance": "0.02"}, TypeError, "tolerance must be a number, not str"),
        ({"tolerance": True}, TypeError, "tolerance must be a number, not bool"),
        (
            {"tolerance": -0.01},
            ValueError,
            "tolerance is a drop in accuracy as a fraction, at least 0 and below 1",
        ),
        (
            {"tolerance": 2},
            ValueError,
            "tolerance is a drop in accuracy as a fraction, at least 0 and below 1",
        ),
        ({"tolerance": float("nan")}, ValueError, "tolerance is a drop"),
        ({"max_chunks": 0}, ValueError, "max_chunks is the most chunks a call returns, at least 1"),
        ({"max_chunks": -(2**70)}, ValueError, "max_chunks is the most chunks a call returns"),
        ({"max_chunks": 2.5}, TypeError, "max_chunks must be an int, not float"),
        ({"max_chunks": True}, TypeError, "max_chunks must be an int, not bool"),
    ],
)
def test_a_tolerance_or_chunk_limit_out_of_range_is_refused(
    spark, trainer, argument, error, message
):
    with JobCounter(spark) as jobs, pytest.raises(error) as raised:
        estimate.estimate_accuracy(trainer, scored_frame(spark, count=5), "city", **argument)
    assert str(raised.value).startswith(message)
    assert jobs.jobs == 0


def test_more_chunks_than_max_chunks_are_refused_with_their_count(spark, trainer):
    # A timestamp column: one chunk per row.
    frame = scored_frame(spark, count=30, seed=92).withColumn(
        "at", F.timestamp_seconds((F.col("age") * 1000).cast("long"))
    )
    estimate.estimate_accuracy(trainer, frame.limit(1))  # the calibrator is fitted

    with JobCounter(spark) as jobs, pytest.raises(Exception) as raised:
        estimate.estimate_accuracy(trainer, frame, "at", max_chunks=29)

    assert str(raised.value).startswith(
        "The chunk column 'at' holds 30 distinct values, more than max_chunks (29); no accuracy "
        "was estimated."
    )
    assert jobs.jobs == 1
    assert len(estimate.estimate_accuracy(trainer, frame, "at", max_chunks=30)) == 30


def test_bands_where_the_calibration_says_certain_stay_open_and_hold_the_truth(spark, trainer):
    # The trainer's client model is right 70% of the time whatever its confidence; its isotonic
    # calibration ends in blocks of a few rows that say 0 or 1. Rows scored [0, 1] or [1, 0]
    # fall in them: each row a chunk of its own, and each of a few rows repeated 50 times.
    rows = []
    for probability, prediction in (([0.0, 1.0], 1), ([1.0, 0.0], 0)):
        sure = scored_frame(spark, count=100, seed=99).withColumns(
            {"prob": F.array(*map(F.lit, probability)), "pred": F.lit(prediction)}
        )
        for index, row in enumerate(sure.collect()):
            rows.append((*row, f"{prediction}: row {index}"))
            if index < 5:
                rows += [(*row, f"{prediction}: row {index} x50")] * 50
    frame = spark.createDataFrame(rows, SCHEMA + ", chunk string")

    figures = estimate.estimate_accuracy(trainer, frame, "chunk")

    [block_rows] = estimate.calibrators[trainer][6]  # bucket 0 repeats the lowest block's count
    assert sum(block_rows[1:]) == trainer.spark_df.count() == 600
    assert len(figures) == 210
    at_the_edge = [f for f in figures if f["calibrated_confidence"] in (0.0, 1.0)]
    assert len(at_the_edge) > 20
    for chunk in figures:
        assert chunk["lower"] < chunk["upper"], chunk
        assert chunk["lower"] <= 0.7 <= chunk["upper"], chunk


@pytest.mark.fit
def test_the_fit_depends_on_the_trainers_rows_not_on_their_partitioning(
    spark, trainer, monkeypatch
):
    new = scored_frame(spark, count=300, seed=71)
    [first] = estimate.estimate_accuracy(trainer, new)

    monkeypatch.setattr(estimate, "calibrators", weakref.WeakKeyDictionary())
    monkeypatch.setattr(
        trainer, "spark_df", trainer.spark_df.repartition(3).sortWithinPartitions("score")
    )
    [second] = estimate.estimate_accuracy(trainer, new)

    for key in ("calibrated", "lower", "upper", "calibrated_confidence", "reference"):
        assert second[key] == pytest.approx(first[key], abs=1e-9), key


# The fitted estimator: fitted once, saved, loaded in another process.


def _metadata_file(path):
    [written] = (path / "metadata").glob("part-*")
    return written


def _rewrite_metadata(path, content):
    written = _metadata_file(path)
    written.write_text(content)
    # the local file system's checksum of the old content would refuse the new one
    written.with_name(f".{written.name}.crc").unlink()


def _edit_metadata(path, change):
    metadata = json.loads(_metadata_file(path).read_text())
    change(metadata)
    _rewrite_metadata(path, json.dumps(metadata))


@pytest.fixture(scope="module")
def saved(trainer, tmp_path_factory):
    """The module trainer's estimator, saved once; tests that damage a save copy it first."""
    path = tmp_path_factory.mktemp("estimator") / "saved"
    estimate.fit_estimator(trainer).save(str(path))
    return path


def test_a_fitted_estimator_estimates_as_its_trainer_without_fitting_again(spark, trainer):
    frame = scored_frame(spark, count=300, seed=94)
    expected = estimate.estimate_accuracy(trainer, frame, "city")

    with JobCounter(spark) as fitting:
        estimator = estimate.fit_estimator(trainer)
    assert fitting.jobs == 0  # the trainer's fit is reused
    assert estimator.coefficients is not None  # the round trips below carry a correction

    assert estimator.estimate(frame, "city") == expected
    assert estimate.estimate_accuracy(estimator, frame, chunk_column="city") == expected
    # the estimator keeps its own copy of the trainer's settings
    assert estimator.feature_columns == trainer.feature_columns
    assert estimator.feature_columns is not trainer.feature_columns


def _class_rows(count, seed, second_share):
    """Rows of a two-class client model that is right on most rows of the second class and on
    fewer of the first, a `second_share` of them of the second class: the rows of each class are
    drawn alike whatever the share."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        label = int(rng.random() < second_share)
        second = rng.uniform(0.45, 1.0) if label == 1 else rng.uniform(0.05, 0.6)
        pred = int(second >= 0.5)
        city = "abc"[rng.randrange(3)]
        rows.append((rng.uniform(18, 80), city, rng.gauss(0, 1), label, pred, [1 - second, second]))
    return rows


@pytest.mark.slow  # trains and fits on thousands of rows
def test_the_class_shift_band_holds_the_accuracy_when_the_class_shares_move(spark):
    fitted = _train(spark.createDataFrame(_class_rows(3000, 61, 0.5), SCHEMA))
    like = spark.createDataFrame(_class_rows(3000, 62, 0.5), SCHEMA)
    # Three rows of the first class to one of the second: the inputs move as they would had the
    # rows been chosen by their inputs, and the accuracy falls.
    shifted = spark.createDataFrame(_class_rows(3000, 63, 0.25), SCHEMA)

    for frame in (like, shifted):
        [inputs_only] = estimate.estimate_accuracy(fitted, frame, class_shift=False)
        with JobCounter(spark) as jobs:
            [either] = estimate.estimate_accuracy(fitted, frame)  # the default
        assert jobs.jobs == 1
        # the same figures, summed in another order
        for key, value in inputs_only.items():
            if key not in ("lower", "upper"):
                assert either[key] == (
                    pytest.approx(value, abs=1e-12) if isinstance(value, float) else value
                ), key
        assert either["lower"] <= inputs_only["lower"] + 1e-12
        assert inputs_only["upper"] <= either["upper"] + 1e-12
        assert either["lower"] <= either["actual"] <= either["upper"]
        if frame is like:
            # rows drawn like the trainer's: both readings agree and the band hardly widens
            widths = [f["upper"] - f["lower"] for f in (inputs_only, either)]
            assert widths[1] < 1.25 * widths[0]
        else:
            # the estimate reads the change as one in the inputs and misses the drop
            assert inputs_only["actual"] < inputs_only["lower"]
    assert estimate.calibrators[fitted][8] == pytest.approx((0.5, 0.5), abs=0.02)


def test_an_estimator_without_the_class_shares_keeps_the_narrower_band(spark, trainer):
    fitted = estimate.fit_estimator(trainer)
    assert len(fitted.class_shares) == 2
    # as an estimator saved before the class shares were kept
    older = _rebuilt(fitted, class_shares=None)
    assert older.class_shares is None
    frame = scored_frame(spark, count=50, seed=64)
    with pytest.warns(
        UserWarning, match=r"saved without the trainer's class shares.*fit_estimator"
    ):
        assert older.estimate(frame) == fitted.estimate(frame, class_shift=False)
    assert older.estimate(frame, class_shift=False) == fitted.estimate(frame, class_shift=False)
    with JobCounter(spark) as jobs, pytest.raises(Exception, match=r"fit it again"):
        older.estimate(frame, class_shift=True)
    assert jobs.jobs == 0


def _rebuilt(estimator, **changes):
    """A copy of `estimator` with some of its settings changed."""
    names = (
        "build_id", "class_labels", "feature_columns", "categorical_columns", "probability",
        "prediction", "label_column", "ddm_label_col", "ddm_prediction_col",
        "ddm_probability_diff_col", "feature_types", "reference", "bins", "coefficients",
        "block_rows", "drift_reference", "class_shares",
    )  # fmt: skip
    settings = {name: getattr(estimator, name) for name in names} | changes
    models = (estimator.ddm_model, estimator.calibration, estimator.blocks)
    return estimate.AccuracyEstimator(*models, settings)


def test_the_band_reads_each_kept_features_rows_by_its_name_in_the_drift_counts(spark, trainer):
    # The band's jackknife reads the kept features' rows per bin from the inputs' drift counts,
    # which hold every feature in the reference's order: found by name, in any order.
    estimator = estimate.fit_estimator(trainer)
    expected_share, most, entries = estimator.drift_reference
    assert estimator.bins and len(entries) > 1
    frame = scored_frame(spark, count=300, seed=95)
    figures = ("chunk", "rows", "calibrated", "lower", "upper", "alert")
    expected = [{key: f[key] for key in figures} for f in estimator.estimate(frame, "city")]
    assert all(f["upper"] - f["lower"] > 0 for f in expected)

    reordered = _rebuilt(estimator, drift_reference=(expected_share, most, entries[::-1]))
    found = [{key: f[key] for key in figures} for f in reordered.estimate(frame, "city")]
    assert found == expected

    # Settings that do not belong together are refused before any job.
    without = _rebuilt(estimator, drift_reference=(expected_share, most, ()))
    # a kept feature's bins must be the drift's own: the call bins the rows once for both
    name, categorical, values = estimator.bins[0]
    moved = _rebuilt(estimator, bins=((name, categorical, values[::-1]), *estimator.bins[1:]))
    for refused in (without, moved):
        with JobCounter(spark) as counted:
            with pytest.raises(Exception, match="do not belong together"):
                refused.estimate(frame, "city")
        assert counted.jobs == 0


def test_bins_cut_at_points_out_of_order_are_refused_before_any_job(spark, trainer):
    # A numeric feature's bin is found by a binary search over its cut points, which holds only
    # for increasing ones: damaged settings would bin rows silently wrong.
    estimator = estimate.fit_estimator(trainer)
    expected_share, most, entries = estimator.drift_reference
    numeric = next(i for i, entry in enumerate(entries) if not entry[1] and len(entry[2]) > 1)
    name, categorical, cuts, *rest = entries[numeric]
    damaged = list(entries)
    damaged[numeric] = (name, categorical, cuts[::-1], *rest)
    # the correctness model's bins of the feature, where it is kept, damaged alike
    bins = tuple((n, c, v[::-1] if n == name else v) for n, c, v in estimator.bins)
    rebuilt = _rebuilt(estimator, bins=bins, drift_reference=(expected_share, most, tuple(damaged)))
    frame = scored_frame(spark, count=60, seed=96)
    refused = f"The bins of feature '{name}' are not cut at increasing finite points"
    with JobCounter(spark) as counted, pytest.raises(Exception, match=refused):
        rebuilt.estimate(frame, "city")
    assert counted.jobs == 0


LOAD_AND_ESTIMATE = """
import json, os, sys
os.environ.pop("LD_PRELOAD", None)  # the sanitizer's runtime stays out of the JVM
from pyspark.sql import SparkSession
spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
         .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
         .config("spark.sql.shuffle.partitions", "2").getOrCreate())
from brenvo_utils.drift.batch.estimate import AccuracyEstimator
estimator = AccuracyEstimator.load(sys.argv[1])
frame = spark.read.parquet(sys.argv[2])
print(json.dumps(estimator.estimate(frame, "city")))
"""


def test_a_saved_estimator_gives_the_same_figures_in_a_fresh_process(
    spark, trainer, saved, tmp_path
):
    frame = scored_frame(spark, count=300, seed=95)
    frame.write.parquet(str(tmp_path / "frame"))
    expected = estimate.estimate_accuracy(trainer, frame, "city")
    env = {**os.environ, "SPARK_LOCAL_IP": "127.0.0.1"}

    out = run_to_completion(
        [sys.executable, "-c", LOAD_AND_ESTIMATE, str(saved), str(tmp_path / "frame")],
        env,
        300,
        "loading and estimating in a fresh process",
    )

    loaded = json.loads(out.strip().splitlines()[-1])
    assert [f["chunk"] for f in loaded] == [f["chunk"] for f in expected]
    for got, want in zip(loaded, expected, strict=True):
        for key, value in want.items():
            if isinstance(value, float):
                assert got[key] == pytest.approx(value, abs=1e-12), key
            else:
                assert got[key] == value, key


def test_a_loaded_estimator_estimates_in_one_job_and_checks_the_frame(spark, trainer, saved):
    loaded = estimate.AccuracyEstimator.load(str(saved))
    frame = scored_frame(spark, count=200, seed=96)

    with JobCounter(spark) as jobs:
        figures = loaded.estimate(frame, "city")
    assert jobs.jobs == 1
    assert figures == estimate.estimate_accuracy(trainer, frame, "city")
    assert loaded.class_shares == estimate.fit_estimator(trainer).class_shares
    assert loaded.estimate(frame, class_shift=False) == estimate.estimate_accuracy(
        trainer, frame, class_shift=False
    )

    # the schema saved with it is checked as a trainer's
    with pytest.raises(Exception, match="Feature columns of another type than in training"):
        loaded.estimate(frame.withColumn("age", F.col("age").cast("string")))
    with pytest.raises(Exception, match="score"):
        loaded.estimate(frame.drop("score"))


def _damaged(saved, tmp_path, damage):
    import shutil

    path = tmp_path / "damaged"
    shutil.copytree(saved, path)
    damage(path)
    return path


def _remove(part):
    def remove(path):
        import shutil

        shutil.rmtree(path / part)

    return remove


@pytest.mark.parametrize(
    ("damage", "error", "message"),
    [
        (_remove("calibration"), ValueError, "its part 'calibration' is missing or cannot be read"),
        (_remove("drift_model"), ValueError, "its part 'drift_model' is missing or cannot be read"),
        (_remove("metadata"), ValueError, "it has no metadata"),
        (
            lambda p: _edit_metadata(p, lambda m: m.update(version=2)),
            ValueError,
            "was saved in format version 2, newer than the 1 this brenvo_utils reads",
        ),
        (
            lambda p: _edit_metadata(p, lambda m: m.update(version="1")),
            ValueError,
            "its format version '1' is unknown",
        ),
        (
            lambda p: _edit_metadata(p, lambda m: m.update(complete=False)),
            ValueError,
            "its save did not finish",
        ),
        (
            lambda p: _edit_metadata(p, lambda m: m["settings"].pop("bins")),
            ValueError,
            "its metadata lacks the setting 'bins'",
        ),
        (
            lambda p: _edit_metadata(p, lambda m: m.pop("format")),
            ValueError,
            "its metadata is not an accuracy estimator's",
        ),
        (
            lambda p: _rewrite_metadata(p, "{not json"),
            ValueError,
            "its metadata is not JSON",
        ),
        (
            lambda p: _metadata_file(p).write_text("{}"),  # its checksum no longer matches
            ValueError,
            "its metadata cannot be read (",
        ),
    ],
    ids=[
        "missing part",
        "missing model",
        "no metadata",
        "newer version",
        "unknown version",
        "unfinished",
        "missing setting",
        "foreign metadata",
        "not JSON",
        "damaged metadata",
    ],
)
def test_a_damaged_or_foreign_folder_is_refused_with_its_path(
    saved, tmp_path, damage, error, message
):
    path = _damaged(saved, tmp_path, damage)
    with pytest.raises(error) as raised:
        estimate.AccuracyEstimator.load(str(path))
    assert f"'{path}'" in str(raised.value)
    assert message in str(raised.value)


def test_a_missing_path_and_a_folder_of_something_else_are_refused(spark, tmp_path):
    with pytest.raises(FileNotFoundError, match="the path does not exist"):
        estimate.AccuracyEstimator.load(str(tmp_path / "nothing"))
    scored_frame(spark, count=5).write.parquet(str(tmp_path / "data"))
    with pytest.raises(ValueError, match="is not a complete saved accuracy estimator: it has no"):
        estimate.AccuracyEstimator.load(str(tmp_path / "data"))


def test_overwriting_is_explicit_and_an_interrupted_save_never_loads(
    spark, trainer, saved, tmp_path
):
    import shutil

    path = tmp_path / "saved"
    shutil.copytree(saved, path)
    estimator = estimate.fit_estimator(trainer)
    with pytest.raises(FileExistsError, match="already exists; save\\(path, overwrite=True\\)"):
        estimator.save(str(path))
    (tmp_path / "data").mkdir()
    with pytest.raises(FileExistsError):
        estimator.save(tmp_path / "data")  # a path-like object; an existing folder, empty

    class Interrupted(Exception):
        pass

    class Failing:
        def write(self):
            raise Interrupted("the job was killed")

    # a save that fails halfway over an existing one: neither loads as complete
    estimator.blocks = Failing()
    with pytest.raises(Interrupted):
        estimator.save(str(path), overwrite=True)
    with pytest.raises(ValueError, match="its save did not finish"):
        estimate.AccuracyEstimator.load(str(path))

    estimator = estimate.fit_estimator(trainer)  # the fitted models again: this save completes
    estimator.save(str(path), overwrite=True)
    frame = scored_frame(spark, count=50, seed=97)
    assert estimate.AccuracyEstimator.load(str(path)).estimate(frame) == estimator.estimate(frame)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda e: e.save(42), TypeError, "path must be a text or a path-like object of text"),
        (lambda e: e.save(""), ValueError, "path must not be empty"),
        (lambda e: e.save("/x", overwrite="yes"), TypeError, "overwrite must be True or False"),
        (
            lambda e: e.estimate(e.ddm_model, class_shift=1),
            TypeError,
            "^class_shift must be True, False or None, not int$",
        ),
        (
            lambda e: estimate.fit_estimator(e),
            TypeError,
            r"^trainer must be a Vantel, not "
            r"brenvo_utils\.drift\.batch\.estimate\.AccuracyEstimator$",
        ),
    ],
)
def test_estimator_arguments_of_the_wrong_kind_are_refused(trainer, call, error, message):
    with pytest.raises(error, match=message):
        call(estimate.fit_estimator(trainer))


# Which inputs moved, beside the estimate.


def _chunked(spark, count, seed, sizes=None):
    """Rows drawn as the trainer's were, in chunks: `sizes` rows each (in order), or 20 chunks."""
    frame = scored_frame(spark, count=count, seed=seed)
    if sizes is None:
        return frame.withColumn("chunk", (F.rand(seed) * 20).cast("int"))
    bounds = [sum(sizes[: i + 1]) for i in range(len(sizes))]
    numbered = frame.withColumn("n", F.monotonically_increasing_id())
    chunk = F.lit(len(sizes) - 1)
    for index in reversed(range(len(sizes) - 1)):
        chunk = F.when(F.col("n") < bounds[index], index).otherwise(chunk)
    return numbered.withColumn("chunk", chunk).drop("n")


def test_rows_like_the_trainers_flag_no_input_whatever_the_chunks_size(spark, trainer):
    sizes = [12, 30, 61, 150, 400, 1000, 3000, 9000]
    figures = estimate.estimate_accuracy(trainer, _chunked(spark, sum(sizes), 98, sizes), "chunk")
    assert [f["rows"] for f in figures] == sizes
    for f in figures:
        assert f["drifted_features"] == []
        assert set(f["feature_drift"]) == {"age", "city", "score"}
        assert all(0.0 <= d <= 1.0 for d in f["feature_drift"].values())
        assert f["unreliable"] is False
    # the distance of a sample from its own distribution shrinks as the sample grows
    assert figures[-1]["feature_drift"]["age"] < figures[1]["feature_drift"]["age"] / 3


def test_a_moved_input_is_flagged_in_every_chunk_and_named_first(spark, trainer):
    frame = _chunked(spark, 2000, 99)
    # age moved by more than four fifths of its standard deviation; score a little
    moved = frame.withColumn("age", F.col("age") + 15.0).withColumn("score", F.col("score") + 0.05)

    with JobCounter(spark) as jobs:
        figures = estimate.estimate_accuracy(trainer, moved, "chunk")

    assert jobs.jobs == 1 and len(figures) == 20
    assert all(f["drifted_features"][:1] == ["age"] for f in figures)
    assert sum("city" in f["drifted_features"] for f in figures) <= 1
    unmoved = estimate.estimate_accuracy(trainer, frame, "chunk")
    for before, after in zip(unmoved, figures, strict=True):
        assert after["feature_drift"]["age"] > before["feature_drift"]["age"]
        assert after["feature_drift"]["city"] == before["feature_drift"]["city"]


@pytest.mark.parametrize(
    ("change", "outside", "drifted"),
    [
        # a category the trainer never saw, on every other row
        (lambda: F.when(F.col("n") % 2 == 0, F.lit("west")).otherwise(F.col("city")), 0.5, "city"),
        # ages beyond anything the trainer saw (18 to 80), on a quarter of the rows
        (
            lambda: F.when(F.col("n") % 4 == 0, F.col("age") + 100.0).otherwise(F.col("age")),
            0.25,
            "age",
        ),
    ],
    ids=["unseen category", "beyond the range"],
)
def test_rows_outside_the_reference_are_counted_and_make_the_estimate_unreliable(
    spark, trainer, change, outside, drifted
):
    frame = scored_frame(spark, count=400, seed=100).withColumn(
        "n", F.monotonically_increasing_id()
    )
    changed = frame.withColumn(drifted, change())
    [figures] = estimate.estimate_accuracy(trainer, changed)

    assert figures["out_of_reference"] == pytest.approx(outside, abs=0.01)
    assert drifted in figures["drifted_features"]
    assert figures["unreliable"] is True
    [plain] = estimate.estimate_accuracy(trainer, frame)
    assert plain["out_of_reference"] < 0.02 and plain["unreliable"] is False
    # a tolerance as large as the rows outside lets them pass
    [tolerated] = estimate.estimate_accuracy(trainer, changed, tolerance=0.6)
    assert tolerated["unreliable"] is False


WIDE = [f"x{k}" for k in range(21)]


def _wide(frame):
    """`frame` with 21 more categorical features that carry no signal, four values each: whole
    numbers and text by turns (made anew from the collected rows: the trainer's stages above
    21 hash expressions made a plan too large for the driver's memory)."""
    extra = []
    for k, name in enumerate(WIDE):
        value = F.abs(F.hash("age", F.lit(k))) % 4
        extra.append((value if k % 2 == 0 else F.concat(F.lit("v"), value)).alias(name))
    widened = frame.select("*", *extra)
    return frame.sparkSession.createDataFrame(widened.collect(), widened.schema)


@pytest.mark.fit  # trains and fits a trainer of 24 features
def test_a_wide_trainers_inputs_are_counted_as_a_narrow_ones(spark, trainer):
    """Many features are counted in several stages of the call's one job; the figures of each
    feature are what a trainer with that feature alone among few would give, and a row outside
    the reference in the features of two stages counts once."""
    wide = _train(
        _wide(scored_frame(spark, count=600)),
        inputs(
            feature_columns=["age", "city", "score", *WIDE], categorical_columns=["city", *WIDE]
        ),
    )
    frame = _chunked(spark, 2000, 99).withColumn("n", F.monotonically_increasing_id())
    # a quarter of the rows beyond the trainer's ages, half of them (those included) of a category
    # of the last feature that the trainer never saw
    aged = frame.withColumn(
        "age", F.when(F.col("n") % 4 == 0, F.col("age") + 100.0).otherwise(F.col("age"))
    )
    changed = _wide(aged).withColumn(
        "x20", F.when(F.col("n") % 2 == 0, F.lit(9)).otherwise(F.col("x20"))
    )

    # the first call fits the estimator
    [whole] = estimate.estimate_accuracy(wide, changed)
    assert whole["out_of_reference"] == pytest.approx(0.5, abs=0.005)
    with JobCounter(spark) as jobs:
        figures = estimate.estimate_accuracy(wide, changed, "chunk")

    assert jobs.jobs == 1 and len(figures) == 20
    narrow = estimate.estimate_accuracy(trainer, aged, "chunk")
    for many, few in zip(figures, narrow, strict=True):
        assert many["rows"] == few["rows"]
        for name in ("age", "city", "score"):
            assert many["feature_drift"][name] == pytest.approx(few["feature_drift"][name])
        assert "x20" in many["drifted_features"]


def test_a_chunk_without_complete_rows_has_no_drift_figures(spark, trainer):
    frame = scored_frame(spark, count=40, seed=101).withColumn(
        "part", F.when(F.col("age") < 40, "young").otherwise("old")
    )
    missing = frame.withColumn(
        "score", F.when(F.col("part") == "old", F.lit(None)).otherwise(F.col("score"))
    )
    by_part = {f["chunk"]: f for f in estimate.estimate_accuracy(trainer, missing, "part")}
    assert by_part["old"]["rows"] == 0
    assert by_part["old"]["out_of_reference"] is None
    assert set(by_part["old"]["feature_drift"].values()) == {None}
    assert by_part["old"]["drifted_features"] == [] and by_part["old"]["unreliable"] is False
    assert by_part["young"]["out_of_reference"] is not None
