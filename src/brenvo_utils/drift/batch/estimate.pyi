import json as json
import os as os
import threading as threading
import warnings as warnings
import weakref as weakref
from typing import Any, ClassVar, Self, TypedDict

import pyspark.sql.functions as F  # noqa: F401  (module attribute)
from pyspark.errors import AnalysisException as AnalysisException
from pyspark.ml import PipelineModel as PipelineModel
from pyspark.ml.feature import Bucketizer as Bucketizer
from pyspark.ml.regression import IsotonicRegression as IsotonicRegression
from pyspark.sql import DataFrame as DataFrame
from pyspark.sql import SparkSession as SparkSession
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
    drifted_features: list[str]
    feature_drift: dict[str, float | None]
    out_of_reference: float | None
    unreliable: bool
    chunk_column: str | None

# A feature's bins: (its name, whether it is categorical, the numeric cut points or the categories)
_Bins = tuple[tuple[str, bool, tuple[Any, ...]], ...]
# (the penalty, the coefficients, the five fold models' coefficients), or None: no correction
_Coefficients = tuple[float, tuple[float, ...], tuple[tuple[float, ...], ...]] | None
# The reference of the inputs' drift: (the share of rows expected outside it, the most of it
# that chance gives, per feature (name, categorical, values, the trainer's rows per bin, a
# numeric feature's (lowest, highest) or whether a categorical one's categories are all kept))
_DriftReference = tuple[
    float,
    float,
    tuple[
        tuple[str, bool, tuple[Any, ...], tuple[int, ...], tuple[float, float] | bool | None], ...
    ],
]

# trainer -> (its drift model, the isotonic calibration of the client model's confidence, the
# correctness model's bins and coefficients, the client model's accuracy on the trainer's
# labelled rows, the Bucketizers that assign a row its calibration block, per regression the row
# counts of its buckets or None, the reference of the inputs' drift, the trainer's share of each
# class as the calibration reads its rows)
calibrators: weakref.WeakKeyDictionary[
    Vantel,
    tuple[
        PipelineModel,
        PipelineModel,
        _Bins,
        _Coefficients,
        float,
        PipelineModel,
        tuple[tuple[int, ...] | None, ...],
        _DriftReference,
        tuple[float, ...],
    ],
]
# trainer -> the lock its first calls take to share one fit
fit_locks: weakref.WeakKeyDictionary[Vantel, threading.Lock]

def estimate_accuracy(
    trainer: Vantel | AccuracyEstimator,
    frame: DataFrame,
    chunk_column: str | None = None,
    tolerance: float = 0.01,
    max_chunks: int = 10000,
    class_shift: bool | None = None,
) -> list[AccuracyEstimate]: ...

class AccuracyEstimator:
    FORMAT_VERSION: ClassVar[int]
    ddm_model: PipelineModel
    calibration: PipelineModel
    blocks: PipelineModel
    build_id: str
    class_labels: list[Any]
    feature_columns: list[str]
    categorical_columns: list[str] | None
    probability: str
    prediction: str
    label_column: str
    ddm_label_col: str
    ddm_prediction_col: str
    ddm_probability_diff_col: str
    feature_types: dict[str, str]
    reference: float
    bins: _Bins
    coefficients: _Coefficients
    block_rows: tuple[tuple[int, ...] | None, ...]
    drift_reference: _DriftReference
    class_shares: tuple[float, ...] | None
    def __init__(
        self,
        ddm_model: PipelineModel,
        calibration: PipelineModel,
        blocks: PipelineModel,
        settings: dict[str, Any],
    ) -> None: ...
    def estimate(
        self,
        frame: DataFrame,
        chunk_column: str | None = None,
        tolerance: float = 0.01,
        max_chunks: int = 10000,
        class_shift: bool | None = None,
    ) -> list[AccuracyEstimate]: ...
    def save(self, path: str | os.PathLike[str], overwrite: bool = False) -> None: ...
    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Self: ...

def fit_estimator(trainer: Vantel) -> AccuracyEstimator: ...
