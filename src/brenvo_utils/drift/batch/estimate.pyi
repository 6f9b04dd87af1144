import json as json
import weakref as weakref
from typing import Any, TypedDict

import pyspark.sql.functions as F  # noqa: F401  (module attribute)
from pyspark.ml import PipelineModel as PipelineModel
from pyspark.ml.regression import IsotonicRegression as IsotonicRegression
from pyspark.sql import DataFrame

from brenvo_utils.drift.batch.vantel import Vantel

class AccuracyEstimate(TypedDict):
    chunk: Any
    rows: int
    incomplete_rows: int
    drift_model: float | None
    calibrated: float | None
    confidence: float | None
    actual: float | None

calibrators: weakref.WeakKeyDictionary[Vantel, tuple[PipelineModel, PipelineModel]]

def estimate_accuracy(
    trainer: Vantel, frame: DataFrame, chunk_column: str | None = None
) -> list[AccuracyEstimate]: ...
