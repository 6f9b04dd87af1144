import json as json
import logging as logging
import uuid as uuid
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np  # noqa: F401  (module attribute)
import pyspark.sql.functions as F  # noqa: F401  (module attribute)
from pyspark.ml import Pipeline as Pipeline
from pyspark.ml import PipelineModel
from pyspark.ml.base import Estimator, Transformer
from pyspark.ml.classification import GBTClassifier as GBTClassifier
from pyspark.ml.evaluation import BinaryClassificationEvaluator as BinaryClassificationEvaluator
from pyspark.ml.feature import StringIndexer as StringIndexer
from pyspark.ml.feature import VectorAssembler as VectorAssembler
from pyspark.ml.tuning import CrossValidator as CrossValidator
from pyspark.ml.tuning import ParamGridBuilder as ParamGridBuilder
from pyspark.sql import DataFrame
from pyspark.sql.utils import IllegalArgumentException as IllegalArgumentException

from brenvo_utils.drift.batch.util.constants import DDM_LABEL_COLUMN as DDM_LABEL_COLUMN
from brenvo_utils.drift.batch.util.constants import PROBABILITY_DIFFERENCE as PROBABILITY_DIFFERENCE

logger: logging.Logger

class Vantel:
    RANDOM_SEED: int

    feature_columns: list[str] | None
    categorical_columns: list[str] | None
    label_column: str | None
    prediction: str | None
    probability: str | None
    spark_df: DataFrame
    class_labels: list[Any] | None
    missing_labels: list[Any] | None
    ddm_model: PipelineModel | None
    base_model_accuracy: float | None
    base_predicted_accuracy: float | None
    enable_ddm_tuning: Any
    max_bins: int | None
    ddm_features: list[str] | None
    build_id: str
    ddm_cat_index_col: Callable[[str], str]
    ddm_label_col: str
    ddm_features_col: str
    ddm_prediction_col: str
    ddm_probability_diff_col: str
    model_type: str | None
    predicted_labels: list[Any]

    def __init__(self, spark_df: DataFrame, ddm_inputs: dict) -> None: ...
    def _Vantel__validate_inputs(self, ddm_inputs: dict) -> None: ...
    def _Vantel__verify_output_columns(self) -> None: ...
    def _Vantel__get_unique_values(self, col_name: str) -> list[Any]: ...
    def _Vantel__verify_predictions(self, unique_label_count: int) -> None: ...
    def _Vantel__add_probability_columns(self) -> None: ...
    def _Vantel__balance_data(self, ddm_train: DataFrame) -> DataFrame: ...
    def generate_vantel(self) -> None: ...
    def _Vantel__get_ddm_stages(
        self, ddm_features: Iterable[str]
    ) -> tuple[list[Estimator | Transformer], GBTClassifier]: ...
    def _Vantel__train_ddm_with_tuning(
        self,
        stages: list[Estimator | Transformer],
        gbt: GBTClassifier,
        ddm_train: DataFrame,
        ddm_test: DataFrame,
    ) -> None: ...
    def _Vantel__train_ddm_without_tuning(
        self, stages: list[Estimator | Transformer], ddm_train: DataFrame, ddm_test: DataFrame
    ) -> None: ...
