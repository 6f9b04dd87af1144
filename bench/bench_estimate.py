"""estimate_accuracy(): estimation quality on real labelled data, beside NannyML's CBPE; its cost
on 10^6 rows in 100 chunks beside the same call computing less (without the inputs' drift,
and the calibrated confidence only); the fitted estimator saved, loaded back and estimating, on
census and at 10^6 rows.

Quality: the US census employment data for Massachusetts that ships inside the nannyml wheel
(a client model's scores for 68,785 labelled rows of 2015 and 208,892 rows of 2016-2018 whose
labels are kept aside). A Vantel is trained on the 2015 rows; the accuracy of the client model
is estimated on 16 slices of the later rows (one estimate_accuracy() call, the slices as
chunks) and set beside the actual accuracy and CBPE's estimate, which runs in the benchmark's
own NannyML environment (.venv-nannyml, made by `make bench`) as a subprocess.
"""

import contextlib
import gc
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


Z95 = 1.959964


def _band_summary(figures, cbpe_bands):
    """Coverage of the actual accuracy and median width (points) of the module's band and of
    CBPE's sampling band (its estimate +- 1.96 sampling errors) over `figures`."""
    held = [f["lower"] <= f["actual"] <= f["upper"] for f in figures]
    widths = [(f["upper"] - f["lower"]) * 100 for f in figures]
    cbpe_held = [
        low <= f["actual"] <= high for f, (low, high) in zip(figures, cbpe_bands, strict=True)
    ]
    cbpe_widths = [(high - low) * 100 for low, high in cbpe_bands]
    return {
        "coverage": sum(held) / len(held),
        "width": statistics.median(widths),
        "cbpe_coverage": sum(cbpe_held) / len(cbpe_held),
        "cbpe_width": statistics.median(cbpe_widths),
    }


def _errors(chunks, figures, cbpe):
    """{estimator: [(absolute error in points, chunk name)]}, CBPE's estimate put into each
    figure under "CBPE"; CBPE's sampling bands in chunk order."""
    errors = {name: [] for name in ESTIMATORS}
    bands = []
    for (name, _), figure in zip(chunks, figures, strict=True):
        value, sampling_error = cbpe[name]
        figure["CBPE"] = value
        bands.append((value - Z95 * sampling_error, value + Z95 * sampling_error))
        for estimator in ESTIMATORS:
            errors[estimator].append((abs(figure[estimator] - figure["actual"]) * 100, name))
    return errors, bands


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
    with _Jobs(spark) as again:
        estimate.estimate_accuracy(trainer, every_slice, chunk_column="slice")
    cells = _cells(analysis)
    per_cell = estimate.estimate_accuracy(trainer, _in_cells(analysis, cells), chunk_column="cell")
    cbpe = _cbpe(data_dir, SLICES + cells)

    errors, slice_bands = _errors(SLICES, figures, cbpe)
    table = []
    for (name, _), figure in zip(SLICES, figures, strict=True):
        line = [name, f"{figure['rows']:,}", f"{figure['actual']:.2%}"]
        for estimator in ESTIMATORS:
            error = (figure[estimator] - figure["actual"]) * 100
            line.append(f"{figure[estimator]:.2%} ({error:+.2f})")
        line.append(f"{figure['lower']:.2%} - {figure['upper']:.2%}")
        table.append(line)
    table.append([])
    mean_errors = {e: statistics.mean(err for err, _ in errors[e]) for e in ESTIMATORS}
    table.append(["mean absolute error", "", ""] + [f"{mean_errors[e]:.3f} pt" for e in ESTIMATORS])
    worst = {e: max(errors[e]) for e in ESTIMATORS}
    table.append(["worst slice", "", ""] + [f"{worst[e][0]:.2f} pt" for e in ESTIMATORS])
    table.append(["", "", ""] + [worst[e][1] for e in ESTIMATORS])
    print()
    print(
        f"Census employment data: Vantel trained on {reference.count():,} rows of 2015 in "
        f"{trained:.0f} s (base accuracy {trainer.base_model_accuracy:.2%}); estimates on "
        "2016-2018 slices, error against the actual accuracy in points in brackets; the first "
        f"call (fitting the calibrator) took {first.seconds:.0f} s and {first.count} Spark jobs"
    )
    print(
        tabulate(
            table,
            headers=["slice", "rows", "actual", *ESTIMATORS, "band of calibrated"],
            colalign=("left", *["right"] * (3 + len(ESTIMATORS))),
        )
    )
    print()
    cell_errors, cell_bands = _errors(cells, per_cell, cbpe)
    cell_means = {e: statistics.mean(err for err, _ in cell_errors[e]) for e in ESTIMATORS}
    cell_worst = {e: max(cell_errors[e])[0] for e in ESTIMATORS}
    print(
        f"{len(cells)} cells (each year with each value of a categorical feature or an age band, "
        f"at least {CELL_ROWS:,} rows): mean / worst absolute error in points"
    )
    print(
        tabulate(
            [[f"{cell_means[e]:.3f} / {cell_worst[e]:.2f}" for e in ESTIMATORS]],
            headers=ESTIMATORS,
        )
    )
    print()
    bands = {"16 slices": _band_summary(figures, slice_bands)}
    bands[f"{len(cells)} cells"] = _band_summary(per_cell, cell_bands)
    print("95% bands: coverage of the actual accuracy and median width")
    print(
        tabulate(
            [
                [
                    name,
                    f"{b['coverage']:.1%}",
                    f"{b['width']:.2f} pt",
                    f"{b['cbpe_coverage']:.1%}",
                    f"{b['cbpe_width']:.2f} pt",
                ]
                for name, b in bands.items()
            ],
            headers=["chunks", "band of calibrated", "width", "CBPE's sampling band", "width"],
        )
    )
    print()
    cell_band = bands[f"{len(cells)} cells"]
    # Alerts on the cells at the default tolerance: those whose accuracy truly lies below the
    # line, and those that alert although it does not.
    line = [f["reference"] - 0.01 for f in per_cell]
    below = [f["actual"] < limit for f, limit in zip(per_cell, line, strict=True)]
    alerted = [f["alert"] for f in per_cell]
    caught = sum(a and b for a, b in zip(alerted, below, strict=True))
    wrong = sum(a and not b for a, b in zip(alerted, below, strict=True))
    saved = _saved_and_loaded(spark, trainer, every_slice, "slice", "census, 16 slices")
    later = saved + _census_call_cost(spark, trainer, analysis) + _false_alerts(spark, reference)
    return [
        {
            "benchmark": f"census, {len(cells)} cells: mean absolute error, calibrated / CBPE",
            "measured": f"{cell_means['calibrated']:.3f} pt / {cell_means['CBPE']:.3f} pt = "
            f"{cell_means['calibrated'] / cell_means['CBPE']:.2f}x (worst "
            f"{cell_worst['calibrated']:.2f} / {cell_worst['CBPE']:.2f} pt)",
            "goal": "<= 0.8x, worst <= CBPE's",
            "ok": cell_means["calibrated"] <= 0.8 * cell_means["CBPE"]
            and cell_worst["calibrated"] <= cell_worst["CBPE"],
        },
        {
            "benchmark": "census slices: mean absolute error, calibrated / CBPE",
            "measured": f"{mean_errors['calibrated']:.3f} pt / {mean_errors['CBPE']:.3f} pt "
            f"(worst {worst['calibrated'][0]:.2f} / {worst['CBPE'][0]:.2f} pt)",
            "goal": "calibrated <= CBPE",
            "ok": mean_errors["calibrated"] <= mean_errors["CBPE"]
            and worst["calibrated"][0] <= worst["CBPE"][0],
        },
        {
            "benchmark": f"census, {len(cells)} cells: 95% band coverage, median width",
            "measured": f"{cell_band['coverage']:.1%}, {cell_band['width']:.2f} pt (CBPE's "
            f"sampling band {cell_band['cbpe_coverage']:.1%}, {cell_band['cbpe_width']:.2f} pt)",
            "goal": ">= 90%",
            "ok": cell_band["coverage"] >= 0.9,
        },
        {
            "benchmark": f"census, {len(cells)} cells: alerts at the default tolerance (0.01)",
            "measured": f"{caught} of the {sum(below)} cells more than a point below the "
            f"reference, {wrong} of the other {len(below) - sum(below)}",
            "goal": "-",
            "ok": None,
        },
        {
            "benchmark": "census: fitting the calibrator (68,785 rows) / generate_vantel()",
            "measured": f"{first.seconds:.0f} s, {first.count} jobs (16-chunk call included) / "
            f"{trained:.0f} s; later calls {again.count} job",
            "goal": "-",
            "ok": None,
        },
    ] + later


# The census call's cost: the later rows this many times over, in 100 chunks.
CENSUS_COPIES = 5


def _census_call_cost(spark, trainer, analysis):
    """One call on about a million census rows (16 features, 15 of them categorical) in 100
    chunks, through the estimator and through copies that compute less: the synthetic rows of
    _cost() have five features, census has the categories that make a call's code large."""
    copies = spark.range(CENSUS_COPIES).withColumnRenamed("id", "copy")
    frame = analysis.crossJoin(copies).withColumn("chunk", (F.col("id") + F.col("copy")) % 100)
    frame = frame.cache()
    rows = frame.count()
    median, _ = _in_turns(spark, _variants(trainer), frame, 3)
    frame.unpersist()
    full, confidence = median["estimate"], median["calibrated_confidence only"]
    return [
        {
            "benchmark": f"census, one call on {rows:,} rows, 100 chunks: the call / "
            "calibrated_confidence only",
            "measured": f"{full:.2f} s / {confidence:.2f} s = {full / confidence:.2f}x (the "
            f"inputs' drift alone {median['without the correction']:.2f} s)",
            "goal": "<= 1.5x",
            "ok": full / confidence <= 1.5,
        }
    ]


# Reference-like chunks: the 2015 rows dealt by a hash into the trainer's 70% and a pool of 30%,
# and chunks of about CHUNK_ROWS rows drawn from the pool (each chunk its own hash sample).
FALSE_ALERT_CHUNKS = 100
CHUNK_ROWS = 2000


def _false_alerts(spark, reference):
    """The share of reference-like chunks that alert, at the default tolerance and at 0."""
    part = F.pmod(F.xxhash64(*reference.columns), F.lit(10))
    trained_on = reference.filter(part < 7)
    pool = reference.filter(part >= 7).cache()
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(trained_on, dict(INPUTS))
        trainer.generate_vantel()
    share = int(1000 * CHUNK_ROWS / pool.count())
    row_hash = F.xxhash64(*pool.columns)
    members = F.filter(
        F.sequence(F.lit(0), F.lit(FALSE_ALERT_CHUNKS - 1)),
        lambda c: F.pmod(F.xxhash64(c, row_hash), F.lit(1000)) < share,
    )
    chunks = pool.withColumn("chunk", F.explode(members))
    default = estimate.estimate_accuracy(trainer, chunks, chunk_column="chunk")
    strict = estimate.estimate_accuracy(trainer, chunks, chunk_column="chunk", tolerance=0.0)
    pool.unpersist()
    rate = sum(f["alert"] for f in default) / len(default)
    strict_rate = sum(f["alert"] for f in strict) / len(strict)
    held = sum(f["lower"] <= f["actual"] <= f["upper"] for f in default) / len(default)
    rows = statistics.median(f["rows"] for f in default)
    return [
        {
            "benchmark": f"census, {len(default)} reference-like chunks of ~{rows:,.0f} rows: "
            "false alerts",
            "measured": f"{rate:.1%} at the default tolerance, {strict_rate:.1%} at 0 (band "
            f"coverage {held:.1%})",
            "goal": "<= 5%",
            "ok": rate <= 0.05,
        }
    ]


def _variants(trainer):
    """The trainer's fitted estimator, and copies of it that compute less: without the correctness
    model (the inputs' drift still counted), and without the drift either (the calibrated
    confidence only). The same call through each shows what each part costs."""
    full = estimate.fit_estimator(trainer)
    settings = {
        name: getattr(full, name)
        for name in (
            "build_id", "class_labels", "feature_columns", "categorical_columns", "probability",
            "prediction", "label_column", "ddm_label_col", "ddm_prediction_col",
            "ddm_probability_diff_col", "feature_types", "reference", "bins", "coefficients",
            "block_rows", "drift_reference",
        )
    }  # fmt: skip
    models = (full.ddm_model, full.calibration, full.blocks)
    no_correction = {**settings, "bins": (), "coefficients": None}
    confidence_only = {**no_correction, "drift_reference": (0.0, 0.0, ())}
    # (the copies keep no class shares, so the band's reading of them is left out as well)
    return {
        "estimate": full,
        "without the correction": estimate.AccuracyEstimator(*models, no_correction),
        "calibrated_confidence only": estimate.AccuracyEstimator(*models, confidence_only),
    }


def _in_turns(spark, estimators, frame, repeat):
    """The same call on `frame` by "chunk" through each of `estimators` (name -> estimator),
    `repeat` times each, taken in turns (the order reversed every other round): the median seconds
    of each, and each one's (Spark jobs, chunks) of its last call."""
    seconds = {name: [] for name in estimators}
    jobs = {}
    for index in range(repeat):
        order = list(estimators.items())
        for name, estimator in order if index % 2 == 0 else order[::-1]:
            gc.collect()
            # the copies that compute less have no class shares: their narrower band, unwarned
            class_shift = None if estimator.class_shares is not None else False
            with _Jobs(spark) as measured:
                result = estimator.estimate(frame, "chunk", class_shift=class_shift)
            seconds[name].append(measured.seconds)
            jobs[name] = (measured.count, len(result))
    return {name: statistics.median(times) for name, times in seconds.items()}, jobs


def _saved_and_loaded(spark, trainer, frame, chunk_column, label):
    """Saving the fitted estimator, loading it back (in this process, as a daily job would in
    its own) and the first estimate from the loaded copy, beside the same call from the
    trainer; the figures of both compared."""
    import shutil
    import tempfile

    folder = pathlib.Path(tempfile.mkdtemp(prefix="estimator-", dir=ROOT / "build"))
    path = str(folder / "saved")
    try:
        with _Jobs(spark) as from_trainer:
            expected = estimate.estimate_accuracy(trainer, frame, chunk_column)
        with _Jobs(spark) as saving:
            estimate.fit_estimator(trainer).save(path)
        with _Jobs(spark) as loading:
            loaded = estimate.AccuracyEstimator.load(path)
        with _Jobs(spark) as first:
            figures = loaded.estimate(frame, chunk_column)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    largest = max(
        abs(got[key] - want[key])
        for got, want in zip(figures, expected, strict=True)
        for key in want
        if isinstance(want[key], float)
    )
    return [
        {
            "benchmark": f"{label}: save / load / first estimate from the loaded estimator",
            "measured": f"{saving.seconds:.1f} s ({saving.count} jobs) / {loading.seconds:.1f} s "
            f"({loading.count} jobs) / {first.seconds:.1f} s ({first.count} job; from the "
            f"trainer {from_trainer.seconds:.1f} s); largest difference {largest:.1e}",
            "goal": "same figures (1e-12), one job",
            "ok": largest <= 1e-12 and first.count == 1,
        }
    ]


def _trained(spark, rows):
    """A Vantel trained on `rows` synthetic rows, and the seconds generate_vantel() took."""
    from bench_vantel import INPUTS as SYNTHETIC_INPUTS

    frame = _frame(spark, rows).cache()
    frame.count()
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(frame, dict(SYNTHETIC_INPUTS))
        started = time.perf_counter()
        trainer.generate_vantel()
    return trainer, time.perf_counter() - started, frame


def _fit_cost(spark, rows):
    """Fitting the calibrator (the first call, on five rows) beside generate_vantel() on the
    same `rows` rows."""
    trainer, training, frame = _trained(spark, rows)
    frame.unpersist()  # the fit reads the trainer's rows as a user's would: computed again
    with _Jobs(spark) as fitting:
        estimate.estimate_accuracy(trainer, _frame(spark, 5))
    ratio = fitting.seconds / training
    chunked = _frame(spark, 100_000).withColumn("chunk", F.monotonically_increasing_id() % 100)
    saved = _saved_and_loaded(
        spark, trainer, chunked, "chunk", f"trained on {rows:,} rows, 10^5 rows in 100 chunks"
    )
    return [
        {
            "benchmark": f"fitting the calibrator on {rows:,} rows / generate_vantel()",
            "measured": f"{fitting.seconds:.0f} s ({fitting.count} jobs) / {training:.0f} s = "
            f"{ratio:.2f}x",
            "goal": "<= 1x at 10^7 rows" if rows >= 10**7 else "-",
            "ok": ratio <= 1.0 if rows >= 10**7 else None,
        }
    ] + saved


def _cost(spark, rows, repeat):
    """One call on `rows` synthetic rows in 100 chunks through the full estimator and through
    copies that compute less (_variants()): the median seconds of each, taken in turns."""
    trainer, _, small = _trained(spark, 20_000)
    frame = _frame(spark, rows).withColumn("chunk", (F.monotonically_increasing_id() % 100))
    frame = frame.cache()
    frame.count()
    with _Jobs(spark) as first:
        estimate.estimate_accuracy(trainer, frame, chunk_column="chunk")
    median, jobs = _in_turns(spark, _variants(trainer), frame, repeat)
    frame.unpersist()
    small.unpersist()
    full, drift = median["estimate"], median["without the correction"]
    confidence = median["calibrated_confidence only"]
    return [
        {
            "benchmark": f"one call on {rows:,} rows, 100 chunks: the call / "
            "calibrated_confidence only",
            "measured": f"{full:.2f} s / {confidence:.2f} s = {full / confidence:.2f}x",
            "goal": "<= 1.5x",
            "ok": full / confidence <= 1.5,
        },
        {
            "benchmark": f"one call on {rows:,} rows, 100 chunks: the inputs' drift alone "
            "(without the correction) / calibrated_confidence only",
            "measured": f"{drift:.2f} s / {confidence:.2f} s = {drift / confidence:.2f}x",
            "goal": "<= 1.3x",
            "ok": drift / confidence <= 1.3,
        },
        {
            "benchmark": f"estimate_accuracy() on {rows:,} rows in 100 chunks: Spark jobs",
            "measured": f"first call {first.count} (calibrator fitted on 20,000 rows, "
            f"{first.seconds:.0f} s), then {jobs['estimate'][0]}; {jobs['estimate'][1]} chunks",
            "goal": "1 per call once fitted",
            "ok": jobs["estimate"] == (1, 100),
        },
    ]


def run(quick: bool = False) -> list[dict]:
    """Quality on the census slices (about three minutes: training on 68,785 rows, CBPE in its
    own environment), skipped with --quick or BRENVO_BENCH_ESTIMATE_QUALITY=0; cost on 10^6 rows
    in 100 chunks (10^5 with --quick), and on 10^7 as well with BRENVO_BENCH_FULL=1."""
    logging.getLogger("brenvo_utils.drift.batch.vantel").setLevel(logging.WARNING)
    spark, created = _session()
    rows = []
    try:
        if not quick and os.environ.get("BRENVO_BENCH_ESTIMATE_QUALITY", "1") != "0":
            rows += _quality(spark)
        rows += _cost(spark, 100_000 if quick else 1_000_000, 3 if quick else 5)
        if not quick:
            full = os.environ.get("BRENVO_BENCH_FULL") == "1"
            if full:
                rows += _cost(spark, 10_000_000, 3)
            rows += _fit_cost(spark, 10_000_000 if full else 1_000_000)
    finally:
        if created:
            spark.stop()
    return rows


if __name__ == "__main__":
    for row in run("--quick" in os.sys.argv):
        print(row)
