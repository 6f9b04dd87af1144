"""Helpers for tests that drive the drift-model trainer on a local Spark session."""

import contextlib
import io
import itertools
import logging
import random
import re
import subprocess

import pytest
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql.types import StructField, StructType, _parse_datatype_string

VANTEL_LOGGER = "brenvo_utils.drift.batch.vantel"

_groups = itertools.count()


class JobCounter:
    """Counts the Spark jobs started inside a `with` block (through a job group of its own).

    Adaptive query execution is off in the test session, so one action is one job."""

    def __init__(self, spark):
        self.context = spark.sparkContext
        self.group = f"vantel-test-{next(_groups)}"
        self.jobs = None

    def __enter__(self):
        self.context.setJobGroup(self.group, self.group)
        return self

    def __exit__(self, *exc):
        self.context.setLocalProperty("spark.jobGroup.id", None)
        self.context.setLocalProperty("spark.job.description", None)
        # The status store is fed by the listener bus asynchronously: drain it first.
        self.context._jsc.sc().listenerBus().waitUntilEmpty(30_000)
        self.jobs = len(self.context.statusTracker().getJobIdsForGroup(self.group))
        return False


# What a valid construction logs, in order, after the validation of its settings.
OK_RECORDS = [
    "Validation and setting of prediction is completed",
    "Validation and setting of output columns is completed",
    "Validation and setting of the ddm arguments is completed",
]


def records(caplog, level=logging.INFO):
    """The messages of the trainer's log records at `level` and above, in order."""
    return [
        r.getMessage() for r in caplog.records if r.name == VANTEL_LOGGER and r.levelno >= level
    ]


SCORED_SCHEMA = "age double, city string, score double, label {t}, pred {t}, prob {p}"


def scored_rows(count, seed=7, labels=(0, 1), accuracy=0.7):
    """Rows of a two-class client model: features, true label, prediction (right about
    `accuracy` of the time) and a probability pair that leans towards the prediction."""
    rng = random.Random(seed)
    cities = ["north", "south", "east"]
    rows = []
    for i in range(count):
        age = rng.uniform(18, 80)
        score = rng.gauss(0, 1)
        truth = 1 if score + rng.gauss(0, 0.5) > 0 else 0
        pred = truth if rng.random() < accuracy else 1 - truth
        lean = rng.uniform(0.5, 1.0)
        prob = [1 - lean, lean] if pred == 1 else [lean, 1 - lean]
        rows.append((age, cities[i % 3], score, labels[truth], labels[pred], prob))
    return rows


def scored_frame(spark, count=400, seed=7, labels=(0, 1), label_type="int", vector=False):
    """A scored frame; the probability as an ML vector with `vector`, else as array<double>."""
    rows = scored_rows(count, seed, labels)
    if not vector:
        return spark.createDataFrame(rows, SCORED_SCHEMA.format(t=label_type, p="array<double>"))
    base = _parse_datatype_string(SCORED_SCHEMA.format(t=label_type, p="double"))
    schema = StructType(base.fields[:5] + [StructField("prob", VectorUDT(), True)])
    return spark.createDataFrame([r[:5] + (Vectors.dense(r[5]),) for r in rows], schema)


def inputs(**overrides):
    """Settings that match `scored_frame`."""
    settings = {
        "model_type": "binary",
        "feature_columns": ["age", "city", "score"],
        "categorical_columns": ["city"],
        "label_column": "label",
        "prediction": "pred",
        "probability": "prob",
    }
    settings.update(overrides)
    return settings


class CapturedLog(logging.Handler):
    """Collects the trainer's records where pytest's function-scoped caplog cannot reach (a
    module-scoped fixture)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.logger = logging.getLogger(VANTEL_LOGGER)

    def emit(self, record):
        self.records.append(record)

    def __enter__(self):
        self.saved_level = self.logger.level
        self.logger.setLevel(logging.INFO)
        self.logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)
        self.logger.setLevel(self.saved_level)
        return False

    def messages(self):
        return [r.getMessage() for r in self.records]


def check_untuned_records(messages, original, predicted):
    """The trainer's records of an untuned run on `scored_frame` rows (three cities)."""
    assert messages[0] == "Dropping ['label', 'pred', 'prob'] columns from spark_df"
    assert messages[1].startswith("The DDM Label counts: [")
    assert re.fullmatch(r"Balanced data size: \d+", messages[2])
    assert (
        messages[3] == "max_bins not supplied as an argument. Finding approximate distinct counts."
    )
    assert messages[4].startswith("Approximate distinct counts for categorical variables: \n")
    assert messages[5:7] == [
        "Using 6 as maxBins argument for GBTClassifier.",
        "Drift Model tuning is disabled.",
    ]
    assert re.fullmatch(r"Model Accuracy = \d{1,3}\.\d\d%", messages[7])
    assert messages[8:] == [f"original_accuracy:{original} predicted_accuracy:{predicted}"]


def already_exists_path(frame, caplog):
    """generate_vantel() on `frame` with a prediction column that names a feature column: the
    classifier's IllegalArgumentException becomes a plain Exception with the same text, raised
    while handling it, and nothing is logged. Returns the original error."""
    from pyspark.sql.utils import IllegalArgumentException

    from brenvo_utils.drift.batch.vantel import Vantel

    trainer = Vantel(frame, inputs(max_bins=16))
    trainer.ddm_prediction_col = "age"  # the classifier would write over a feature column
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    with pytest.raises(Exception) as info, contextlib.redirect_stdout(io.StringIO()):
        trainer.generate_vantel()
    assert type(info.value) is Exception
    original = info.value.__context__
    assert isinstance(original, IllegalArgumentException)
    assert "already exists" in str(original) and str(info.value) == str(original)
    assert info.value.__cause__ is None
    assert records(caplog, logging.ERROR) == []
    assert trainer.ddm_model is None
    return original


def logged_and_reraised_path(frame, caplog, error_class):
    """generate_vantel() on `frame` with two bins for three cities (and the indexer's extra
    bucket): the classifier's IllegalArgumentException (an `error_class`) is logged once with
    its traceback and re-raised as the same object, which is returned."""
    from brenvo_utils.drift.batch.vantel import Vantel

    trainer = Vantel(frame, inputs(max_bins=2))
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    with pytest.raises(error_class) as info, contextlib.redirect_stdout(io.StringIO()):
        trainer.generate_vantel()
    errors = [r for r in caplog.records if r.name == VANTEL_LOGGER and r.levelno >= logging.ERROR]
    assert len(errors) == 1
    assert errors[0].levelno == logging.ERROR and errors[0].getMessage() == str(info.value)
    assert errors[0].exc_info[1] is info.value
    assert "maxBins" in str(info.value)
    assert records(caplog)[-2] == "Drift Model tuning is disabled."
    return info.value


def run_to_completion(command, env, timeout, what):
    """Runs `command` in a process of its own (no stdin, output captured) and returns its
    standard output. Fails the test with the output so far when it runs over `timeout` seconds,
    and with the end of its standard error when it exits with a failure."""
    try:
        finished = subprocess.run(
            command,
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"{what} took over {timeout} s: {expired.stdout}\n{expired.stderr}")
    assert finished.returncode == 0, finished.stderr[-4000:]
    return finished.stdout
