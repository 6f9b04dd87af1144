"""Vantel: the module body, construction, input validation and prediction checks."""

import collections
import inspect
import json
import logging
import re

import pytest
from sparkutil import OK_RECORDS, VANTEL_LOGGER, JobCounter, inputs, records, scored_frame

from brenvo_utils.drift.batch import vantel
from brenvo_utils.drift.batch.vantel import Vantel

METHODS = [
    ("__init__", "__init__", ["spark_df", "ddm_inputs"]),
    ("_Vantel__validate_inputs", "__validate_inputs", ["ddm_inputs"]),
    ("_Vantel__verify_output_columns", "__verify_output_columns", []),
    ("_Vantel__get_unique_values", "__get_unique_values", ["col_name"]),
    ("_Vantel__verify_predictions", "__verify_predictions", ["unique_label_count"]),
    ("_Vantel__add_probability_columns", "__add_probability_columns", []),
    ("_Vantel__balance_data", "__balance_data", ["ddm_train"]),
    ("generate_vantel", "generate_vantel", []),
    ("_Vantel__get_ddm_stages", "__get_ddm_stages", ["ddm_features"]),
    (
        "_Vantel__train_ddm_with_tuning",
        "__train_ddm_with_tuning",
        ["stages", "gbt", "ddm_train", "ddm_test"],
    ),
    (
        "_Vantel__train_ddm_without_tuning",
        "__train_ddm_without_tuning",
        ["stages", "ddm_train", "ddm_test"],
    ),
]

INIT_ATTRIBUTES = [
    "feature_columns",
    "categorical_columns",
    "label_column",
    "prediction",
    "probability",
    "spark_df",
    "class_labels",
    "missing_labels",
    "ddm_model",
    "base_model_accuracy",
    "base_predicted_accuracy",
    "enable_ddm_tuning",
    "max_bins",
    "ddm_features",
    "build_id",
    "ddm_cat_index_col",
    "ddm_label_col",
    "ddm_features_col",
    "ddm_prediction_col",
    "ddm_probability_diff_col",
]


class Unchecked(Vantel):
    """Construction without the validation step, to look at the constructor's own work."""

    def _Vantel__validate_inputs(self, ddm_inputs):
        self.validated_with = ddm_inputs


# --- the module and the class --------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(vantel) if not n.startswith("__")]
    assert names == [
        "json",
        "logging",
        "uuid",
        "np",
        "F",
        "DDM_LABEL_COLUMN",
        "PROBABILITY_DIFFERENCE",
        "Pipeline",
        "GBTClassifier",
        "BinaryClassificationEvaluator",
        "StringIndexer",
        "VectorAssembler",
        "CrossValidator",
        "ParamGridBuilder",
        "IllegalArgumentException",
        "logger",
        "Vantel",
    ]
    import pyspark.sql.functions
    import pyspark.sql.utils

    assert vantel.F is pyspark.sql.functions
    assert vantel.IllegalArgumentException is pyspark.sql.utils.IllegalArgumentException
    assert vantel.logger is logging.getLogger(VANTEL_LOGGER)
    assert vantel.logger.handlers == [] and vantel.logger.level == logging.NOTSET
    assert vantel.__doc__ is None


def test_class_is_plain_with_its_method_table():
    assert type(Vantel) is type and Vantel.__bases__ == (object,)
    assert Vantel.__module__ == VANTEL_LOGGER and Vantel.__qualname__ == "Vantel"
    assert Vantel.__doc__ is None
    members = [n for n in vars(Vantel) if not n.startswith("__") or n == "__init__"]
    assert members == ["RANDOM_SEED"] + [m[0] for m in METHODS]
    assert Vantel.RANDOM_SEED == 272 and type(Vantel.RANDOM_SEED) is int
    for key, name, params in METHODS:
        function = vars(Vantel)[key]
        assert function.__name__ == name
        assert function.__qualname__ == f"Vantel.{name}"
        assert function.__doc__ is None
        assert list(inspect.signature(function).parameters) == ["self"] + params
    assert Vantel.__init__.__annotations__ == {"ddm_inputs": "dict"}
    assert Vantel._Vantel__verify_predictions.__annotations__ == {"unique_label_count": "int"}


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: Vantel(),
            "Vantel.__init__() missing 2 required positional arguments: "
            "'spark_df' and 'ddm_inputs'",
        ),
        (
            lambda: Vantel(1, {}, 3),
            "Vantel.__init__() takes 3 positional arguments but 4 were given",
        ),
        (
            lambda: Vantel(1, ddm_inputs={}, spark_df=2),
            "Vantel.__init__() got multiple values for argument 'spark_df'",
        ),
        (
            lambda: Vantel(1, settings={}),
            "Vantel.__init__() got an unexpected keyword argument 'settings'",
        ),
        (
            lambda: Unchecked(None, {}).generate_vantel(1),
            "Vantel.generate_vantel() takes 1 positional argument but 2 were given",
        ),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("settings", "type_name"),
    [
        (None, "NoneType"),
        (collections.OrderedDict(), "collections.OrderedDict"),
        (type("Settings", (dict,), {})(), "Settings"),
        ([], "list"),
    ],
)
def test_settings_must_be_exactly_a_dict(settings, type_name):
    trainer = Vantel.__new__(Vantel)
    with pytest.raises(TypeError) as info:
        trainer.__init__("frame", settings)
    assert str(info.value) == (
        f"Argument 'ddm_inputs' has incorrect type (expected dict, got {type_name})"
    )
    assert vars(trainer) == {}


# --- the constructor's own steps (validation replaced) -------------------------------------


def test_constructor_sets_its_twenty_attributes_in_order():
    settings = {"max_bins": 64, "unrelated": object()}
    trainer = Unchecked("the frame", settings)
    assert list(vars(trainer))[:20] == INIT_ATTRIBUTES
    assert trainer.validated_with is settings
    assert trainer.spark_df == "the frame" and trainer.max_bins == 64
    for name in INIT_ATTRIBUTES[:5] + INIT_ATTRIBUTES[6:11] + ["ddm_features"]:
        assert getattr(trainer, name) is None
    build_id = trainer.build_id
    assert re.fullmatch("[0-9a-f]{32}", build_id)
    assert trainer.ddm_label_col == f"ddm_label_{build_id}"
    assert trainer.ddm_features_col == f"features_{build_id}"
    assert trainer.ddm_prediction_col == f"prediction_{build_id}"
    assert trainer.ddm_probability_diff_col == f"probability_difference_{build_id}"
    assert Unchecked("the frame", settings).build_id != build_id
    assert Unchecked("the frame", {}).max_bins is None


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        ({}, False),
        ({"enable_tuning": False}, False),
        ({"enable_tuning": 0}, False),
        ({"enable_tuning": ""}, False),
        ({"enable_tuning": None}, False),
        ({"enable_tuning": True}, True),
        ({"enable_tuning": "false"}, "false"),
        ({"enable_tuning": 2}, 2),
    ],
)
def test_enable_tuning_keeps_a_true_value_itself(settings, expected):
    stored = Unchecked(None, settings).enable_ddm_tuning
    assert stored == expected and type(stored) is type(expected)


def test_cat_index_col_follows_the_current_build_id():
    trainer = Unchecked(None, {})
    index_col = trainer.ddm_cat_index_col
    assert index_col.__qualname__ == "Vantel.__init__.<locals>.<lambda>"
    assert index_col.__name__ == "<lambda>" and index_col.__module__ == VANTEL_LOGGER
    assert index_col("age") == f"age_index_{trainer.build_id}"
    assert index_col(col="age") == f"age_index_{trainer.build_id}"
    label_col = trainer.ddm_label_col
    trainer.build_id = "renamed"
    assert index_col("age") == "age_index_renamed"
    assert trainer.ddm_label_col == label_col
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'col'"):
        index_col()


def test_module_names_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(vantel, "DDM_LABEL_COLUMN", "drift")
    monkeypatch.setattr(vantel, "PROBABILITY_DIFFERENCE", "gap")
    trainer = Unchecked(None, {})
    assert trainer.ddm_label_col == f"drift_{trainer.build_id}"
    assert trainer.ddm_probability_diff_col == f"gap_{trainer.build_id}"
    monkeypatch.delattr(vantel, "uuid")
    with pytest.raises(NameError, match="name 'uuid' is not defined"):
        Unchecked(None, {})


# --- validation against the schema (no Spark job runs) -----------------------------------

SCHEMA = "f1 int, f2 string, label int, pred int, dpred double, prob array<double>"


@pytest.fixture(scope="module")
def schema_frame(spark):
    return spark.createDataFrame([], SCHEMA)


@pytest.mark.spark
@pytest.mark.parametrize(
    ("overrides", "report"),
    [
        (
            {
                "feature_columns": ["f1", "gone", "gone"],
                "categorical_columns": ["f2"],
                "label_column": "nolabel",
                "probability": "noprob",
            },
            {
                "missing_feature_columns": ["gone"],
                "unknown_categorical_columns": ["f2"],
                "missing_label_column": "nolabel",
                "missing_probability_column": "noprob",
                "label_prediction_dtype_mismatch": "true",
            },
        ),
        ({"categorical_columns": ["f3"]}, {"unknown_categorical_columns": ["f3"]}),
        ({"prediction": "dpred"}, {"label_prediction_dtype_mismatch": "true"}),
        (
            {"label_column": None},
            {"missing_label_column": None, "label_prediction_dtype_mismatch": "true"},
        ),
        (
            {"label_column": None, "prediction": None},
            {"missing_label_column": None, "missing_prediction_column": None},
        ),
        (
            {"label_column": "Label"},
            {"missing_label_column": "Label", "label_prediction_dtype_mismatch": "true"},
        ),
        (
            {"label_column": "étiquette", "prediction": "x"},
            {"missing_label_column": "étiquette", "missing_prediction_column": "x"},
        ),
    ],
)
def test_validation_reports_every_finding_at_once(spark, schema_frame, caplog, overrides, report):
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    settings = inputs(feature_columns=["f1", "f2"], categorical_columns=[])
    settings.update(overrides)
    for key in [k for k, v in settings.items() if v is None]:
        del settings[key]
    trainer = Vantel.__new__(Vantel)
    with JobCounter(spark) as jobs, pytest.raises(Exception) as info:
        trainer.__init__(schema_frame, settings)
    assert type(info.value) is Exception
    assert str(info.value) == "Validation failure  Reason:" + json.dumps(report)
    assert jobs.jobs == 0 and records(caplog) == []
    assert trainer.model_type == "binary" and trainer.class_labels is None


@pytest.mark.spark
@pytest.mark.parametrize("missing", ["feature_columns", "categorical_columns"])
def test_absent_column_lists_fail_before_any_report(schema_frame, missing):
    settings = inputs(feature_columns=["f1"], categorical_columns=[])
    del settings[missing]
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        Vantel(schema_frame, settings)


# --- output and prediction verification -------------------------------------------------


@pytest.fixture(scope="module")
def scored(spark):
    return scored_frame(spark, count=60)


@pytest.mark.spark
def test_valid_construction_runs_three_jobs_and_logs_in_order(spark, scored, caplog):
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    with JobCounter(spark) as jobs:
        trainer = Vantel(scored, inputs())
    assert jobs.jobs == 3
    assert sorted(trainer.class_labels) == [0, 1] and sorted(trainer.predicted_labels) == [0, 1]
    assert trainer.missing_labels == []
    assert list(vars(trainer))[20:] == ["model_type", "predicted_labels"]
    logged = records(caplog)
    first_row = scored.limit(1).collect()[0].asDict()
    assert (
        logged
        == [
            "Fetched a single row from training data to determine length of probability array. "
            f"Row: {first_row}"
        ]
        + OK_RECORDS
    )
    assert trainer.spark_df is scored


@pytest.mark.spark
@pytest.mark.parametrize(
    ("labels", "label_type", "vector"),
    [
        ((0, 1), "int", True),
        ((0.0, 1.0), "double", False),
        (("no", "yes"), "string", False),
        (("no", "yes"), "string", True),
    ],
)
def test_label_types_and_vector_probabilities(spark, labels, label_type, vector):
    frame = scored_frame(spark, count=40, labels=labels, label_type=label_type, vector=vector)
    trainer = Vantel(frame, inputs())
    assert sorted(trainer.class_labels) == sorted(labels)


def _frame(spark, rows, label_type="int"):
    return spark.createDataFrame(
        rows, f"f1 double, label {label_type}, pred {label_type}, prob array<double>"
    )


def _settings(**overrides):
    return inputs(feature_columns=["f1"], categorical_columns=[], **overrides)


@pytest.mark.spark
@pytest.mark.parametrize(
    ("rows", "model_type", "message", "counts"),
    [
        (
            [(1.0, 0, 0, [0.2, 0.3, 0.5]), (2.0, 1, 1, [0.1, 0.1, 0.8])],
            "binary",
            "Probability column should be a vector of size 2 for binary model type",
            1,
        ),
        (
            [(1.0, 0, 0, [0.2, 0.8]), (1.0, 1, 1, [0.2, 0.8]), (1.0, 2, 1, [0.2, 0.8])],
            "binary",
            "The unique label count:3 does not match probability vector shape:2",
            2,
        ),
        (
            [(1.0, 0, 0, [0.2, 0.8]), (1.0, 1, 1, [0.2, 0.8]), (1.0, None, 1, [0.2, 0.8])],
            None,
            "The unique label count:3 does not match probability vector shape:2",
            2,
        ),
    ],
)
def test_probability_length_and_label_count_refusals(
    spark, caplog, rows, model_type, message, counts
):
    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    trainer = Vantel.__new__(Vantel)
    with JobCounter(spark) as jobs, pytest.raises(Exception) as info:
        trainer.__init__(_frame(spark, rows), _settings(model_type=model_type))
    assert type(info.value) is Exception and str(info.value) == message
    assert jobs.jobs == counts
    assert len(records(caplog)) == 1 and records(caplog)[0].startswith("Fetched a single row")
    assert not hasattr(trainer, "predicted_labels")


@pytest.mark.spark
@pytest.mark.parametrize(("predictions", "missing"), [((0, 1, 2), [2]), ((0, None), [None])])
def test_predictions_outside_the_labels_are_refused(spark, predictions, missing):
    rows = [(1.0, i % 2, p, [0.4, 0.6]) for i, p in enumerate(predictions)]
    trainer = Vantel.__new__(Vantel)
    with pytest.raises(Exception) as info:
        trainer.__init__(_frame(spark, rows), _settings())
    assert trainer.missing_labels == missing
    assert str(info.value) == (
        f"The model predictions '{missing}' are not present in class labels "
        f"'{trainer.class_labels}' in the training data."
    )


@pytest.mark.spark
@pytest.mark.parametrize(
    ("rows", "model_type", "class_count"),
    [
        # a model that never predicts a class passes
        ([(1.0, 0, 1, [0.4, 0.6]), (1.0, 1, 1, [0.3, 0.7])], "binary", 2),
        # any other model type takes the first row's length, here 1 ...
        ([(1.0, 0, 0, [1.0])], "multiclass", 1),
        # ... and three, while a later row of another length goes unnoticed
        ([(1.0, 0, 0, [0.1, 0.2, 0.7]), (1.0, 1, 1, [1.0]), (1.0, 2, 2, [0.5, 0.5])], None, 3),
    ],
)
def test_accepted_shapes(spark, rows, model_type, class_count):
    trainer = Vantel(_frame(spark, rows), _settings(model_type=model_type))
    assert len(trainer.class_labels) == class_count and trainer.missing_labels == []


@pytest.mark.spark
@pytest.mark.parametrize(
    ("rows", "error", "message"),
    [
        ([], IndexError, "list index out of range"),
        ([(1.0, 0, 0, None)], TypeError, "object of type 'NoneType' has no len()"),
    ],
)
def test_empty_frame_and_null_first_probability(spark, rows, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Vantel(_frame(spark, rows), _settings())


@pytest.mark.spark
@pytest.mark.parametrize(
    ("count", "type_name"), [(True, "bool"), (None, "NoneType"), (2.0, "float")]
)
def test_verify_predictions_takes_exactly_an_int(scored, count, type_name):
    trainer = Vantel(scored, inputs())
    with pytest.raises(TypeError) as info:
        trainer._Vantel__verify_predictions(count)
    assert str(info.value) == (
        f"Argument 'unique_label_count' has incorrect type (expected int, got {type_name})"
    )


@pytest.mark.spark
def test_steps_are_looked_up_on_the_instance(scored, caplog):
    """A subclass's step replaces the class's own, as with any Python class."""
    calls = []

    class Counting(Vantel):
        def _Vantel__get_unique_values(self, col_name):
            calls.append(col_name)
            return super()._Vantel__get_unique_values(col_name)

    caplog.set_level(logging.INFO, logger=VANTEL_LOGGER)
    Counting(scored, inputs())
    assert calls == ["label", "pred"]

    class Other(logging.Logger):
        pass

    replaced = Other("replaced")
    seen = []
    replaced.info = seen.append
    original = vantel.logger
    vantel.logger = replaced
    try:
        Vantel(scored, inputs())
    finally:
        vantel.logger = original
    assert seen[1:] == OK_RECORDS
