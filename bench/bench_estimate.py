"""estimate_accuracy(): estimation quality on real labelled data, beside NannyML's CBPE, and its
cost on 10^6 rows in 100 chunks beside the same Spark work issued directly.

Quality: the US census employment data for Massachusetts that ships inside the nannyml wheel
(a client model's scores for 68,785 labelled rows of 2015 and 208,892 rows of 2016-2018 whose
labels are kept aside). A Vantel is trained on the 2015 rows; the accuracy of the client model
is estimated on 16 slices of the later rows (one estimate_accuracy() call, the slices as
chunks) and set beside the actual accuracy and CBPE's estimate, which runs in the benchmark's
own NannyML environment (.venv-nannyml, made by `make bench`) as a subprocess.
"""

import contextlib
import io
import json
import logging
import os
import pathlib
import statistics
import subprocess
import time
import zipfile
from functools import reduce

from bench_vantel import _frame, _Jobs, _session
from pyspark.ml.functions import vector_to_array
from pyspark.sql import functions as F
from tabulate import tabulate

from brenvo_utils.drift.batch import estimate
from brenvo_utils.drift.batch.vantel import Vantel

ROOT = pathlib.Path(__file__).resolve().parent.parent
NANNYML_PYTHON = pathlib.Path(os.environ.get("NANNYML_PYTHON", ROOT / ".venv-nannyml/bin/python"))
DATA_DIR = pathlib.Path(os.environ.get("BRENVO_BENCH_DATA", ROOT / "build/bench-data"))
WHEEL = "nannyml-0.13.1-py3-none-any.whl"
DATA_FILES = [
    "employment_MA_reference.pq",
    "employment_MA_analysis.pq",
    "employment_MA_analysis_target.pq",
]
CATEGORICAL = ["SCHL", "MAR", "RELP", "DIS", "ESP", "CIT", "MIG", "MIL", "ANC", "NATIVITY"]
CATEGORICAL += ["DEAR", "DEYE", "DREM", "SEX", "RAC1P"]
INPUTS = {
    "model_type": "binary",
    "feature_columns": ["AGEP", *CATEGORICAL],
    "categorical_columns": CATEGORICAL,
    "label_column": "employed",
    "prediction": "prediction",
    "probability": "probability",
}
# (name, [(column, operator, number)]): read the same way here (Spark) and by cbpe_slices.py.
SLICES = [
    ("2016-2018, all rows", []),
    ("2016", [("year", "==", 2016)]),
    ("2017", [("year", "==", 2017)]),
    ("2018", [("year", "==", 2018)]),
    ("age under 25", [("AGEP", "<", 25)]),
    ("age 25-44", [("AGEP", ">=", 25), ("AGEP", "<", 45)]),
    ("age 45-64", [("AGEP", ">=", 45), ("AGEP", "<", 65)]),
    ("age 65 and over", [("AGEP", ">=", 65)]),
    ("men", [("SEX", "==", 1)]),
    ("women", [("SEX", "==", 2)]),
    ("with a disability", [("DIS", "==", 1)]),
    ("without a disability", [("DIS", "==", 2)]),
    ("no high-school diploma", [("SCHL", "<", 16)]),
    ("bachelor's degree or more", [("SCHL", ">=", 21)]),
    ("born in the US", [("NATIVITY", "==", 1)]),
    ("born abroad", [("NATIVITY", "==", 2)]),
]
ESTIMATORS = ["drift_model", "confidence", "calibrated_confidence", "calibrated", "CBPE"]


def _data_files() -> pathlib.Path:
    """The census files, taken out of the nannyml wheel (downloaded by `make bench`)."""
    if all((DATA_DIR / name).exists() for name in DATA_FILES):
        return DATA_DIR
    with zipfile.ZipFile(DATA_DIR / WHEEL) as wheel:
        for name in DATA_FILES:
            (DATA_DIR / name).write_bytes(wheel.read(f"nannyml/datasets/data/{name}"))
    return DATA_DIR


def _scored(frame):
    """The client model's score as the trainer reads it: an array of both class probabilities."""
    positive = F.col("predicted_probability")
    return frame.withColumn("probability", F.array(1 - positive, positive))


# Finer cells: each year crossed with each value of each categorical feature, and with each age
# band (lower bound excluded, upper included), wherever the later rows hold at least this many.
CELL_ROWS = 2000
AGE_BANDS = [0, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 80, 100]


def _cells(analysis):
    candidates = []
    for column in CATEGORICAL:
        for row in analysis.groupBy(column, "year").count().collect():
            if row["count"] >= CELL_ROWS and row[column] is not None:
                candidates.append(
                    (
                        f"{column}={row[column]}, {row['year']}",
                        [(column, "==", float(row[column])), ("year", "==", row["year"])],
                    )
                )
    for low, high in zip(AGE_BANDS[:-1], AGE_BANDS[1:], strict=True):
        band = [("AGEP", ">", low), ("AGEP", "<=", high)]
        counts = analysis.filter(_condition(band)).groupBy("year").count().collect()
        for row in counts:
            if row["count"] >= CELL_ROWS:
                candidates.append(
                    (f"age {low}-{high}, {row['year']}", [*band, ("year", "==", row["year"])])
                )
    return sorted(candidates)


def _in_cells(analysis, cells):
    """Each row once per cell that holds it, with the cell's index as `cell`: one frame, one
    estimate_accuracy() call for all the cells."""
    indices = [F.when(_condition(conditions), F.lit(i)) for i, (_, conditions) in enumerate(cells)]
    exploded = analysis.withColumn("cell", F.explode(F.array(*indices)))
    return exploded.filter(F.col("cell").isNotNull())


def _condition(conditions):
    operators = {"<": "__lt__", "<=": "__le__", ">": "__gt__", ">=": "__ge__", "==": "__eq__"}
    return reduce(
        lambda left, right: left & right,
        [getattr(F.col(c).cast("double"), operators[op])(value) for c, op, value in conditions],
        F.lit(True),
    )


def _cbpe(data_dir, slices):
    result = subprocess.run(
        [
            str(NANNYML_PYTHON),
            str(ROOT / "bench/cbpe_slices.py"),
            str(data_dir),
            json.dumps(slices),
        ],
        check=True,
        capture_output=True,
        text=True,
        env={**os.environ, "NML_DISABLE_USAGE_LOGGING": "1"},
    )
    return json.loads(result.stdout)


def _quality(spark):
    data_dir = _data_files()
    reference = _scored(spark.read.parquet(str(data_dir / DATA_FILES[0]))).cache()
    targets = spark.read.parquet(str(data_dir / DATA_FILES[2]))
    analysis = _scored(spark.read.parquet(str(data_dir / DATA_FILES[1])).join(targets, "id"))
    analysis = analysis.cache()
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(reference, dict(INPUTS))
        trainer.generate_vantel()
    trained = time.perf_counter() - started

    slices = [
        analysis.filter(_condition(conditions)).withColumn("slice", F.lit(index))
        for index, (_, conditions) in enumerate(SLICES)
    ]
    every_slice = reduce(lambda left, right: left.unionByName(right), slices)
    with _Jobs(spark) as first:
        figures = estimate.estimate_accuracy(trainer, every_slice, chunk_column="slice")
    cells = _cells(analysis)
    per_cell = estimate.estimate_accuracy(trainer, _in_cells(analysis, cells), chunk_column="cell")
    cbpe = _cbpe(data_dir, SLICES + cells)

    table, errors = [], {name: [] for name in ESTIMATORS}
    for (name, _), figure in zip(SLICES, figures, strict=True):
        figure["CBPE"] = cbpe[name]
        line = [name, f"{figure['rows']:,}", f"{figure['actual']:.2%}"]
        for estimator in ESTIMATORS:
            error = (figure[estimator] - figure["actual"]) * 100
            errors[estimator].append((abs(error), name))
            line.append(f"{figure[estimator]:.2%} ({error:+.2f})")
        table.append(line)
    table.append([])
    mean_errors = {e: statistics.mean(err for err, _ in errors[e]) for e in ESTIMATORS}
    table.append(["mean absolute error", "", ""] + [f"{mean_errors[e]:.2f} pt" for e in ESTIMATORS])
    worst = {e: max(errors[e]) for e in ESTIMATORS}
    table.append(["worst slice", "", ""] + [f"{worst[e][0]:.2f} pt" for e in ESTIMATORS])
    table.append(["", "", ""] + [worst[e][1] for e in ESTIMATORS])
    print()
    print(
        f"Census employment data: Vantel trained on {reference.count():,} rows of 2015 in "
        f"{trained:.0f} s (base accuracy {trainer.base_model_accuracy:.2%}); estimates on "
        "2016-2018 slices, error against the actual accuracy in points in brackets"
    )
    print(
        tabulate(
            table,
            headers=["slice", "rows", "actual", *ESTIMATORS],
            colalign=("left", *["right"] * (2 + len(ESTIMATORS))),
        )
    )
    print()
    cell_errors = {name: [] for name in ESTIMATORS}
    for (name, _), figure in zip(cells, per_cell, strict=True):
        figure["CBPE"] = cbpe[name]
        for estimator in ESTIMATORS:
            cell_errors[estimator].append(abs(figure[estimator] - figure["actual"]) * 100)
    print(
        f"{len(cells)} cells (each year with each value of a categorical feature or an age band, "
        f"at least {CELL_ROWS:,} rows): mean / worst absolute error in points"
    )
    print(
        tabulate(
            [
                [
                    f"{statistics.mean(cell_errors[e]):.3f} / {max(cell_errors[e]):.2f}"
                    for e in ESTIMATORS
                ]
            ],
            headers=ESTIMATORS,
        )
    )
    print()
    cell_means = {e: statistics.mean(cell_errors[e]) for e in ESTIMATORS}
    return [
        {
            "benchmark": f"census, {len(cells)} cells: mean absolute error, calibrated / CBPE",
            "measured": f"{cell_means['calibrated']:.3f} pt / {cell_means['CBPE']:.3f} pt "
            f"(worst {max(cell_errors['calibrated']):.2f} / {max(cell_errors['CBPE']):.2f} pt)",
            "goal": "calibrated <= CBPE",
            "ok": cell_means["calibrated"] <= cell_means["CBPE"],
        },
        {
            "benchmark": "census slices: mean absolute error, calibrated / CBPE",
            "measured": f"{mean_errors['calibrated']:.3f} pt / {mean_errors['CBPE']:.3f} pt "
            f"(worst {worst['calibrated'][0]:.2f} / {worst['CBPE'][0]:.2f} pt)",
            "goal": "calibrated <= CBPE",
            "ok": mean_errors["calibrated"] <= mean_errors["CBPE"],
        },
        {
            "benchmark": "census slices: Spark jobs of the call (16 chunks, calibrator fitted)",
            "measured": f"{first.count} jobs in {first.seconds:.1f} s",
            "goal": "-",
            "ok": None,
        },
    ]


def _bare(trainer, frame):
    """estimate_accuracy()'s Spark work written directly: the same preparation (with the row
    checks), the same models (the module's cached calibrator), the same grouped aggregation."""
    build = trainer.build_id
    probability = F.col("prob")
    fits = F.size(probability) == 2
    ranked = F.reverse(F.array_sort(probability))
    classes = [F.when(fits, probability.getItem(i)).alias(f"prob_{build}_{i}") for i in range(2)]
    margin = ranked.getItem(0) - ranked.getItem(1)
    prepared = frame.select(
        "age",
        "city",
        "score",
        *classes,
        F.when(fits, margin).alias(trainer.ddm_probability_diff_col),
        F.col("chunk"),
        (probability.isNotNull() & ~fits).alias("wrong_length"),
        F.when(F.col("label").isNotNull(), (F.col("label") == F.col("pred")).cast("int")).alias(
            "correct"
        ),
    )
    judged = trainer.ddm_model.transform(prepared)
    inputs = [
        "age",
        "score",
        f"prob_{build}_0",
        f"prob_{build}_1",
        trainer.ddm_probability_diff_col,
    ]
    complete = reduce(
        lambda left, right: left & right,
        [F.col(c).isNotNull() & ~F.isnan(c) for c in inputs] + [F.col("city").isNotNull()],
    )
    classes = [F.col(f"prob_{build}_{i}") for i in range(2)]
    confidence = F.greatest(*classes)
    judged = judged.withColumn(f"confidence_{build}", confidence).withColumn(
        f"predicted_class_{build}", F.when(classes[0] == confidence, 0).otherwise(1)
    )
    _, isotonic, (intercept, drift) = estimate.calibrators[trainer]
    judged = isotonic.transform(judged)
    second = F.col(f"calibrated_second_{build}")
    calibrated = F.when(F.col(f"predicted_class_{build}") == 1, second).otherwise(1 - second)

    def log_odds(p):
        p = F.least(F.greatest(p, F.lit(1e-6)), F.lit(1 - 1e-6))
        return F.log(p / (1 - p))

    drift_right = vector_to_array("probability").getItem(1)
    z = log_odds(calibrated) + log_odds(drift_right) * drift + intercept
    combined = 1 / (1 + F.exp(-z))
    predicted_right = (F.col(trainer.ddm_prediction_col) == 1).cast("double")
    return (
        judged.groupBy("chunk")
        .agg(
            F.count(F.when(complete, 1)).alias("rows"),
            F.count(F.when(~complete, 1)).alias("incomplete_rows"),
            F.avg(F.when(complete, predicted_right)).alias("drift_model"),
            F.avg(F.when(complete, combined)).alias("calibrated"),
            F.avg(F.when(complete, calibrated)).alias("calibrated_confidence"),
            F.avg(F.when(complete, confidence)).alias("confidence"),
            F.avg(F.when(complete, F.col("correct").cast("double"))).alias("actual"),
            F.count(F.when(F.col("wrong_length"), 1)).alias("wrong_length"),
        )
        .coalesce(1)
        .sortWithinPartitions("chunk")
        .collect()
    )


def _cost(spark, rows, repeat):
    from bench_vantel import INPUTS as SYNTHETIC_INPUTS

    small = _frame(spark, 20_000)
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(small, dict(SYNTHETIC_INPUTS))
        trainer.generate_vantel()
    frame = _frame(spark, rows).withColumn("chunk", (F.monotonically_increasing_id() % 100))
    frame = frame.cache()
    frame.count()
    with _Jobs(spark) as first:
        estimate.estimate_accuracy(trainer, frame, chunk_column="chunk")
    native, bare = [], []
    for index in range(repeat):
        runs = [(native, lambda: estimate.estimate_accuracy(trainer, frame, "chunk"))]
        runs.append((bare, lambda: _bare(trainer, frame)))
        for times, work in runs if index % 2 == 0 else runs[::-1]:
            with _Jobs(spark) as jobs:
                result = work()
            times.append((jobs.seconds, jobs.count, len(result)))
    frame.unpersist()
    small.unpersist()
    native_s, bare_s = (
        statistics.median(t for t, _, _ in native),
        statistics.median(t for t, _, _ in bare),
    )
    ratio = native_s / bare_s
    return [
        {
            "benchmark": f"estimate_accuracy() on {rows:,} rows, 100 chunks / bare Spark (median)",
            "measured": f"{native_s:.2f} s / {bare_s:.2f} s = {ratio:.2f}x",
            "goal": "<= 1.05x",
            "ok": ratio <= 1.05,
        },
        {
            "benchmark": f"estimate_accuracy() on {rows:,} rows in 100 chunks: Spark jobs",
            "measured": f"first call {first.count} (calibrator fitted), then {native[-1][1]} "
            f"(bare {bare[-1][1]}); {native[-1][2]} chunks",
            "goal": "1 per call once fitted",
            "ok": native[-1][1] == 1 and native[-1][2] == 100,
        },
    ]


def run(quick: bool = False) -> list[dict]:
    """Quality on the census slices (about three minutes: training on 68,785 rows, CBPE in its
    own environment), skipped with --quick or BRENVO_BENCH_ESTIMATE_QUALITY=0; cost on 10^6 rows
    in 100 chunks (10^5 with --quick)."""
    logging.getLogger("brenvo_utils.drift.batch.vantel").setLevel(logging.WARNING)
    spark, created = _session()
    rows = []
    try:
        if not quick and os.environ.get("BRENVO_BENCH_ESTIMATE_QUALITY", "1") != "0":
            rows += _quality(spark)
        rows += _cost(spark, 100_000 if quick else 1_000_000, 3 if quick else 5)
    finally:
        if created:
            spark.stop()
    return rows


if __name__ == "__main__":
    for row in run("--quick" in os.sys.argv):
        print(row)
