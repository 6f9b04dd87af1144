"""plot_accuracy: the chart of estimate_accuracy() results, checked on the Figure it draws and on
the PNG it writes. The results are plain dicts, so no Spark is needed."""

import math
import struct
import subprocess
import sys

import pytest

pytest.importorskip("matplotlib")

from brenvo_utils.drift.batch import chart  # noqa: E402
from brenvo_utils.drift.batch.chart import accuracy_figure, plot_accuracy  # noqa: E402

REFERENCE = 0.87


def result(chunk, calibrated, half_width=0.02, actual=None, alert=False):
    """One estimate_accuracy() result, with the band calibrated +- half_width."""
    band = None if calibrated is None else half_width
    return {
        "chunk": chunk,
        "rows": 2000,
        "incomplete_rows": 0,
        "drift_model": calibrated,
        "calibrated": calibrated,
        "calibrated_confidence": calibrated,
        "confidence": calibrated,
        "actual": actual,
        "lower": None if band is None else calibrated - band,
        "upper": None if band is None else calibrated + band,
        "reference": REFERENCE,
        "alert": alert,
    }


@pytest.fixture
def series():
    """The whole frame, two quiet days, a day without an estimate, then two days that dropped."""
    return [
        result(None, 0.86, 0.005, actual=0.858),
        result("day 1", 0.88, actual=0.87),
        result("day 2", 0.85),
        result("day 3", None),
        result("day 4", 0.80, actual=0.79, alert=True),
        result("day 5", 0.76, 0.03, alert=True),
    ]


def by_gid(figure, gid):
    return [artist for artist in figure.axes[0].get_children() if artist.get_gid() == gid]


def test_writes_a_png_where_asked_and_returns_its_resolved_path(series, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = plot_accuracy(series, "charts/daily/accuracy.png", title="Daily accuracy")
    assert path == tmp_path / "charts" / "daily" / "accuracy.png"
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert 700 <= width <= 1600 and 400 <= height <= 700, (width, height)


def test_draws_estimate_band_actual_reference_alerts_and_gaps(series):
    figure = accuracy_figure(series, title="Daily accuracy")
    axes = figure.axes[0]
    estimated = [x for x, r in enumerate(series) if r["calibrated"] is not None]

    (estimate,) = by_gid(figure, "estimate")
    ys = estimate.get_ydata()
    assert math.isnan(ys[3])
    assert [ys[x] for x in estimated] == pytest.approx([series[x]["calibrated"] for x in estimated])

    # One ribbon per run of estimated chunks; at each chunk it spans exactly lower..upper.
    bands = by_gid(figure, "band")
    assert len(bands) == 2
    vertices = [v for band in bands for path in band.get_paths() for v in path.vertices]
    for x in estimated:
        at_x = [y for vx, y in vertices if vx == pytest.approx(x)]
        assert min(at_x) == pytest.approx(series[x]["lower"])
        assert max(at_x) == pytest.approx(series[x]["upper"])
    assert not [vx for vx, _ in vertices if 2.5 < vx < 3.5]

    (actual,) = by_gid(figure, "actual")
    assert list(actual.get_xdata()) == [0, 1, 4]
    assert list(actual.get_ydata()) == pytest.approx([0.858, 0.87, 0.79])

    (reference,) = by_gid(figure, "reference")
    assert list(reference.get_ydata()) == [REFERENCE, REFERENCE]

    (alerts,) = by_gid(figure, "alert")
    assert list(alerts.get_xdata()) == [4, 5]
    assert list(alerts.get_ydata()) == pytest.approx([0.80, 0.76])

    (gap,) = by_gid(figure, "gap")
    assert gap.get_position()[0] == 3

    assert [t.get_text() for t in axes.get_xticklabels()] == [
        "all rows", "day 1", "day 2", "day 3", "day 4", "day 5",
    ]  # fmt: skip
    assert axes.get_title() == "Daily accuracy"
    assert axes.yaxis.get_major_formatter()(0.9, 0).endswith("%")
    low, high = axes.get_ylim()
    assert low <= 0.73 and 0.89 <= high <= 1.01
    legend = [t.get_text() for t in figure.legends[0].get_texts()]
    assert legend[:3] == [
        "95% band of the estimate", "estimated accuracy", "actual accuracy (labelled rows)",
    ]  # fmt: skip
    assert legend[3].startswith("reference") and "87.0%" in legend[3]
    assert legend[4] == "accuracy dropped (alert)"


def test_leaves_out_what_the_results_do_not_carry():
    figure = accuracy_figure([result(day, 0.9) for day in range(3)])
    assert not by_gid(figure, "actual") and not by_gid(figure, "alert")
    assert not by_gid(figure, "gap")
    assert len(by_gid(figure, "band")) == 1
    assert len(figure.legends[0].get_texts()) == 3


def test_a_null_chunk_among_chunks_is_labelled_apart_from_the_whole_frame():
    whole = {**result(None, 0.88), "chunk_column": None}
    by_day = [{**result(day, 0.86), "chunk_column": "day"} for day in (None, "mon", "tue")]
    figure = accuracy_figure([whole, *by_day])
    labels = [label.get_text() for label in figure.axes[0].get_xticklabels()]
    assert labels == ["all rows", "(null)", "mon", "tue"]


def test_thins_rotates_and_shortens_the_labels_of_many_chunks():
    names = [f"2017, a long name of a census category, value {i}" for i in range(100)]
    figure = accuracy_figure([result(name, 0.9) for name in names])
    labels = [label.get_text() for label in figure.axes[0].get_xticklabels()]
    assert len(labels) <= chart.MAX_LABELS
    assert figure.axes[0].get_xticklabels()[0].get_rotation() > 0
    # Shortened in the middle, so that labels stay apart and keep both ends.
    assert len(set(labels)) == len(labels)
    assert all(len(label) <= chart.MAX_LABEL_LENGTH for label in labels)
    assert labels[0].startswith("2017, a long") and labels[0].endswith("value 0")


def test_draws_without_pyplot_and_keeps_the_callers_backend(tmp_path):
    script = (
        "import sys, matplotlib\n"
        "matplotlib.use('svg')\n"
        "from brenvo_utils.drift.batch.chart import plot_accuracy\n"
        "row = dict(chunk=None, calibrated=0.9, lower=0.88, upper=0.92, actual=None,\n"
        "           reference=0.9, alert=False)\n"
        f"plot_accuracy([row], {str(tmp_path / 'c.png')!r})\n"
        "print(matplotlib.get_backend(), 'matplotlib.pyplot' in sys.modules)\n"
    )
    output = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True
    ).stdout
    assert output.split() == ["svg", "False"]
    assert (tmp_path / "c.png").stat().st_size > 1000


def replaced(index, **changes):
    def make(base):
        base[index] = {**base[index], **changes}
        return base

    return make


def without(index, key):
    def make(base):
        del base[index][key]
        return base

    return make


BAD_RESULTS = {
    "empty": (lambda base: [], ValueError, "empty"),
    "one result, not a list": (lambda base: base[0], TypeError, "list"),
    "not a mapping": (lambda base: [base[0], 0.9], TypeError, "result 1 is a float"),
    "missing key": (without(1, "upper"), ValueError, "result 1 has no 'upper' key"),
    "percentage": (replaced(1, calibrated=85.0), ValueError, "result 1: 'calibrated'.*outside"),
    "actual percentage": (replaced(0, actual=79), ValueError, "result 0: 'actual'.*outside"),
    "NaN": (replaced(1, lower=math.nan), ValueError, "result 1: 'lower'"),
    "text": (replaced(1, upper="0.9"), ValueError, "result 1: 'upper'.*not a number"),
    "bool": (replaced(1, actual=True), ValueError, "result 1: 'actual'.*not a number"),
    "lower above": (replaced(1, lower=0.86), ValueError, "result 1: the band.*does not hold"),
    "upper below": (replaced(1, upper=0.84), ValueError, "result 1: the band.*does not hold"),
    "no band": (replaced(1, lower=None), ValueError, "result 1: 'lower' is None"),
    "band, no estimate": (replaced(2, lower=0.8), ValueError, "result 2: 'lower'.*'calibrated'"),
    "alert, no estimate": (replaced(2, alert=True), ValueError, "result 2: 'alert' is set"),
    "alert not bool": (replaced(1, alert="yes"), ValueError, "result 1: 'alert'.*not a bool"),
    "no reference": (replaced(0, reference=None), ValueError, "result 0: 'reference' is None"),
    "other reference": (replaced(2, reference=0.8), ValueError, "result 2: 'reference'.*0.87"),
}


@pytest.mark.parametrize(("make", "error", "match"), BAD_RESULTS.values(), ids=list(BAD_RESULTS))
def test_refuses_results_that_would_draw_a_wrong_chart(make, error, match, tmp_path):
    base = [result("day 1", 0.9, actual=0.91), result("day 2", 0.85), result("day 3", None)]
    with pytest.raises(error, match=match):
        plot_accuracy(make(base), tmp_path / "chart.png")
    assert not list(tmp_path.iterdir())


def test_refuses_a_path_that_is_not_a_png(tmp_path):
    with pytest.raises(ValueError, match="must end in .png"):
        plot_accuracy([result(None, 0.9)], tmp_path / "chart.jpg")
    assert not list(tmp_path.iterdir())


def test_says_how_to_install_matplotlib_when_it_is_missing(monkeypatch):
    # matplotlib is installed here: hide it as an environment without the extra would.
    for name in ("matplotlib.backends.backend_agg", "matplotlib.figure", "matplotlib.ticker"):
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=r"pip install 'brenvo-utils\[chart\]'"):
        accuracy_figure([result(None, 0.9)])
