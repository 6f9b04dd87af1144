"""The demo's own steps, end to end, on the Palmer penguins data."""

import io
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import auth_demo  # noqa: E402
import demo  # noqa: E402

from brenvo_utils.drift.batch import estimate  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.spark
@pytest.mark.fit
def test_drift_demo_trains_and_reports_per_slice(spark, tmp_path):
    pytest.importorskip("palmerpenguins")
    args = demo.parse_args(["--out", str(tmp_path / "charts"), "--skip-auth"])
    progress = io.StringIO()

    outcome = demo.run_drift_demo(spark, args, demo.Progress(stream=progress))

    trainer = outcome["trainer"]
    assert 0.0 <= trainer.base_model_accuracy <= 1.0
    assert 0.0 <= trainer.base_predicted_accuracy <= 1.0
    probability_columns = [f"{demo.PROBABILITIES}_{trainer.build_id}_{index}" for index in range(3)]
    assert trainer.ddm_features == (
        demo.FEATURES + probability_columns + [trainer.ddm_probability_diff_col]
    )

    scored = demo.score(outcome["client_model"], outcome["held_out"])
    results = {result.name: result for result in outcome["results"]}
    islands = ["island Biscoe", "island Dream", "island Torgersen"]
    assert list(results)[:4] == ["all held-out", *islands]
    shifted = list(results)[4:]
    assert len(shifted) == 3
    everything = results["all held-out"]
    assert everything.rows > 0
    assert sum(results[name].rows for name in islands) == everything.rows
    assert all(results[name].rows == everything.rows for name in shifted)
    for result in outcome["results"]:
        for figure in (result.actual, result.drift_model, result.calibrated):
            assert 0.0 <= figure <= 1.0, result

    # The actual accuracy per slice is the client model's accuracy, counted independently.
    rows = [(row.label, row.prediction) for row in scored.collect()]
    assert everything.rows == len(rows)
    assert everything.actual == pytest.approx(sum(a == b for a, b in rows) / len(rows))

    table = outcome["table"].splitlines()
    assert len(table) == 2 + len(results)  # header, rule, one line per slice
    for line, name in zip(table[2:], results, strict=True):
        assert line.startswith(name)

    chart = outcome["chart"]
    assert chart == tmp_path / "charts" / demo.CHART_NAME
    assert chart.read_bytes().startswith(PNG_SIGNATURE)
    assert f"Chart written to {chart.resolve()}" in progress.getvalue()
    assert "as estimate_accuracy() estimates it" in progress.getvalue()
    # the figures come from the estimator saved and loaded back, as a daily job's would
    saved = (tmp_path / "charts" / demo.ESTIMATOR_NAME).resolve()
    assert f"Accuracy estimator saved to {saved}" in progress.getvalue()
    loaded = outcome["estimator"]
    assert isinstance(loaded, estimate.AccuracyEstimator)
    assert loaded.coefficients == estimate.fit_estimator(trainer).coefficients

    # The shifted series: one chunk per shift, in order, each with its band, drawn as a chart.
    series = outcome["series"]
    assert [f["chunk"] for f in series] == [f"+{shift} mm" for shift in demo.SHIFTS_MM]
    assert all(f["rows"] == everything.rows for f in series)
    assert series[0]["calibrated"] == pytest.approx(everything.calibrated, abs=1e-12)
    for figures in series:
        assert figures["lower"] <= figures["calibrated"] <= figures["upper"]
        assert figures["reference"] == series[0]["reference"]
    assert not series[0]["alert"]
    assert outcome["series_chart"].read_bytes().startswith(PNG_SIGNATURE)
    # The client stays sure while it grows wrong: the estimate cannot see it, the inputs can. The
    # series is unreliable on every chunk from the first whose actual accuracy lies clearly below
    # the reference (by more than the tolerance and a point) on, and on none before the inputs
    # moved.
    reference = series[0]["reference"]
    dropped = [f["actual"] < reference - 0.02 for f in series]
    first = dropped.index(True)
    unreliable = [f["unreliable"] for f in series]
    assert not unreliable[0] and all(unreliable[first:])
    assert unreliable == sorted(unreliable)  # once unreliable, unreliable from there on
    assert all("flipper_length_mm" in f["drifted_features"] for f in series[first:])
    assert series[-1]["out_of_reference"] > 0.3

    # The blended series: as the measurements stop telling the species apart, the client model
    # grows unsure and the estimate follows it down. The trainer's calibration holds only a few
    # rows that unsure, so the band widens and still holds the actual accuracy.
    blended = outcome["blended"]
    assert [f["chunk"] for f in blended] == [f"{percent}%" for percent in demo.BLENDS_PCT]
    assert blended[0]["calibrated"] == pytest.approx(everything.calibrated, abs=1e-12)
    assert blended[-1]["confidence"] < blended[0]["confidence"] - 0.1
    assert blended[-1]["actual"] < blended[0]["actual"]
    assert blended[-1]["calibrated"] < blended[0]["calibrated"] - 0.05
    assert all(f["lower"] <= f["actual"] <= f["upper"] for f in blended)
    widths = [f["upper"] - f["lower"] for f in blended]
    assert max(widths[-2:]) > widths[0]
    assert not blended[0]["alert"]
    assert outcome["blend_chart"].read_bytes().startswith(PNG_SIGNATURE)
    # Its inputs move, inside the trainer's range: flagged as moved, never unreliable.
    assert "body_mass_g" in blended[-1]["drifted_features"]
    assert not any(f["unreliable"] for f in blended)


def test_auth_demo_returns_the_token_claims():
    said = []

    result = auth_demo.run_auth_demo(say=said.append)

    claims = result["token_claims"]
    assert result["identity"] == claims
    user = result["user"]
    assert (user.iam_id, user.name, user.email, user.sub) == (
        claims["iam_id"],
        claims["name"],
        claims["email"],
        claims["sub"],
    )
    assert user.bss_account_id == claims["account"]["bss"]
    assert user.is_service_id is False
    assert result["forged"].startswith("InvalidSignatureError")
    assert result["expired"] == "ValueError: The IAM Token expired."
    # One fetch per token not seen before: the good, the forged and the expired one.
    assert result["key_requests"] == 3
    assert "Key endpoint serving one RSA public key" in said[0]
