"""estimate_accuracy() on a panel of data sets beside NannyML's CBPE: the census employment data
and four others of other sizes, binary and multiclass, each with a reference period and drifted
periods.

panel_data.py (in .venv-nannyml, as a subprocess) makes the data sets, their client models, the
shifted periods and the groups, and runs CBPE on every group; its docstring says how. Here a
Vantel is trained on each reference, and one estimate_accuracy() call takes every group of a data
set as a chunk (a row once per group that holds it). Per data set the table gives: the mean
absolute error in points of `calibrated`, `calibrated_confidence` and CBPE against the actual
accuracy, and calibrated / CBPE; the share of groups whose actual accuracy lies in the 95% band
and the band's median width, beside CBPE's sampling band (its estimate +- 1.96 sampling errors);
alerts at the default tolerance (0.01) on groups whose actual accuracy lies more than 2 points
below the reference (caught) and on groups at or above it (false), and CBPE's alerts by the same
rule (its band's upper end below the reference less the tolerance); the fit's seconds (the first
call less a second call on the same frame) beside generate_vantel()'s.

The concept period's groups are reported apart: their labels changed where neither the features
nor the client's scores show it, so every estimate read from unlabelled rows misses the drop, and
a band holds the actual accuracy only where it is wider than the drop. They show what the band
cannot see, not how good an estimator is.

The class-balance period's twin (panel_data.py) is reported apart too: a covariate shift whose
inputs are drawn like the class-balance period's, while its labels follow the inputs as in the
pool. Paired group by group with the class-balance period's, it shows what no estimate read from
the inputs can do on both: follow the change in the class shares and be right under a covariate
shift that looks the same.

A table of the mean absolute error per period (unshifted, covariate, class balance, concept, twin)
follows, and the seconds each step took. Then the inputs' drift: the shifted feature flagged on
the covariate groups, false flags on chunks drawn like a trainer's rows, and per data set one
call on the analysis rows through the estimator, without its correction (the drift
alone) and computing only calibrated_confidence. Figures per group and per data set go to
build/bench-panel.json (BRENVO_BENCH_PANEL_JSON), for a later change to compare with. About 13
minutes on two shared cores. Run it alone with `BRENVO_BENCH_ONLY=panel make bench`;
`make bench BENCH_ARGS=--quick` skips it.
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

from bench_estimate import (
    DATA_DIR,
    NANNYML_PYTHON,
    ROOT,
    _band_summary,
    _data_files,
    _errors,
    _in_turns,
    _variants,
)
from bench_vantel import _Jobs, _session
from pyspark.sql import functions as F
from tabulate import tabulate

from brenvo_utils.drift.batch import estimate
from brenvo_utils.drift.batch.vantel import Vantel

PANEL_DIR = DATA_DIR / "panel"
RESULTS = pathlib.Path(os.environ.get("BRENVO_BENCH_PANEL_JSON", ROOT / "build/bench-panel.json"))
TOLERANCE = 0.01
ESTIMATES = ["calibrated", "calibrated_confidence", "CBPE"]
# As panel_data.py names them: the first three are the groups the estimate is judged on.
SHIFTS = ["unshifted", "covariate", "class balance", "concept", "twin"]
VISIBLE = SHIFTS[:3]


def _panel():
    """Writes the panel's data under PANEL_DIR; returns panel.json and the seconds it took."""
    started = time.perf_counter()
    script = ROOT / "bench/panel_data.py"
    subprocess.run(
        [str(NANNYML_PYTHON), str(script), str(PANEL_DIR), str(_data_files())],
        check=True,
        env={**os.environ, "NML_DISABLE_USAGE_LOGGING": "1"},
    )
    with open(PANEL_DIR / "panel.json") as handle:
        return json.load(handle), time.perf_counter() - started


def _read(spark, name, part, classes):
    """A data set's rows, the class probabilities as the trainer reads them (an array)."""
    frame = spark.read.parquet(str(PANEL_DIR / f"{name}_{part}.parquet"))
    probabilities = [F.col(f"proba_{c}").cast("double") for c in range(classes)]
    return frame.withColumn("probability", F.array(*probabilities)).cache()


def _clear_drop(figures):
    """Whether a group's actual accuracy lies clearly below the reference: by more than the
    tolerance and one point."""
    return figures["actual"] < figures["reference"] - TOLERANCE - 0.01


def _summary(figures, bands):
    """The table's figures over `figures` (each with its CBPE estimate) and CBPE's bands."""
    if not figures:
        return None
    errors = {e: [abs(f[e] - f["actual"]) * 100 for f in figures] for e in ESTIMATES}
    mae = {e: statistics.mean(errors[e]) for e in ESTIMATES}
    below = [_clear_drop(f) for f in figures]
    above = [f["actual"] >= f["reference"] for f in figures]
    limits = [f["reference"] - TOLERANCE for f in figures]
    cbpe_alert = [high < limit for (_, high), limit in zip(bands, limits, strict=True)]
    alert = [f["alert"] for f in figures]
    return {
        "groups": len(figures),
        "mae": mae,
        "worst": {e: max(errors[e]) for e in ESTIMATES},
        "ratio": mae["calibrated"] / mae["CBPE"] if mae["CBPE"] else None,
        **_band_summary(figures, bands),
        "below": sum(below),
        "above": sum(above),
        "caught": sum(a and b for a, b in zip(alert, below, strict=True)),
        "false": sum(a and b for a, b in zip(alert, above, strict=True)),
        "cbpe_caught": sum(a and b for a, b in zip(cbpe_alert, below, strict=True)),
        "cbpe_false": sum(a and b for a, b in zip(cbpe_alert, above, strict=True)),
        "drop": statistics.mean((f["reference"] - f["actual"]) * 100 for f in figures),
    }


def _parts(figures, bands, shifts):
    """The summaries of the groups the estimate is judged on ("visible": the unshifted,
    covariate and class-balance periods'), of the concept period's, of the class-balance
    period's twin's, and of each period's ("by_shift")."""

    def of(chosen):
        picked = [i for i, shift in enumerate(shifts) if shift in chosen]
        return _summary([figures[i] for i in picked], [bands[i] for i in picked])

    return {
        "visible": of(VISIBLE),
        "concept": of(["concept"]),
        "twin": of(["twin"]),
        "by_shift": {shift: of([shift]) for shift in SHIFTS},
    }


def _measure(spark, name, meta):
    classes = meta["classes"]
    reference = _read(spark, name, "reference", classes)
    reference.count()
    inputs = {
        "model_type": "binary" if classes == 2 else "multiclass",
        "feature_columns": meta["features"],
        "categorical_columns": meta["categorical"],
        "label_column": "label",
        "prediction": "prediction",
        "probability": "probability",
    }
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(reference, inputs)
        started = time.perf_counter()
        trainer.generate_vantel()
    training = time.perf_counter() - started
    analysis = _read(spark, name, "analysis", classes)
    analysis.count()
    groups = [(group, conditions) for group, conditions, _ in meta["groups"]]
    # A row once per group that holds it, the group's index as `cell`: one call for them all.
    membership = spark.read.parquet(str(PANEL_DIR / f"{name}_groups.parquet"))
    framed = analysis.join(membership, "row")
    with _Jobs(spark) as first:
        figures = estimate.estimate_accuracy(trainer, framed, chunk_column="cell")
    assert [f["chunk"] for f in figures] == list(range(len(groups))), "a group came back empty"
    with _Jobs(spark) as again:
        estimate.estimate_accuracy(trainer, framed, chunk_column="cell")
    # The narrower band of the inputs' reading alone: the same estimates, without the band's
    # reading of a change in the class shares.
    narrower = estimate.estimate_accuracy(trainer, framed, chunk_column="cell", class_shift=False)
    detection = _detection(name, analysis, reference, meta, figures)
    call_cost = _call_cost(spark, trainer, analysis)
    false_flags = _false_flags(spark, reference, inputs)
    analysis.unpersist()
    reference.unpersist()
    _, bands = _errors(groups, figures, meta["cbpe"])
    shifts = [shift for _, _, shift in meta["groups"]]
    per_group = [
        {
            "name": group,
            "shift": shift,
            **{k: f[k] for k in ("rows", "actual", "reference", "alert", "lower", "upper")},
            **{k: f[k] for k in ("calibrated", "calibrated_confidence", "confidence", "CBPE")},
            "CBPE_band": list(band),
            "inputs_band": [e["lower"], e["upper"]],
        }
        for (group, _), shift, f, band, e in zip(
            groups, shifts, figures, bands, narrower, strict=True
        )
    ]
    return {
        **_parts(figures, bands, shifts),
        "twins": _twins(per_group, meta["twin_auc"]),
        "seconds": {
            **meta["seconds"],
            "generate_vantel": training,
            "first_call": first.seconds,
            "second_call": again.seconds,
            "fit": first.seconds - again.seconds,
        },
        "jobs": {"first_call": first.count, "second_call": again.count},
        "drift": {"detection": detection, "false_flags": false_flags, "cost": call_cost},
        "reference_accuracy": figures[0]["reference"],
        "groups": per_group,
    }, (figures, bands, shifts)


def _twins(per_group, auc):
    """The class-balance period's groups beside their twins' (the same cell of the twin period,
    or the chunk in the same place): the periods' accuracies, and what no estimate that reads the
    inputs can do on both. Such an estimate gives two groups whose inputs are drawn alike about
    the same figure, so over a pair it errs by at least their gap in actual accuracy (half of it
    on each, at best); where one is a clear drop and the other lies at or above the reference,
    any alert rule on it misses the drop or fires on the twin."""
    shifted = {"class balance": [], "twin": []}
    for g in per_group:
        if g["shift"] in shifted:
            shifted[g["shift"]].append(g)

    def accuracy(groups):
        chunks = [g for g in groups if g["name"].startswith("rows ")]
        return sum(g["actual"] * g["rows"] for g in chunks) / sum(g["rows"] for g in chunks)

    def keyed(groups):
        """A chunk by its place in the period, a cell by its half and band."""
        chunks = [g for g in groups if g["name"].startswith("rows ")]
        cells = {g["name"].split(", ", 1)[1]: g for g in groups if g not in chunks}
        return {**dict(enumerate(chunks)), **cells}

    balance, twin = keyed(shifted["class balance"]), keyed(shifted["twin"])
    pairs = [(balance[k], twin[k]) for k in balance if k in twin]
    gaps = [abs(a["actual"] - b["actual"]) * 100 for a, b in pairs]
    forced = sum(_clear_drop(a) and b["actual"] >= b["reference"] for a, b in pairs)
    drops = sum(_clear_drop(a) for a, _ in pairs)
    return {
        "auc": auc,
        "accuracy": {
            "class balance": accuracy(shifted["class balance"]),
            "twin": accuracy(shifted["twin"]),
        },
        "pairs": len(pairs),
        "gap": statistics.mean(gaps) if gaps else None,
        "drops": drops,
        "forced": forced,
        "mae": {
            shift: statistics.mean(abs(g["calibrated"] - g["actual"]) * 100 for g in side)
            for shift, side in zip(("class balance", "twin"), zip(*pairs, strict=True), strict=True)
        }
        if pairs
        else None,
    }


# Reference-like chunks: the reference dealt at random into a trainer's 70% and a pool of 30%, the
# pool cut into chunks of these sizes (at most DRIFT_CHUNKS of each).
DRIFT_SIZES = (100, 1000)
DRIFT_CHUNKS = 100


def _false_flags(spark, reference, inputs):
    """Per chunk size, the chunks drawn like a trainer's rows (from rows it was not trained on)
    that flag any input, those whose estimate is unreliable, and those that alert."""
    # At random, not by a hash of the row: rows that repeat one another (census holds many) would
    # each land whole on one side, and the pool would not be drawn like the trainer's rows.
    split = reference.withColumn("part", F.rand(70)).cache()
    kept = split.filter(F.col("part") < 0.7).drop("part").cache()
    pool = split.filter(F.col("part") >= 0.7).drop("part").cache()
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = Vantel(kept, dict(inputs))
        trainer.generate_vantel()
    rows = pool.count()
    frames = []
    for size in DRIFT_SIZES:
        count = min(DRIFT_CHUNKS, rows // size)
        if count == 0:
            continue
        # Dealt at random, not by a hash of the row: rows that repeat one another (census holds
        # many) would all land in one chunk, and no chunk would be drawn like the trainer's rows.
        dealt = (F.rand(size) * (rows // size)).cast("int")
        frames.append(
            pool.withColumn("dealt", dealt)
            .filter(F.col("dealt") < count)
            .withColumn("chunk", F.concat_ws("-", F.lit(size), F.col("dealt")))
            .drop("dealt")
        )
    found = {}
    if frames:
        every = frames[0]
        for frame in frames[1:]:
            every = every.unionByName(frame)
        for f in estimate.estimate_accuracy(trainer, every, chunk_column="chunk"):
            size = int(f["chunk"].split("-")[0])
            flagged, unreliable, chunks, alerts = found.get(size, (0, 0, 0, 0))
            found[size] = (
                flagged + bool(f["drifted_features"]),
                unreliable + f["unreliable"],
                chunks + 1,
                alerts + f["alert"],
            )
    kept.unpersist()
    pool.unpersist()
    split.unpersist()
    return {str(size): list(counts) for size, counts in sorted(found.items())}


# Per-call cost: the analysis rows in this many chunks, each way this often.
COST_CHUNKS = 24
COST_REPEAT = 3


def _call_cost(spark, trainer, analysis):
    """One call on the analysis rows in COST_CHUNKS chunks through the estimator and through
    copies that compute less (_variants()): the median seconds of each, taken in turns."""
    judged = analysis.filter(F.col("period") != SHIFTS.index("twin"))
    chunked = judged.withColumn("chunk", F.col("row") % COST_CHUNKS)
    variants = _variants(trainer)
    variants["estimate"].estimate(chunked, "chunk")  # the first call's own costs kept out
    median, _ = _in_turns(spark, variants, chunked, COST_REPEAT)
    return median


def _detection(name, analysis, reference, meta, figures):
    """The covariate period's groups where the shifted feature's mean moved by half the
    reference's standard deviation or more: those whose drifted_features name it."""
    column, _ = meta["covariate"]
    stats = reference.agg(F.avg(column), F.stddev(column)).first()
    membership = analysis.sparkSession.read.parquet(str(PANEL_DIR / f"{name}_groups.parquet"))
    means = {
        row["cell"]: row["mean"]
        for row in analysis.join(membership, "row")
        .groupBy("cell")
        .agg(F.avg(column).alias("mean"))
        .collect()
    }
    moved, found = 0, 0
    for cell, (group, f) in enumerate(zip(meta["groups"], figures, strict=True)):
        if group[2] != "covariate" or means.get(cell) is None:
            continue
        if abs(means[cell] - stats[0]) >= 0.5 * stats[1]:
            moved += 1
            found += column in f["drifted_features"]
    return [found, moved]


def _points(value):
    return f"{value:.2f}"


def _quality_line(name, s, seconds=None):
    line = [name, s["groups"], *[_points(s["mae"][e]) for e in ESTIMATES], f"{s['ratio']:.2f}x"]
    line += [
        f"{s['coverage']:.0%}, {s['width']:.2f}",
        f"{s['cbpe_coverage']:.0%}, {s['cbpe_width']:.2f}",
        f"{s['caught']}/{s['below']}, {s['false']}/{s['above']}",
        f"{s['cbpe_caught']}/{s['below']}, {s['cbpe_false']}/{s['above']}",
    ]
    if seconds is not None:
        line.append(
            f"{seconds['fit']:.0f} / {seconds['generate_vantel']:.0f} = "
            f"{seconds['fit'] / seconds['generate_vantel']:.1f}x"
        )
    return line


def _print(panel, results, pooled, prepared):
    print()
    print("Estimation panel: the data sets (client trained on its own rows; periods of the same")
    print("size drawn from the pool: unshifted, covariate, class balance, concept, twin)")
    rows = []
    for name, meta in panel.items():
        column, strength = meta["covariate"]
        weights = ", ".join(f"{k}: {v:g}" for k, v in meta["class_weights"].items())
        rows.append(
            [
                name,
                meta["classes"],
                f"{meta['train_rows']:,} / {meta['reference_rows']:,} / {meta['analysis_rows']:,}",
                f"{meta['client_accuracy']:.1%}",
                f"exp({strength:g} z({column}))",
                weights,
                " ".join(str(c) for c in meta["concept"]),
                f"{meta['chunk_rows']:,} / {meta['cell_rows']:,}",
            ]
        )
    print(
        tabulate(
            rows,
            headers=[
                "data set",
                "classes",
                "rows: client / reference / analysis",
                "client accuracy",
                "covariate weight",
                "class weights",
                "concept region (30% moved)",
                "chunk / cell rows",
            ],
        )
    )
    headers = ["data set", "groups", "MAE calibrated", "cal. confidence", "CBPE", "calib/CBPE"]
    headers += ["band: coverage, width", "CBPE band", "alerts: caught, false", "CBPE alerts"]
    print()
    print(
        "Groups of the unshifted, covariate and class-balance periods (chunks and half-period "
        "cells): mean absolute error in points; 95% band coverage and median width in points; "
        f"alerts at tolerance {TOLERANCE} on groups more than {TOLERANCE + 0.01:.2f} below the "
        "reference (caught/those) and on groups at or above it (false/those); fit / training s. "
        "The whole panel: every data set's groups pooled"
    )
    table = [_quality_line(n, r["visible"], r["seconds"]) for n, r in results.items()]
    table.append(_quality_line("whole panel", pooled["visible"]))
    print(tabulate(table, headers=[*headers, "fit / generate_vantel() s"], disable_numparse=True))
    print()
    print(
        "The band (over both readings of a change: the inputs' and the class shares') beside the "
        "narrower one of class_shift=False (the inputs' reading alone): coverage and median "
        "width in points, and the band's coverage per shift"
    )

    def band_of(g, key):
        return (g["lower"], g["upper"]) if key == "default" else g[key]

    def covered(picked, key):
        return statistics.mean(
            band_of(g, key)[0] <= g["actual"] <= band_of(g, key)[1] for g in picked
        )

    def band_line(name, picked):
        def cover(key):
            width = statistics.median(
                (band_of(g, key)[1] - band_of(g, key)[0]) * 100 for g in picked
            )
            return f"{covered(picked, key):.0%}, {width:.2f}"

        by_shift = [[g for g in picked if g["shift"] == shift] for shift in VISIBLE]
        return [
            name,
            len(picked),
            cover("default"),
            cover("inputs_band"),
            *(f"{covered(part, 'default'):.0%}" if part else "-" for part in by_shift),
        ]

    table = []
    every = []
    for name, r in results.items():
        picked = [g for g in r["groups"] if g["shift"] in VISIBLE]
        every.extend(picked)
        table.append(band_line(name, picked))
    table.append(band_line("whole panel", every))
    print(
        tabulate(
            table,
            headers=[
                "data set",
                "groups",
                "band: coverage, width",
                "class_shift=False band",
                *(f"band covers: {shift}" for shift in VISIBLE),
            ],
            disable_numparse=True,
        )
    )
    print()
    print(
        "Groups of the concept period (labels changed where the features cannot show it: no "
        "estimator from unlabelled rows sees it, and a band holds the actual accuracy only where "
        "it is wider than the drop); 'drop' is the mean of reference - actual in points"
    )
    table = []
    for name, r in [*results.items(), ("whole panel", pooled)]:
        s = r["concept"]
        table.append([*_quality_line(name, s), _points(s["drop"])])
    print(tabulate(table, headers=[*headers, "drop"], disable_numparse=True))
    print()
    print(
        "The class-balance period beside its twin (a covariate shift whose inputs are drawn like "
        "the class-balance period's: weighted by r(x) = sum_y q(y|x) w_y): how well a boosted "
        "model tells their rows apart (AUC, 0.5: not at all); the periods' accuracies; pairs of "
        "groups (the same cell, or the chunk in the same place) and their mean gap in actual "
        "accuracy, of which an estimate reading the inputs errs by at least half on each side; "
        "calibrated's MAE on the pairs' class-balance and twin sides; the class-balance side's "
        "clear drops, and those whose twin lies at or above the reference (any alert rule on the "
        "inputs misses the drop or fires on the twin); calibrated's alerts on every twin group"
    )
    table = []
    for name, r in results.items():
        t, s = r["twins"], r["twin"]
        accuracy = t["accuracy"]
        table.append(
            [
                name,
                f"{t['auc']:.3f}",
                f"{r['reference_accuracy']:.1%} / {accuracy['class balance']:.1%} / "
                f"{accuracy['twin']:.1%}",
                t["pairs"],
                _points(t["gap"]) if t["gap"] is not None else "-",
                " / ".join(_points(t["mae"][k]) for k in ("class balance", "twin"))
                if t["mae"]
                else "-",
                f"{t['drops']}, {t['forced']}",
                f"{s['caught']}/{s['below']}, {s['false']}/{s['above']}",
            ]
        )
    twins = [r["twins"] for r in results.values() if r["twins"]["pairs"]]
    pairs = sum(t["pairs"] for t in twins)
    if pairs:

        def weighed(of):
            return _points(sum(of(t) * t["pairs"] for t in twins) / pairs)

        s = pooled["twin"]
        table.append(
            [
                "whole panel",
                "-",
                "-",
                pairs,
                weighed(lambda t: t["gap"]),
                f"{weighed(lambda t: t['mae']['class balance'])} / "
                f"{weighed(lambda t: t['mae']['twin'])}",
                f"{sum(t['drops'] for t in twins)}, {sum(t['forced'] for t in twins)}",
                f"{s['caught']}/{s['below']}, {s['false']}/{s['above']}",
            ]
        )
    print(
        tabulate(
            table,
            headers=[
                "data set",
                "AUC",
                "accuracy: reference / class balance / twin",
                "pairs",
                "mean gap",
                "MAE class balance / twin",
                "drops, forced",
                "twin alerts: caught, false",
            ],
            disable_numparse=True,
        )
    )
    print()
    print("Mean absolute error in points by period, calibrated / CBPE (groups)")
    table = [
        [name]
        + [
            f"{s['mae']['calibrated']:.2f} / {s['mae']['CBPE']:.2f} ({s['groups']})"
            for s in (r["by_shift"][shift] for shift in SHIFTS)
        ]
        for name, r in [*results.items(), ("whole panel", pooled)]
    ]
    print(tabulate(table, headers=["data set", *SHIFTS], disable_numparse=True))
    print()
    print(
        "Inputs' drift: the covariate period's groups whose shifted feature's mean moved by half "
        "a reference standard deviation or more, and those that flag it (found/moved); chunks "
        "drawn like the trainer's rows (a trainer on 70% of the reference, chunks from the other "
        "30%) that flag any input, that are unreliable, and that alert (at the default "
        "tolerance), per chunk size"
    )
    table = []
    for name, r in results.items():
        found, moved = r["drift"]["detection"]
        flags = r["drift"]["false_flags"]
        table.append(
            [
                name,
                f"{found}/{moved}",
                *[
                    "-"
                    if str(size) not in flags
                    else f"{flags[str(size)][0]}/{flags[str(size)][2]}"
                    for size in DRIFT_SIZES
                ],
                ", ".join(f"{flags[k][1]}/{flags[k][2]}" for k in flags) or "-",
                ", ".join(f"{flags[k][3]}/{flags[k][2]}" for k in flags) or "-",
            ]
        )
    sizes = [f"flag any input, {size} rows" for size in DRIFT_SIZES]
    print(
        tabulate(
            table,
            headers=["data set", "shift found", *sizes, "unreliable", "alert"],
            disable_numparse=True,
        )
    )
    print()
    timing = []
    for name, r in results.items():
        s = r["seconds"]
        timing.append(
            [
                name,
                f"{s['data']:.0f}",
                f"{s['cbpe']:.0f}",
                f"{s['generate_vantel']:.0f}",
                f"{s['first_call']:.0f} ({r['jobs']['first_call']} jobs)",
                f"{s['second_call']:.1f} ({r['jobs']['second_call']} jobs)",
                f"{s['fit']:.0f}",
            ]
        )
    print(f"Seconds per data set (making the whole panel, CBPE included, took {prepared:.0f} s)")
    print(
        tabulate(
            timing,
            headers=[
                "data set",
                "data",
                "CBPE",
                "generate_vantel()",
                "first call",
                "second",
                "fit",
            ],
            disable_numparse=True,
        )
    )


def run(quick: bool = False) -> list[dict]:
    """The panel (about 13 minutes), skipped with --quick."""
    if quick:
        return []
    logging.getLogger("brenvo_utils.drift.batch.vantel").setLevel(logging.WARNING)
    panel, prepared = _panel()
    spark, created = _session()
    results, everything = {}, ([], [], [])
    try:
        for name, meta in panel.items():
            started = time.perf_counter()
            print(f"  panel: {name} ...", flush=True)
            results[name], (figures, bands, shifts) = _measure(spark, name, meta)
            for kept, measured in zip(everything, (figures, bands, shifts), strict=True):
                kept.extend(measured)
            print(f"  panel: {name} took {time.perf_counter() - started:.0f} s", flush=True)
    finally:
        if created:
            spark.stop()
    pooled = _parts(*everything)
    _print(panel, results, pooled, prepared)
    for name, meta in panel.items():
        results[name]["data"] = {k: v for k, v in meta.items() if k not in ("groups", "cbpe")}
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps({"datasets": results, "panel": pooled}, indent=1))
    rows = []
    for name, r in [*results.items(), ("whole panel", pooled)]:
        s = r["visible"]
        rows.append(
            {
                "benchmark": f"panel, {name} ({s['groups']} groups): MAE calibrated / CBPE, "
                "band coverage",
                "measured": f"{s['mae']['calibrated']:.2f} / {s['mae']['CBPE']:.2f} pt = "
                f"{s['ratio']:.2f}x, {s['coverage']:.0%} (CBPE's {s['cbpe_coverage']:.0%})",
                "goal": "-",
                "ok": None,
            }
        )
    found = sum(r["drift"]["detection"][0] for r in results.values())
    moved = sum(r["drift"]["detection"][1] for r in results.values())
    flagged = sum(c[0] for r in results.values() for c in r["drift"]["false_flags"].values())
    alerted = sum(c[3] for r in results.values() for c in r["drift"]["false_flags"].values())
    chunks = sum(c[2] for r in results.values() for c in r["drift"]["false_flags"].values())
    costs = {name: r["drift"]["cost"] for name, r in results.items()}
    confidence = "calibrated_confidence only"

    def cost_row(part, label, goal):
        ratios = {name: c[part] / c[confidence] for name, c in costs.items()}
        return {
            "benchmark": f"panel: one call on the analysis rows in {COST_CHUNKS} chunks, {label} / "
            "calibrated_confidence only, per data set",
            "measured": ", ".join(
                f"{name} {c[part]:.2f} / {c[confidence]:.2f} s = {ratios[name]:.2f}x"
                for name, c in costs.items()
            ),
            "goal": f"<= {goal}x",
            "ok": max(ratios.values()) <= goal,
        }

    rows += [
        cost_row("estimate", "the call", 1.5),
        cost_row("without the correction", "the inputs' drift alone", 1.3),
        {
            "benchmark": "panel: covariate groups whose shifted feature moved >= 0.5 sd, flagged",
            "measured": f"{found}/{moved}",
            "goal": ">= 90%",
            "ok": moved > 0 and found >= 0.9 * moved,
        },
        {
            "benchmark": "panel: chunks drawn like the trainer's rows that flag any input",
            "measured": f"{flagged}/{chunks}",
            "goal": "<= 5%",
            "ok": chunks > 0 and flagged <= 0.05 * chunks,
        },
        {
            "benchmark": "panel: chunks drawn like the trainer's rows that alert",
            "measured": f"{alerted}/{chunks}",
            "goal": "<= 5%",
            "ok": chunks > 0 and alerted <= 0.05 * chunks,
        },
    ]
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
