import json as json
import threading as threading
import warnings as warnings
import weakref as weakref
from typing import Any, TypedDict

import pyspark.sql.functions as F  # noqa: F401  (module attribute)
from pyspark.ml import PipelineModel as PipelineModel
from pyspark.ml.feature import Bucketizer as Bucketizer
from pyspark.ml.regression import GBTRegressionModel, IsotonicRegressionModel
from pyspark.ml.regression import GBTRegressor as GBTRegressor
from pyspark.ml.regression import IsotonicRegression as IsotonicRegression
from pyspark.sql import DataFrame as DataFrame
from pyspark.sql import Window as Window

from brenvo_utils.drift.batch.vantel import Vantel as Vantel

class AccuracyEstimate(TypedDict):
    chunk: Any
    rows: int
    incomplete_rows: int
    drift_model: float | None
    calibrated: float | None
    lower: float | None
    upper: float | None
    calibrated_confidence: float | None
    confidence: float | None
    actual: float | None
    reference: float
    alert: bool
    chunk_column: str | None

# trainer -> (its drift model, the isotonic calibration of the client model's confidence, the
# correctness model's fold models, their isotonic maps, the client model's accuracy on the
# trainer's labelled rows, the Bucketizers that assign a row its calibration block, per
# regression the row counts of its buckets or None)
calibrators: weakref.WeakKeyDictionary[
    Vantel,
    tuple[
        PipelineModel,
        PipelineModel,
        tuple[GBTRegressionModel, ...],
        tuple[IsotonicRegressionModel, ...],
        float,
        PipelineModel,
        tuple[tuple[int, ...] | None, ...],
    ],
]
# trainer -> the lock its first calls take to share one fit
fit_locks: weakref.WeakKeyDictionary[Vantel, threading.Lock]

def estimate_accuracy(
    trainer: Vantel,
    frame: DataFrame,
    chunk_column: str | None = None,
    tolerance: float = 0.01,
    max_chunks: int = 10000,
) -> list[AccuracyEstimate]: ...
