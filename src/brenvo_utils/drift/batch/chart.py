"""Charts of the client model's estimated accuracy, chunk by chunk.

``plot_accuracy(results, path)`` draws a list of ``estimate_accuracy()`` results, in the order
given, as a PNG: the estimate (``calibrated``) as a line with its 95% band (``lower`` to
``upper``) shaded, the actual accuracy where a result carries one, the accuracy on the
trainer's labelled rows (``reference``) as a horizontal line, and the chunks whose ``alert`` is
set marked in red. A chunk without an estimate is a gap. Each chunk is labelled by its value:
"all rows" for the whole frame, "(null)" for the rows whose chunk value is null (a result whose
``chunk_column`` names a column). Where the results carry the inputs' drift
(``feature_drift``), a heat map under the accuracy shows each feature's distance from the
trainer's rows per chunk, a dot on the features flagged as moved beyond chance
(``drifted_features``), and the chunks whose estimate is ``unreliable`` are hatched.
``accuracy_figure(results)`` builds the same chart as a matplotlib ``Figure`` without writing
it.

matplotlib is an optional dependency (``pip install 'brenvo-utils[chart]'``), imported at the
first chart. The figure is drawn by the Agg canvas directly, so the caller's pyplot state and
backend stay as they were.

The results are checked before anything is drawn, and refused with a ``ValueError`` (a
``TypeError`` for an item that is not a mapping) that names the key and the result's index:
a missing key, a figure that is not a fraction in [0, 1] (a percentage, NaN), a band that does
not hold its estimate, a band or an alert without an estimate, an ``alert`` that is not a bool,
and a ``reference`` that differs between results.
"""

from __future__ import annotations

import io
import math
import numbers
import os
import pathlib
import sys
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

if TYPE_CHECKING:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import PercentFormatter

INSTALL_HINT = "pip install 'brenvo-utils[chart]'"
DEFAULT_TITLE = "Client model accuracy per chunk"
# Colours of the chart's elements (matplotlib's default cycle, and red for the alerts).
ESTIMATE_COLOR = "tab:blue"
ACTUAL_COLOR = "black"
REFERENCE_COLOR = "tab:gray"
ALERT_COLOR = "tab:red"
UNRELIABLE_COLOR = "tab:purple"
# The labels of a result without a chunk value: the whole frame's (a call without a chunk
# column), and the rows whose chunk value is null (a call with one).
WHOLE_FRAME_LABEL = "all rows"
NULL_CHUNK_LABEL = "(null)"
# At most this many chunk labels are written under the axis; a longer label loses its middle.
MAX_LABELS = 24
MAX_LABEL_LENGTH = 28
# Half the width, in chunks, of the band drawn around a chunk at either end of a run.
BAND_OVERHANG = 0.3

REQUIRED_KEYS = ("chunk", "calibrated", "lower", "upper", "actual", "reference", "alert")


class _Point(NamedTuple):
    """One result's figures, checked."""

    label: str
    calibrated: float | None
    lower: float | None
    upper: float | None
    actual: float | None
    alert: bool
    # The inputs' drift, where the result carries it: each feature's distance (None where the
    # chunk has no row), the features flagged, and whether the estimate cannot be trusted.
    drift: Mapping[str, float | None] | None = None
    drifted: tuple[str, ...] = ()
    unreliable: bool = False


def _fraction(result: Mapping[str, Any], key: str, index: int, *, optional: bool) -> float | None:
    value = result[key]
    if value is None:
        if optional:
            return None
        raise ValueError(f"result {index}: {key!r} is None; it must be a fraction in [0, 1]")
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(
            f"result {index}: {key!r} is {value!r}, not a number; it must be a fraction in [0, 1]"
        )
    number = float(value)
    if not 0.0 <= number <= 1.0:  # also refuses NaN
        raise ValueError(
            f"result {index}: {key!r} is {value!r}, outside [0, 1]; figures are fractions, "
            "not percentages"
        )
    return number


def _is_bool(value: Any) -> bool:
    """A Python bool, or numpy's (a value can only be numpy's once numpy is imported)."""
    numpy = sys.modules.get("numpy")
    return isinstance(value, bool) or (numpy is not None and isinstance(value, numpy.bool_))


def _chunk_label(result: Mapping[str, Any]) -> str:
    """The label of a result's chunk. A null chunk value (a result of a call by a chunk column,
    which names it in ``chunk_column``) is one chunk among the others, not the whole frame."""
    chunk = result["chunk"]
    if chunk is None:
        label = NULL_CHUNK_LABEL if result.get("chunk_column") is not None else WHOLE_FRAME_LABEL
    else:
        label = str(chunk)
    if len(label) > MAX_LABEL_LENGTH:
        # Both ends kept: chunk names often differ at the end only (a year, then a category).
        head = (MAX_LABEL_LENGTH - 1) // 2
        label = label[:head] + "\u2026" + label[len(label) - (MAX_LABEL_LENGTH - 1 - head) :]
    return label


def _checked(results: Sequence[Mapping[str, Any]]) -> tuple[list[_Point], float]:
    """The results' figures and their common reference accuracy, or a clear error."""
    if isinstance(results, (str, bytes, Mapping)) or not isinstance(results, Sequence):
        raise TypeError(
            f"results must be a list of estimate_accuracy() results, not {type(results).__name__}"
        )
    if not results:
        raise ValueError("results is empty: there is nothing to draw")
    points = []
    reference = None
    for index, result in enumerate(results):
        if not isinstance(result, Mapping):
            raise TypeError(
                f"result {index} is a {type(result).__name__}, not a mapping of "
                "estimate_accuracy() figures"
            )
        for key in REQUIRED_KEYS:
            if key not in result:
                raise ValueError(f"result {index} has no {key!r} key")
        calibrated = _fraction(result, "calibrated", index, optional=True)
        lower = _fraction(result, "lower", index, optional=calibrated is None)
        upper = _fraction(result, "upper", index, optional=calibrated is None)
        actual = _fraction(result, "actual", index, optional=True)
        this_reference = _fraction(result, "reference", index, optional=False)
        alert = result["alert"]
        if not _is_bool(alert):
            raise ValueError(f"result {index}: 'alert' is {alert!r}, not a bool")
        if calibrated is None:
            for key in ("lower", "upper"):
                if result[key] is not None:
                    raise ValueError(
                        f"result {index}: {key!r} is {result[key]!r} but 'calibrated' is None"
                    )
            if alert:
                raise ValueError(f"result {index}: 'alert' is set but 'calibrated' is None")
        elif not lower <= calibrated <= upper:  # type: ignore[operator]
            raise ValueError(
                f"result {index}: the band 'lower'..'upper' ({lower!r}..{upper!r}) does not "
                f"hold 'calibrated' ({calibrated!r})"
            )
        if reference is None:
            reference = this_reference
        elif this_reference != reference:
            raise ValueError(
                f"result {index}: 'reference' is {this_reference!r}, but result 0 has "
                f"{reference!r}; the results of one trainer share their reference"
            )
        drift, drifted, unreliable = _checked_drift(result, index)
        points.append(
            _Point(
                _chunk_label(result),
                calibrated,
                lower,
                upper,
                actual,
                bool(alert),
                drift,
                drifted,
                unreliable,
            )
        )
    if len({point.drift is None for point in points}) > 1:
        raise ValueError(
            "some results carry 'feature_drift' and others do not: draw the results of one call"
        )
    assert reference is not None
    return points, reference


def _checked_drift(
    result: Mapping[str, Any], index: int
) -> tuple[Mapping[str, float | None] | None, tuple[str, ...], bool]:
    """A result's inputs' drift (``feature_drift``, ``drifted_features``, ``unreliable``), checked;
    (None, (), False) for a result that carries none."""
    if "feature_drift" not in result:
        return None, (), False
    drift = result["feature_drift"]
    if not isinstance(drift, Mapping):
        raise ValueError(f"result {index}: 'feature_drift' is {drift!r}, not a mapping")
    for feature in drift:
        distance = drift[feature]
        if distance is not None:
            _fraction(drift, feature, index, optional=True)
    drifted = tuple(result.get("drifted_features") or ())
    for feature in drifted:
        if feature not in drift:
            raise ValueError(
                f"result {index}: 'drifted_features' names {feature!r}, which 'feature_drift' "
                "does not hold"
            )
    unreliable = result.get("unreliable", False)
    if not _is_bool(unreliable):
        raise ValueError(f"result {index}: 'unreliable' is {unreliable!r}, not a bool")
    return drift, drifted, bool(unreliable)


def _matplotlib() -> tuple[type[Figure], type[FigureCanvasAgg], type[PercentFormatter]]:
    """matplotlib's Figure, Agg canvas and percent formatter, or an ImportError that says how to
    install it."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.ticker import PercentFormatter
    except ImportError as error:
        raise ImportError(
            f"charts need matplotlib, which is not installed: {INSTALL_HINT}"
        ) from error
    return Figure, FigureCanvasAgg, PercentFormatter


def _runs(points: list[_Point]) -> list[list[int]]:
    """The positions of the chunks with an estimate, in runs of neighbours."""
    runs: list[list[int]] = []
    for position, point in enumerate(points):
        if point.calibrated is None:
            continue
        if runs and runs[-1][-1] == position - 1:
            runs[-1].append(position)
        else:
            runs.append([position])
    return runs


def _draw_band(axes: Any, points: list[_Point]) -> None:
    """The band, one shaded ribbon per run of estimated chunks, held flat a little beyond the
    run's ends so that a lone chunk's band shows too."""
    label = "95% band of the estimate"
    for run in _runs(points):
        xs = [run[0] - BAND_OVERHANG, *run, run[-1] + BAND_OVERHANG]
        ends = [run[0], *run, run[-1]]
        axes.fill_between(
            xs,
            [points[i].lower for i in ends],
            [points[i].upper for i in ends],
            color=ESTIMATE_COLOR,
            alpha=0.2,
            linewidth=0,
            label=label,
            gid="band",
        )
        label = "_band"


def _y_limits(points: list[_Point], reference: float) -> tuple[float, float]:
    figures = [reference]
    for point in points:
        figures += [f for f in (point.lower, point.upper, point.actual) if f is not None]
    low, high = min(figures), max(figures)
    pad = max(0.01, 0.08 * (high - low))
    return max(0.0, low - pad), min(1.0, high + pad) + 0.005


def accuracy_figure(results: Sequence[Mapping[str, Any]], *, title: str | None = None) -> Figure:
    """The chart of ``results`` (``estimate_accuracy()`` dicts, in chunk order) as a matplotlib
    Figure on an Agg canvas; ``title`` replaces the default title."""
    points, reference = _checked(results)
    figure_class, canvas_class, percent_formatter = _matplotlib()
    count = len(points)
    width = min(14.0, max(7.0, 0.45 * count + 3.0))
    features = _drift_features(points)
    heat_height = 0.0 if not features else min(4.0, 0.8 + 0.22 * len(features))
    figure = figure_class(figsize=(width, 5.0 + heat_height), dpi=110)
    canvas_class(figure)
    figure.set_layout_engine("constrained")
    if features:
        axes, heat_axes = figure.subplots(
            2, 1, sharex=True, height_ratios=[5.0, heat_height], squeeze=True
        )
    else:
        axes, heat_axes = figure.add_subplot(), None
    positions = list(range(count))

    _draw_band(axes, points)
    nan = math.nan
    axes.plot(
        positions,
        [nan if p.calibrated is None else p.calibrated for p in points],
        color=ESTIMATE_COLOR,
        marker="o",
        markersize=5,
        label="estimated accuracy",
        gid="estimate",
    )
    measured = [
        (x, p.actual) for x, p in zip(positions, points, strict=True) if p.actual is not None
    ]
    if measured:
        axes.plot(
            [x for x, _ in measured],
            [a for _, a in measured],
            linestyle="none",
            color=ACTUAL_COLOR,
            marker="x",
            markersize=7,
            markeredgewidth=1.6,
            label="actual accuracy (labelled rows)",
            gid="actual",
            zorder=4,
        )
    axes.axhline(
        reference,
        color=REFERENCE_COLOR,
        linestyle="--",
        linewidth=1.2,
        label=f"reference: accuracy on the trainer's labelled rows ({reference:.1%})",
        gid="reference",
    )
    alerts = [
        (x, p.calibrated)
        for x, p in zip(positions, points, strict=True)
        if p.alert and p.calibrated is not None  # an alert always has its estimate (checked)
    ]
    if alerts:
        axes.plot(
            [x for x, _ in alerts],
            [c for _, c in alerts],
            linestyle="none",
            marker="o",
            markersize=11,
            markerfacecolor="none",
            markeredgecolor=ALERT_COLOR,
            markeredgewidth=2.0,
            label="accuracy dropped (alert)",
            gid="alert",
            zorder=5,
        )
        for x, _ in alerts:
            axes.axvspan(x - 0.5, x + 0.5, color=ALERT_COLOR, alpha=0.07, linewidth=0)

    # A chunk without an estimate (no complete row) is a gap, said so at the foot of the axes.
    for x, point in enumerate(points):
        if point.calibrated is None:
            axes.text(
                x,
                0.02,
                "no estimate",
                transform=axes.get_xaxis_transform(),
                rotation=90,
                ha="center",
                va="bottom",
                fontsize=7,
                color=REFERENCE_COLOR,
                gid="gap",
            )

    unreliable = [x for x, p in zip(positions, points, strict=True) if p.unreliable]
    for number, x in enumerate(unreliable):
        axes.axvspan(
            x - 0.5,
            x + 0.5,
            facecolor="none",
            edgecolor=UNRELIABLE_COLOR,
            hatch="//",
            linewidth=0,
            label="estimate unreliable: rows outside the reference" if number == 0 else "_",
            gid="unreliable",
        )

    step = max(1, math.ceil(count / MAX_LABELS))
    shown = positions[::step]
    labels = [points[x].label for x in shown]
    rotate = count > 8 or max(len(label) for label in labels) > 8
    bottom = axes if heat_axes is None else heat_axes
    if heat_axes is not None:
        _draw_drift(figure, heat_axes, points, features)
        axes.tick_params(labelbottom=False)
    bottom.set_xticks(
        shown, labels, rotation=30 if rotate else 0, ha="right" if rotate else "center"
    )
    axes.set_xlim(-0.6, count - 0.4)
    bottom.set_xlabel("chunk")
    axes.set_ylim(*_y_limits(points, reference))
    axes.yaxis.set_major_formatter(percent_formatter(xmax=1.0))
    axes.set_ylabel("accuracy")
    axes.grid(axis="y", alpha=0.3)
    axes.set_title(DEFAULT_TITLE if title is None else title)
    # Below the axes, where it covers no data; in two columns where three would not fit.
    figure.legend(
        loc="outside lower center", ncols=3 if width >= 9.0 else 2, fontsize=8, frameon=False
    )
    return figure


def _drift_features(points: list[_Point]) -> list[str]:
    """The features of the results' drift, in the order the first result that has them names
    them; none where the results carry no drift."""
    features: list[str] = []
    for point in points:
        for feature in point.drift or ():
            if feature not in features:
                features.append(feature)
    return features


def _draw_drift(figure: Any, axes: Any, points: list[_Point], features: list[str]) -> None:
    """The inputs' drift under the accuracy: a heat map of each feature's distance from the
    trainer's rows per chunk, the features flagged as beyond chance marked with a dot."""

    def distance(point: _Point, feature: str) -> float:
        value = (point.drift or {}).get(feature)
        return math.nan if value is None else float(value)

    grid = [[distance(p, f) for p in points] for f in features]
    image = axes.imshow(
        grid,
        aspect="auto",
        cmap="Oranges",
        vmin=0.0,
        vmax=max(0.25, max((v for row in grid for v in row if v == v), default=0.0)),
        interpolation="nearest",
        extent=(-0.5, len(points) - 0.5, len(features) - 0.5, -0.5),
        gid="drift",
    )
    flagged = [
        (x, features.index(f)) for x, p in enumerate(points) for f in p.drifted if f in features
    ]
    if flagged:
        axes.plot(
            [x for x, _ in flagged],
            [y for _, y in flagged],
            linestyle="none",
            marker="o",
            markersize=4,
            color="black",
            label="input drifted beyond chance",
            gid="drifted",
        )
    axes.set_yticks(range(len(features)), features, fontsize=8)
    axes.set_ylabel("inputs")
    bar = figure.colorbar(image, ax=axes, fraction=0.03, pad=0.01)
    bar.set_label("distance", fontsize=8)
    bar.ax.tick_params(labelsize=7)


def plot_accuracy(
    results: Sequence[Mapping[str, Any]],
    path: str | os.PathLike[str],
    *,
    title: str | None = None,
) -> pathlib.Path:
    """Draws ``results`` (``estimate_accuracy()`` dicts, in chunk order) as a PNG at ``path``,
    creating its directory, and returns the resolved path. The image is rendered before the
    file is opened, so a failure leaves no partial file."""
    target = pathlib.Path(path)
    if target.suffix.lower() != ".png":
        raise ValueError(f"path {str(target)!r} must end in .png: the chart is written as a PNG")
    figure = accuracy_figure(results, title=title)
    image = io.BytesIO()
    figure.savefig(image, format="png")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(image.getvalue())
    return target.resolve()
