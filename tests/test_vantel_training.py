"""Vantel: probability features, balancing, pipeline stages and generate_vantel()."""

import contextlib
import importlib.util
import io
import logging
import math
import re
import sys
import warnings

import pyspark
import pytest
from pyspark.errors import AnalysisException, ArrayIndexOutOfBoundsException
from pyspark.ml import PipelineModel
from pyspark.ml.classification import GBTClassifier
from pyspark.ml.feature import StringIndexer, VectorAssembler
from pyspark.sql import functions as F
from pyspark.sql.utils import IllegalArgumentException
from sparkutil import (
    VANTEL_LOGGER,
    CapturedLog,
    JobCounter,
    already_exists_path,
    check_untuned_records,
    inputs,
    logged_and_reraised_path,
    records,
    scored_frame,
)
from tabulate import tabulate

from brenvo_utils.drift.batch import vantel
from brenvo_utils.drift.batch.vantel import Vantel

pytestmark = pytest.mark.spark


class Unchecked(Vantel):
    """A trainer whose settings are set by hand, to drive one step on a frame of its own."""

    def _Vantel__validate_inputs(self, ddm_inputs):
        for key, value in ddm_inputs.items():
            setattr(self, key, value)


def _accuracies(trainer):
    """Both accuracies recomputed from the prepared frame's test split."""
    test = trainer.spark_df.randomSplit([0.8, 0.2], seed=272)[1]
    rows = test.count()
    correct = test.filter(F.col(trainer.ddm_label_col) == 1).count()
    scored = trainer.ddm_model.transform(test)
    predicted = scored.filter(F.col(trainer.ddm_prediction_col) == 1).count()
    return correct / rows, predicted / rows


# --- probability columns ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("probabilities", "margin"),
    [([0.2, 0.8], 0.6), ([0.1, 0.6, 0.3], 0.3), ([0.5, 0.5], 0.0), ([0.3, None, 0.7], None)],
)
def test_probability_columns_and_margin(spark, probabilities, margin):
    frame = spark.createDataFrame([(probabilities,)], "p array<double>")
    labels = list(range(len(probabilities)))
    trainer = Unchecked(frame, {"probability": "p", "class_labels": labels})
    with JobCounter(spark) as jobs:
        trainer._Vantel__add_probability_columns()
    assert jobs.jobs == 0
    build_id = trainer.build_id
    names = [f"p_{build_id}_{i}" for i in labels]
    assert trainer.spark_df.columns == ["p"] + names + [trainer.ddm_probability_diff_col]
    row = trainer.spark_df.collect()[0]
    assert [row[n] for n in names] == probabilities
    got = row[trainer.ddm_probability_diff_col]
    assert got == margin if margin is None else math.isclose(got, margin, abs_tol=1e-12)


# Spark 4 runs SQL in ANSI mode by default: an array index past the end fails the job, where
# Spark 3.5 gives null. The trainer plans the same columns on both.
SPARK_4 = int(pyspark.__version__.split(".")[0]) >= 4


def _ansi(spark):
    ansi = spark.conf.get("spark.sql.ansi.enabled") == "true"
    assert ansi == SPARK_4
    return ansi


@pytest.mark.parametrize("probabilities", [[0.9], []])
def test_probability_array_shorter_than_the_label_count(spark, probabilities):
    frame = spark.createDataFrame([(probabilities,)], "p array<double>")
    trainer = Unchecked(frame, {"probability": "p", "class_labels": [0, 1]})
    trainer._Vantel__add_probability_columns()
    names = [f"p_{trainer.build_id}_{i}" for i in (0, 1)]
    if _ansi(spark):
        with pytest.raises(ArrayIndexOutOfBoundsException, match="INVALID_ARRAY_INDEX"):
            trainer.spark_df.collect()
    else:
        row = trainer.spark_df.collect()[0]
        assert [row[n] for n in names] == (probabilities + [None, None])[:2]
        assert row[trainer.ddm_probability_diff_col] is None


def test_probability_columns_follow_the_label_count_not_the_values(spark):
    frame = spark.createDataFrame([([0.1, 0.2, 0.7],)], "p array<double>")
    trainer = Unchecked(frame, {"probability": "p", "class_labels": ["z", "a"]})
    trainer._Vantel__add_probability_columns()
    row = trainer.spark_df.collect()[0]
    assert len(trainer.spark_df.columns) == 4
    assert (row[f"p_{trainer.build_id}_0"], row[f"p_{trainer.build_id}_1"]) == (0.1, 0.2)


def test_a_vector_probability_column_is_refused_by_spark(spark):
    # Spark ML scores into a vector; the trainer's features need an array of doubles.
    frame = scored_frame(spark, count=20, vector=True)
    trainer = Vantel(frame, inputs())
    with pytest.raises(AnalysisException):
        trainer.generate_vantel()


# --- balancing --------------------------------------------------------------------------------


def _labelled(spark, trainer, incorrect, total=1000):
    return spark.range(total).withColumn(
        trainer.ddm_label_col, F.when(F.col("id") < incorrect, 0).otherwise(1)
    )


@pytest.fixture
def balancer():
    return Unchecked(None, {"prediction": "pred", "label_column": "label"})


@pytest.mark.parametrize(("incorrect", "most_zeros"), [(300, 600), (400, 600), (500, 500)])
def test_balancing_shapes(spark, caplog, capsys, balancer, incorrect, most_zeros):
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    frame = _labelled(spark, balancer, incorrect)
    with JobCounter(spark) as jobs:
        balanced = balancer._Vantel__balance_data(frame)
    assert jobs.jobs == 3
    label = balancer.ddm_label_col
    counts = {r[label]: r["count"] for r in balanced.groupBy(label).count().collect()}
    assert counts[1] == 1000 - incorrect
    if incorrect == 300:  # fraction capped at 1.0: every label-0 row added once
        assert counts[0] == 600
    else:
        assert incorrect <= counts[0] <= most_zeros
    if incorrect == 500:
        assert sorted(r.id for r in balanced.collect()) == list(range(1000))
    total = counts[0] + counts[1]
    logged = records(caplog)
    assert logged[0] in (
        f"The DDM Label counts: [{{'{label}': 0, 'count': {incorrect}}}, "
        f"{{'{label}': 1, 'count': {1000 - incorrect}}}]",
        f"The DDM Label counts: [{{'{label}': 1, 'count': {1000 - incorrect}}}, "
        f"{{'{label}': 0, 'count': {incorrect}}}]",
    )
    assert logged[1:] == [f"Balanced data size: {total}"]
    assert (
        f"root\n |-- id: long (nullable = false)\n |-- {label}: integer" in capsys.readouterr().out
    )
    assert frame.count() == 1000


def test_balancing_repeats_the_same_sample(spark, balancer):
    frame = _labelled(spark, balancer, 400)
    first = sorted(r.id for r in balancer._Vantel__balance_data(frame).collect())
    second = sorted(r.id for r in balancer._Vantel__balance_data(frame).collect())
    assert first == second and 1000 < len(first) <= 1200


@pytest.mark.parametrize(
    ("incorrect", "total", "message"),
    [
        (
            0,
            10,
            "There are no incorrect predictions in the training data. Please retry this "
            "configuration after adding more rows where pred is not same as label.",
        ),
        (
            0,
            0,
            "There are no incorrect predictions in the training data. Please retry this "
            "configuration after adding more rows where pred is not same as label.",
        ),
        (
            10,
            10,
            "There are no correct predictions in the training data. Please retry this "
            "configuration after adding more rows where pred is same as label.",
        ),
    ],
)
def test_balancing_needs_both_drift_labels(spark, balancer, incorrect, total, message):
    with pytest.raises(Exception) as info:
        balancer._Vantel__balance_data(_labelled(spark, balancer, incorrect, total))
    assert type(info.value) is Exception and str(info.value) == message


# --- pipeline stages --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def categorical_frame(spark):
    return spark.range(400).select(
        F.col("id").cast("double").alias("age"),
        (F.col("id") % 3).cast("string").alias("city"),
        (F.col("id") % 40).cast("string").alias("zip"),
        (F.col("id") / 7).alias("score"),
    )


@pytest.mark.parametrize(
    ("categorical", "supplied", "expected", "jobs"),
    [
        ([], 64, 32, 0),
        ([], None, 32, 0),
        (["city"], 64, 64, 0),
        (["city", "zip"], None, None, 1),
        (["city", "zip"], 0, None, 1),
        (["zip", "city"], -1, None, 1),
    ],
)
def test_max_bins(spark, caplog, categorical_frame, categorical, supplied, expected, jobs):
    """expected None: twice the largest approximate distinct count (3 and about 40 here)."""
    if expected is None:
        counts = categorical_frame.agg(
            *[F.approx_count_distinct(F.col(c)).alias(c) for c in categorical]
        ).toPandas()
        expected = int(counts.values.max()) * 2
        assert 80 <= expected <= 90
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    trainer = Unchecked(
        categorical_frame, {"categorical_columns": categorical, "max_bins": supplied}
    )
    with JobCounter(spark) as counter:
        stages, gbt = trainer._Vantel__get_ddm_stages(["age", "score"] + categorical)
    assert counter.jobs == jobs
    assert trainer.max_bins == expected and gbt.getMaxBins() == expected
    used = f"Using {expected} as maxBins argument for GBTClassifier."
    if not categorical:
        assert records(caplog) == [
            "There are no categorical columns specified. Setting maxBins to default 32.",
            used,
        ]
    elif jobs:
        assert records(caplog) == [
            "max_bins not supplied as an argument. Finding approximate distinct counts.",
            "Approximate distinct counts for categorical variables: \n" + tabulate(counts.T),
            used,
        ]
    else:
        assert records(caplog) == [used]


def test_distinct_counts_under_each_versions_arrow_default(spark, categorical_frame):
    # Spark 4 turns Arrow on for toPandas() by default (the test session turns it off); without
    # pyarrow, pyspark warns and falls back, and the trainer's figures and jobs stay the same.
    key = "spark.sql.execution.arrow.pyspark.enabled"
    saved = spark.conf.get(key)
    spark.conf.unset(key)
    try:
        assert spark.conf.get(key) == ("true" if SPARK_4 else "false")
        trainer = Unchecked(
            categorical_frame, {"categorical_columns": ["city", "zip"], "max_bins": None}
        )
        with warnings.catch_warnings(record=True) as caught, JobCounter(spark) as counter:
            warnings.simplefilter("always")
            trainer._Vantel__get_ddm_stages(["age", "city", "zip"])
    finally:
        spark.conf.set(key, saved)
    assert counter.jobs == 1
    assert 80 <= trainer.max_bins <= 90 and trainer.max_bins % 2 == 0
    fell_back = [w for w in caught if "Arrow optimization" in str(w.message)]
    no_arrow = importlib.util.find_spec("pyarrow") is None
    assert len(fell_back) == (1 if SPARK_4 and no_arrow else 0)


def test_tabulate_is_imported_only_for_the_distinct_counts(monkeypatch, categorical_frame):
    monkeypatch.setitem(sys.modules, "tabulate", None)
    supplied = Unchecked(categorical_frame, {"categorical_columns": ["city"], "max_bins": 8})
    supplied._Vantel__get_ddm_stages(["city"])
    counted = Unchecked(categorical_frame, {"categorical_columns": ["city"], "max_bins": None})
    with pytest.raises(ImportError):
        counted._Vantel__get_ddm_stages(["city"])


def test_tabulate_without_its_function_fails_as_the_import_statement_does(
    monkeypatch, categorical_frame
):
    import tabulate as tabulate_module

    monkeypatch.delattr(tabulate_module, "tabulate")
    try:
        exec("from tabulate import tabulate", {})
    except ImportError as error:
        expected = error
    counted = Unchecked(categorical_frame, {"categorical_columns": ["city"], "max_bins": None})
    with pytest.raises(ImportError) as raised:
        counted._Vantel__get_ddm_stages(["city"])
    assert str(raised.value) == str(expected)
    assert str(expected).startswith("cannot import name 'tabulate' from 'tabulate' (")
    assert (raised.value.name, raised.value.path) == (expected.name, expected.path)


def test_stages_and_assembler_order(categorical_frame):
    trainer = Unchecked(categorical_frame, {"categorical_columns": ["city", "zip"], "max_bins": 50})
    stages, gbt = trainer._Vantel__get_ddm_stages(ddm_features=["age", "city", "score"])
    assert [type(s) for s in stages] == [
        StringIndexer,
        StringIndexer,
        VectorAssembler,
        GBTClassifier,
    ]
    index = trainer.ddm_cat_index_col
    for stage, column in zip(stages[:2], ["city", "zip"], strict=True):
        assert (stage.getInputCol(), stage.getOutputCol(), stage.getHandleInvalid()) == (
            column,
            index(column),
            "keep",
        )
    assembler = stages[2]
    assert assembler.getInputCols() == ["age", index("city"), "score"]
    assert assembler.getOutputCol() == trainer.ddm_features_col
    assert assembler.getHandleInvalid() == "keep"
    assert gbt is stages[-1]
    assert (gbt.getLabelCol(), gbt.getFeaturesCol(), gbt.getPredictionCol()) == (
        trainer.ddm_label_col,
        trainer.ddm_features_col,
        trainer.ddm_prediction_col,
    )
    assert (gbt.getMaxBins(), gbt.getMaxIter(), gbt.getSeed()) == (50, 10, 272)
    set_params = {p.name for p in gbt.extractParamMap() if gbt.isSet(p)}
    assert set_params == {"labelCol", "maxBins", "maxIter", "featuresCol", "predictionCol", "seed"}


# --- generate_vantel ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def training_frame(spark):
    return scored_frame(spark, count=400).cache()


@pytest.fixture(scope="module")
def trained(training_frame):
    trainer = Vantel(training_frame, inputs())
    stdout = io.StringIO()
    with CapturedLog() as log, contextlib.redirect_stdout(stdout):
        result = trainer.generate_vantel()
    return trainer, result, log.messages(), stdout.getvalue()


def test_untuned_run_leaves_model_and_accuracies(trained):
    trainer, result, messages, stdout = trained
    assert result is None
    build_id = trainer.build_id
    assert trainer.ddm_features == [
        "age",
        "city",
        "score",
        f"prob_{build_id}_0",
        f"prob_{build_id}_1",
        trainer.ddm_probability_diff_col,
    ]
    assert isinstance(trainer.ddm_model, PipelineModel)
    assert trainer.max_bins == 6
    original, predicted = _accuracies(trainer)
    assert trainer.base_model_accuracy == original
    assert trainer.base_predicted_accuracy == predicted
    scored = trainer.ddm_model.transform(trainer.spark_df)
    assert {trainer.ddm_features_col, trainer.ddm_prediction_col} <= set(scored.columns)

    check_untuned_records(messages, original, predicted)
    # the prepared frame's schema, then the balanced one's
    assert stdout.count("root\n") == 2
    assert f" |-- {trainer.ddm_probability_diff_col}: double" in stdout
    assert " |-- label:" not in stdout


def test_a_second_run_fails_on_the_dropped_columns(trained):
    trainer = trained[0]
    with pytest.raises(AnalysisException):
        trainer.generate_vantel()


class Recording(Vantel):
    def _Vantel__train_ddm_with_tuning(self, stages, gbt, ddm_train, ddm_test):
        self.ran = ("tuned", stages[-1] is gbt, ddm_test.columns == ddm_train.columns)

    def _Vantel__train_ddm_without_tuning(self, stages, ddm_train, ddm_test):
        self.ran = (
            "untuned",
            isinstance(stages[-1], GBTClassifier),
            ddm_test.columns == ddm_train.columns,
        )


@pytest.mark.parametrize(
    ("enable", "branch", "record"),
    [
        ("false", "tuned", "Drift Model tuning is enabled."),
        (None, "untuned", "Drift Model tuning is disabled."),
    ],
)
def test_tuning_switch_by_truth_value(training_frame, caplog, enable, branch, record):
    trainer = Recording(training_frame, inputs(enable_tuning=enable, max_bins=16))
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    trainer.generate_vantel()
    assert trainer.ran == (branch, True, True)
    assert records(caplog)[-1] == record


def test_no_rows_left_after_dropping_nulls(spark, caplog):
    rows = [(None, "north", 1.0, i % 2, 1, [0.3, 0.7]) for i in range(6)]
    frame = spark.createDataFrame(
        rows, "age double, city string, score double, label int, pred int, prob array<double>"
    )
    trainer = Vantel(frame, inputs())
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    with pytest.raises(Exception) as info:
        trainer.generate_vantel()
    assert type(info.value) is Exception
    assert str(info.value) == (
        "There are no rows left in the training data after dropping missing values. Please fix "
        "the missing values in the training data."
    )
    assert records(caplog) == ["Dropping ['label', 'pred', 'prob'] columns from spark_df"]
    assert trainer.ddm_features is None


def test_a_later_row_with_a_short_probability_array(spark, training_frame, caplog):
    # Construction reads the first row only; a later row with one probability for two labels
    # is dropped as incomplete on Spark 3.5 and fails the first job on Spark 4 (ANSI mode).
    short = spark.createDataFrame([(30.0, "north", 0.5, 1, 1, [0.8])], training_frame.schema)
    trainer = Recording(training_frame.union(short), inputs(max_bins=16))
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    if _ansi(spark):
        with pytest.raises(ArrayIndexOutOfBoundsException, match="INVALID_ARRAY_INDEX"):
            trainer.generate_vantel()
        assert records(caplog) == ["Dropping ['label', 'pred', 'prob'] columns from spark_df"]
        assert trainer.ddm_features is None
    else:
        trainer.generate_vantel()
        assert trainer.ran == ("untuned", True, True)
        assert trainer.spark_df.count() == training_frame.count()


def test_already_existing_column_becomes_a_plain_exception(training_frame, caplog):
    already_exists_path(training_frame, caplog)


def test_other_illegal_argument_is_logged_and_reraised(training_frame, caplog):
    logged_and_reraised_path(training_frame, caplog, IllegalArgumentException)


def test_illegal_argument_before_training_is_not_handled(training_frame, caplog):
    class EarlyFailure(Vantel):
        def _Vantel__get_ddm_stages(self, ddm_features):
            raise IllegalArgumentException("Column x already exists.")

    trainer = EarlyFailure(training_frame, inputs(max_bins=16))
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    with pytest.raises(IllegalArgumentException, match="already exists"):
        trainer.generate_vantel()
    assert records(caplog, logging.ERROR) == []


class Boom(Exception):
    pass


class FailingTraining(Vantel):
    """A trainer whose training step raises `error` (set per test)."""

    error = Boom("boom")

    def _Vantel__train_ddm_without_tuning(self, stages, ddm_train, ddm_test):
        raise self.error


class Unprintable(IllegalArgumentException):
    def __str__(self):
        raise RuntimeError("no text")


class BrokenLogger:
    def info(self, message):
        pass

    def exception(self, message):
        raise RuntimeError("logger down")


@pytest.mark.parametrize(
    ("replace", "error", "raised", "message"),
    [
        (
            {"IllegalArgumentException": "not a class"},
            Boom("boom"),
            TypeError,
            "catching classes that do not inherit from BaseException is not allowed",
        ),
        ({"IllegalArgumentException": None}, Boom("boom"), NameError, None),
        ({}, Unprintable("x"), RuntimeError, "no text"),
        ({"logger": BrokenLogger()}, IllegalArgumentException("bad"), RuntimeError, "logger down"),
    ],
    ids=["clause-not-a-class", "clause-name-missing", "str-fails", "logger-fails"],
)
def test_errors_inside_the_handler_carry_the_original(
    monkeypatch, training_frame, replace, error, raised, message
):
    for name, value in replace.items():
        if value is None:
            monkeypatch.delattr(vantel, name)
        else:
            monkeypatch.setattr(vantel, name, value)
    trainer = FailingTraining(training_frame, inputs(max_bins=16))
    trainer.error = error
    with pytest.raises(raised) as info:
        trainer.generate_vantel()
    if message is not None:
        assert str(info.value) == message
    assert info.value.__context__ is error and info.value.__cause__ is None


@pytest.mark.slow
def test_tuned_run_searches_the_grid(spark, monkeypatch, caplog):
    searched = []

    class RecordingCrossValidator(vantel.CrossValidator):
        def __init__(self, **settings):
            super().__init__(**settings)
            # The training passes no degree of parallelism; the test lets the 108 small fits
            # overlap, which changes no fit and no score.
            assert not self.isSet("parallelism")
            self.setParallelism(4)

        def fit(self, dataset, params=None):
            grid = self.getEstimatorParamMaps()
            # Every map is fitted on every fold, as the training asks, with two boosting rounds
            # in place of ten: Spark still checks each map as it fits it, at a fraction of the cost.
            gbt = self.getEstimator().getStages()[-1]
            self.setEstimatorParamMaps([{**point, gbt.maxIter: 2} for point in grid])
            model = super().fit(dataset, params)
            searched.append((grid, self.getNumFolds(), model))
            return model

    monkeypatch.setattr(vantel, "CrossValidator", RecordingCrossValidator)
    trainer = Vantel(scored_frame(spark, count=150, seed=3).coalesce(1), inputs(enable_tuning=True))
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    trainer.generate_vantel()

    [(grid, folds, cv_model)] = searched
    assert folds == 3 and len(grid) == 36
    assert all(
        sorted(p.name for p in point)
        == ["featureSubsetStrategy", "maxDepth", "stepSize", "subsamplingRate"]
        for point in grid
    )
    assert trainer.ddm_model is cv_model.bestModel
    assert isinstance(trainer.ddm_model, PipelineModel)
    original, predicted = _accuracies(trainer)
    assert (trainer.base_model_accuracy, trainer.base_predicted_accuracy) == (original, predicted)
    logged = records(caplog)
    assert "Drift Model tuning is enabled." in logged
    assert re.fullmatch(r"Tuned Model Accuracy = \d{1,3}\.\d\d%", logged[-2])
    assert logged[-1] == f"original_accuracy:{original} predicted_accuracy:{predicted}"
