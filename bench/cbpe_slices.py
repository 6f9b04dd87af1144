"""Confidence-based performance estimation (NannyML's CBPE) of the client model's accuracy on
the benchmark's slices. Runs in the benchmark's own NannyML environment (.venv-nannyml), never
in the project's: bench_estimate.py calls it as a subprocess.

Usage: cbpe_slices.py DATA_DIR SLICES_JSON
(prints {slice name: [estimated accuracy, its sampling error]} as JSON)
"""

import json
import os
import sys
import warnings

# NannyML reports usage over the network unless told not to; this machine reaches no such host.
os.environ["NML_DISABLE_USAGE_LOGGING"] = "1"
warnings.filterwarnings("ignore")

import nannyml  # noqa: E402
import pandas as pd  # noqa: E402

OPERATORS = {"<": "__lt__", "<=": "__le__", ">": "__gt__", ">=": "__ge__", "==": "__eq__"}


def _mask(frame, conditions):
    mask = pd.Series(True, index=frame.index)
    for column, operator, value in conditions:
        mask &= getattr(pd.to_numeric(frame[column]), OPERATORS[operator])(value)
    return mask


def main() -> int:
    data_dir, slices = sys.argv[1], json.loads(sys.argv[2])
    reference = pd.read_parquet(os.path.join(data_dir, "employment_MA_reference.pq"))
    analysis = pd.read_parquet(os.path.join(data_dir, "employment_MA_analysis.pq"))
    estimator = nannyml.CBPE(
        metrics=["accuracy"],
        y_pred_proba="predicted_probability",
        y_pred="prediction",
        y_true="employed",
        problem_type="classification_binary",
        chunk_number=1,
    )
    estimator.fit(reference)
    estimates = {}
    for name, conditions in slices:
        result = estimator.estimate(analysis[_mask(analysis, conditions)]).to_df()
        analysed = result[result[("chunk", "period")] == "analysis"]
        estimates[name] = [
            float(analysed[("accuracy", "value")].iloc[0]),
            float(analysed[("accuracy", "sampling_error")].iloc[0]),
        ]
    json.dump(estimates, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
