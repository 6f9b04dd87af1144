import json as json
import weakref as weakref
from typing import Any, TypedDict

import pyspark.sql.functions as F  # noqa: F401  (module attribute)
from pyspark.ml import PipelineModel as PipelineModel
from pyspark.ml.functions import vector_to_array as vector_to_array
from pyspark.ml.regression import IsotonicRegression as IsotonicRegression
from pyspark.sql import DataFrame as DataFrame

from brenvo_utils.drift.batch.vantel import Vantel as Vantel

class AccuracyEstimate(TypedDict):
    chunk: Any
    rows: int
    incomplete_rows: int
    drift_model: float | None
    calibrated: float | None
    calibrated_confidence: float | None
    confidence: float | None
    actual: float | None

# trainer -> (its drift model, the isotonic calibration of the client model's confidence, the
# combination's correction of the calibrated log-odds: intercept, weight of the drift model's)
calibrators: weakref.WeakKeyDictionary[
    Vantel, tuple[PipelineModel, PipelineModel, tuple[float, float]]
]

def estimate_accuracy(
    trainer: Vantel, frame: DataFrame, chunk_column: str | None = None
) -> list[AccuracyEstimate]: ...
