// AccuracyEstimator: a fitted estimate kept apart from its trainer. fit_estimator() takes a trained
// Vantel's drift model, its calibrator and the settings an estimate reads; the estimator then
// estimates without the trainer or its rows, and saves to a folder that load() reads back in
// another process, on any file system Spark reads and writes:
//     <path>/metadata/            one line of JSON: format, version, settings; written last
//     <path>/drift_model/         the drift model (Spark ML's own writer)
//     <path>/calibration/         the isotonic calibration of the client model's confidence
//     <path>/calibration_blocks/  the Bucketizers of the calibration's blocks
// A save first marks the folder's metadata incomplete and only marks it complete once every part
// is written: an interrupted save, or one overwritten halfway, never loads as a whole one.
// Folders and metadata go through Spark's readers and writers only (DataFrame text, Spark ML),
// so saving and loading work on a classic session and over Spark Connect alike.
#include "estimate.hpp"

#include <array>
#include <string>
#include <utility>

namespace estimation {

// ---------------------------------------------------------------------------------------------
// What an estimator holds

// The trainer's settings an estimate reads, kept under the trainer's own names.
std::array<PyObject *, 10> trainer_settings() {
    return {BRENVO_NAME("build_id"),           BRENVO_NAME("class_labels"),
            BRENVO_NAME("feature_columns"),    BRENVO_NAME("categorical_columns"),
            BRENVO_NAME("probability"),        BRENVO_NAME("prediction"),
            BRENVO_NAME("label_column"),       BRENVO_NAME("ddm_label_col"),
            BRENVO_NAME("ddm_prediction_col"), BRENVO_NAME("ddm_probability_diff_col")};
}

// What the fit found: the features' types in training, the client model's accuracy on the
// trainer's labelled rows, the correctness model's bins and coefficients, the calibration
// blocks' row counts, the reference of the inputs' drift. Plain numbers, texts, booleans and
// tuples: they are saved as JSON.
std::array<PyObject *, 6> fitted_settings() {
    return {BRENVO_NAME("feature_types"), BRENVO_NAME("reference"),
            BRENVO_NAME("bins"),          BRENVO_NAME("coefficients"),
            BRENVO_NAME("block_rows"),    BRENVO_NAME("drift_reference")};
}

// The Spark ML models: the attribute that holds each, and its folder in a save.
std::array<std::pair<PyObject *, const char *>, 3> model_parts() {
    return {{{BRENVO_NAME("ddm_model"), "drift_model"},
             {BRENVO_NAME("calibration"), "calibration"},
             {BRENVO_NAME("blocks"), "calibration_blocks"}}};
}

// The name a save's metadata carries, so that another folder's JSON is not taken for one.
constexpr const char *format_name = "brenvo_utils.drift.batch.estimate.AccuracyEstimator";

py::object set_item(py::handle mapping, PyObject *key, py::handle value) {
    brenvo::check(PyObject_SetItem(mapping.ptr(), key, value.ptr()));
    return py::none();
}

// list(value): the estimator's own copy of a trainer's list, None kept.
py::object list_copy(py::handle value) {
    return value.is_none() ? py::none() : brenvo::steal(PySequence_List(value.ptr()));
}

py::object estimator_init(Call &call) {
    auto args = call.bind<5>();
    py::handle self = args[0];
    py::handle settings = args[4];
    brenvo::require_exact_type(settings, &PyDict_Type, "settings");
    auto take = [&](PyObject *name) {
        PyObject *found = PyDict_GetItemWithError(settings.ptr(), name);
        if (found == nullptr && PyErr_Occurred()) {
            brenvo::throw_python_error();
        }
        py::object value = found == nullptr ? py::object() : brenvo::borrow(found);
        if (!value) {
            brenvo::raise(PyExc_ValueError,
                          brenvo::format("settings lacks '{}'", {brenvo::borrow(name)}));
        }
        brenvo::setattr(self, name, value);
    };
    PyObject *const models[] = {BRENVO_NAME("ddm_model"), BRENVO_NAME("calibration"),
                                BRENVO_NAME("blocks")};
    for (std::size_t index = 0; index < 3; ++index) {
        brenvo::setattr(self, models[index], args[index + 1]);
    }
    for (PyObject *name : trainer_settings()) {
        take(name);
    }
    for (PyObject *name : fitted_settings()) {
        take(name);
    }
    // Estimators saved before the class shares were kept have none: their band stays the narrower
    // one, and class_shift=True refuses.
    PyObject *shares = PyDict_GetItemWithError(settings.ptr(), BRENVO_NAME("class_shares"));
    if (shares == nullptr && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    brenvo::setattr(self, BRENVO_NAME("class_shares"),
                    shares == nullptr ? py::none() : brenvo::borrow(shares));
    return py::none();
}

// The tuple of the trainer's calibrator that estimate_accuracy() unpacks, from an estimator's
// attributes, read now.
py::object kept_entry(py::handle estimator) {
    py::object parts[] = {getattr(estimator, BRENVO_NAME("ddm_model")),
                          getattr(estimator, BRENVO_NAME("calibration")),
                          getattr(estimator, BRENVO_NAME("bins")),
                          getattr(estimator, BRENVO_NAME("coefficients")),
                          getattr(estimator, BRENVO_NAME("reference")),
                          getattr(estimator, BRENVO_NAME("blocks")),
                          getattr(estimator, BRENVO_NAME("block_rows")),
                          getattr(estimator, BRENVO_NAME("drift_reference")),
                          getattr(estimator, BRENVO_NAME("class_shares"))};
    return brenvo::steal(PyTuple_Pack(9, parts[0].ptr(), parts[1].ptr(), parts[2].ptr(),
                                      parts[3].ptr(), parts[4].ptr(), parts[5].ptr(),
                                      parts[6].ptr(), parts[7].ptr(), parts[8].ptr()));
}

// ---------------------------------------------------------------------------------------------
// Fitting

py::object fit_estimator(Call &call) {
    auto args = call.bind<1>();
    py::handle trainer = args[0];
    if (!brenvo::check(
            PyObject_IsInstance(trainer.ptr(), global(call, BRENVO_NAME("Vantel")).ptr()))) {
        brenvo::raise(PyExc_TypeError,
                      brenvo::format("trainer must be a Vantel, not {}", {type_name(trainer)}));
    }
    require_trained(trainer);
    py::object model = getattr(trainer, BRENVO_NAME("ddm_model"));
    auto [fitted_for, isotonic, bins, coefficients, reference, blocks, block_rows, drift, shares] =
        brenvo::unpack<9>(calibrator(call, trainer, model));

    py::object settings = brenvo::steal(PyDict_New());
    for (PyObject *name : trainer_settings()) {
        py::object value = getattr(trainer, name);
        set_item(settings, name, PyList_Check(value.ptr()) ? list_copy(value) : value);
    }
    py::object trained = column_types(getattr(trainer, BRENVO_NAME("spark_df")));
    py::object feature_types = brenvo::steal(PyDict_New());
    brenvo::for_each(getattr(trainer, BRENVO_NAME("feature_columns")), [&](py::handle name) {
        py::object type = brenvo::call_method(trained, BRENVO_NAME("get"), {name});
        if (!type.is_none()) {
            brenvo::check(PyObject_SetItem(feature_types.ptr(), name.ptr(), type.ptr()));
        }
    });
    set_item(settings, BRENVO_NAME("feature_types"), feature_types);
    set_item(settings, BRENVO_NAME("reference"), reference);
    set_item(settings, BRENVO_NAME("bins"), bins);
    set_item(settings, BRENVO_NAME("coefficients"), coefficients);
    set_item(settings, BRENVO_NAME("block_rows"), block_rows);
    set_item(settings, BRENVO_NAME("drift_reference"), drift);
    set_item(settings, BRENVO_NAME("class_shares"), shares);
    return brenvo::call(global(call, BRENVO_NAME("AccuracyEstimator")),
                        {fitted_for, isotonic, blocks, settings});
}

py::object estimator_estimate(Call &call) {
    auto args = call.bind<6>();
    return brenvo::call(global(call, BRENVO_NAME("estimate_accuracy")),
                        {args[0], args[1], args[2], args[3], args[4], args[5]});
}

// ---------------------------------------------------------------------------------------------
// Paths and the session

// os.fspath(path), which must give a text: Spark reads and writes paths as texts.
py::object path_text(Call &call, py::handle path) {
    py::object fspath = getattr(global(call, BRENVO_NAME("os")), BRENVO_NAME("fspath"));
    py::object message = brenvo::format("path must be a text or a path-like object of text, not {}",
                                        {text(Py_TYPE(path.ptr())->tp_name)});
    py::object given;
    try {
        given = brenvo::call(fspath, {path});
    } catch (py::error_already_set &error) {
        if (!brenvo::matches(error, PyExc_TypeError)) {
            throw;
        }
        brenvo::raise_while_handling(error, PyExc_TypeError, message);
    }
    if (!PyUnicode_Check(given.ptr())) {
        brenvo::raise(PyExc_TypeError, message);
    }
    if (PyUnicode_GetLength(given.ptr()) == 0) {
        brenvo::raise(PyExc_ValueError, "path must not be empty");
    }
    return given;
}

py::object part_path(py::handle path, const char *part) {
    py::object base = brenvo::call_method(path, BRENVO_NAME("rstrip"), {text("/")});
    return brenvo::format("{}/{}", {base, text(part)});
}

// The session the estimator reads and writes through: the active one (classic or Connect).
py::object active_session(Call &call, const char *doing) {
    py::object session = brenvo::call_method(global(call, BRENVO_NAME("SparkSession")),
                                             BRENVO_NAME("getActiveSession"));
    if (session.is_none()) {
        brenvo::raise(PyExc_RuntimeError,
                      brenvo::format("No active Spark session: an accuracy estimator is {} "
                                     "through Spark, so start or activate a session first.",
                                     {text(doing)}));
    }
    return session;
}

// Whether `error` is Spark's refusal of a path that does not exist.
bool path_not_found(Call &call, py::error_already_set &error) {
    if (!brenvo::matches(error, global(call, BRENVO_NAME("AnalysisException")))) {
        return false;
    }
    const std::string message = utf8(brenvo::steal(PyObject_Str(error.value().ptr())));
    return message.find("PATH_NOT_FOUND") != std::string::npos ||
           message.find("Path does not exist") != std::string::npos;
}

// Whether anything exists at `path`: the files of a folder listed by a reader (on the driver, no
// job); a path that does not exist is refused by the reader.
bool path_exists(Call &call, py::handle session, py::handle path) {
    try {
        py::object reader = getattr(session, BRENVO_NAME("read"));
        reader = brenvo::call_method(reader, BRENVO_NAME("format"), {text("binaryFile")});
        reader = brenvo::call_method(reader, BRENVO_NAME("option"),
                                     {text("recursiveFileLookup"), text("true")});
        py::object frame = brenvo::call_method(reader, BRENVO_NAME("load"), {path});
        brenvo::call_method(frame, BRENVO_NAME("inputFiles"));
        return true;
    } catch (py::error_already_set &error) {
        if (path_not_found(call, error)) {
            return false;
        }
        throw;
    }
}

// The metadata: one line of JSON written as a text folder (Spark's committer moves it in whole).
void write_metadata(Call &call, py::handle session, py::handle path, py::handle metadata) {
    py::object line = brenvo::call(getattr(global(call, BRENVO_NAME("json")), BRENVO_NAME("dumps")),
                                   {metadata}, {{BRENVO_NAME("allow_nan"), Py_False}});
    py::object row = brenvo::steal(PyTuple_Pack(1, line.ptr()));
    py::object rows = brenvo::steal(PyList_New(0));
    append(rows, row);
    py::object frame =
        brenvo::call_method(session, BRENVO_NAME("createDataFrame"), {rows, text("value string")});
    frame = brenvo::call_method(frame, BRENVO_NAME("coalesce"), {integer(1)});
    py::object writer = getattr(frame, BRENVO_NAME("write"));
    writer = brenvo::call_method(writer, BRENVO_NAME("mode"), {text("overwrite")});
    brenvo::call_method(writer, BRENVO_NAME("text"), {part_path(path, "metadata")});
}

py::object metadata_head(py::handle self, bool complete) {
    py::object metadata = brenvo::steal(PyDict_New());
    set_item(metadata, BRENVO_NAME("format"), text(format_name));
    set_item(metadata, BRENVO_NAME("version"), getattr(self, BRENVO_NAME("FORMAT_VERSION")));
    set_item(metadata, BRENVO_NAME("complete"), complete ? py::handle(Py_True) : Py_False);
    return metadata;
}

// ---------------------------------------------------------------------------------------------
// Saving

py::object estimator_save(Call &call) {
    auto args = call.bind<3>();
    py::handle self = args[0];
    py::object path = path_text(call, args[1]);
    const bool overwrite = switch_value(args[2], "overwrite");
    py::object session = active_session(call, "saved");
    if (!overwrite && path_exists(call, session, path)) {
        brenvo::raise(PyExc_FileExistsError,
                      brenvo::format("The path '{}' already exists; save(path, overwrite=True) "
                                     "replaces the accuracy estimator it holds.",
                                     {path}));
    }
    // Everything the metadata will say, gathered before the folder changes: a setting that JSON
    // cannot hold fails here, with the folder as it was.
    py::object complete = metadata_head(self, true);
    py::object settings = brenvo::steal(PyDict_New());
    for (PyObject *name : trainer_settings()) {
        set_item(settings, name, getattr(self, name));
    }
    for (PyObject *name : fitted_settings()) {
        set_item(settings, name, getattr(self, name));
    }
    py::object shares = getattr(self, BRENVO_NAME("class_shares"));
    if (!shares.is_none()) {
        set_item(settings, BRENVO_NAME("class_shares"), shares);
    }
    set_item(complete, BRENVO_NAME("settings"), settings);
    set_item(complete, BRENVO_NAME("spark_version"), getattr(session, BRENVO_NAME("version")));
    brenvo::call(getattr(global(call, BRENVO_NAME("json")), BRENVO_NAME("dumps")), {complete},
                 {{BRENVO_NAME("allow_nan"), Py_False}});

    write_metadata(call, session, path, metadata_head(self, false));
    for (const auto &[attribute, part] : model_parts()) {
        py::object writer = brenvo::call_method(getattr(self, attribute), BRENVO_NAME("write"));
        writer = brenvo::call_method(writer, BRENVO_NAME("overwrite"));
        brenvo::call_method(writer, BRENVO_NAME("save"), {part_path(path, part)});
    }
    write_metadata(call, session, path, complete);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Loading

[[noreturn]] void refuse_folder(py::handle path, const char *problem,
                                std::initializer_list<py::handle> values = {}) {
    py::object detail = brenvo::format(problem, values);
    brenvo::raise(
        PyExc_ValueError,
        brenvo::format("'{}' is not a complete saved accuracy estimator: {}", {path, detail}));
}

// The first line of an error's text: a JVM error's text goes on with its stack.
py::object first_line(py::error_already_set &error) {
    py::object message = brenvo::steal(PyObject_Str(error.value().ptr()));
    py::object stripped = brenvo::call_method(message, BRENVO_NAME("strip"));
    py::object lines = brenvo::call_method(stripped, BRENVO_NAME("splitlines"));
    return PyList_GET_SIZE(lines.ptr()) > 0 ? brenvo::borrow(PyList_GET_ITEM(lines.ptr(), 0))
                                            : text("");
}

// The metadata's JSON text; a missing path or a folder without metadata is refused.
py::object read_metadata(Call &call, py::handle session, py::handle path) {
    py::object lines;
    try {
        py::object reader = getattr(session, BRENVO_NAME("read"));
        py::object frame =
            brenvo::call(getattr(reader, BRENVO_NAME("text")), {part_path(path, "metadata")},
                         {{BRENVO_NAME("wholetext"), Py_True}});
        lines = brenvo::call_method(frame, BRENVO_NAME("collect"));
    } catch (py::error_already_set &error) {
        if (!path_not_found(call, error)) {
            if (!brenvo::matches(error, PyExc_Exception)) {
                throw;
            }
            py::object reason = first_line(error);
            brenvo::HandlingScope scope(error);
            refuse_folder(path, "its metadata cannot be read ({}).", {reason});
        }
        if (!path_exists(call, session, path)) {
            brenvo::raise_while_handling(
                error, PyExc_FileNotFoundError,
                brenvo::format("No saved accuracy estimator at '{}': the path does not exist.",
                               {path}));
        }
        brenvo::HandlingScope scope(error);
        refuse_folder(path, "it has no metadata (a folder that save() did not write, or a save "
                            "that did not finish).");
    }
    if (PyList_GET_SIZE(lines.ptr()) != 1) {
        refuse_folder(path, "its metadata holds {} files, not one.",
                      {integer(static_cast<long>(PyList_GET_SIZE(lines.ptr())))});
    }
    py::object row = brenvo::borrow(PyList_GET_ITEM(lines.ptr(), 0));
    return brenvo::steal(PySequence_GetItem(row.ptr(), 0));
}

// The metadata's dict, checked: this format, a version this code reads, a finished save, every
// setting.
py::object parse_metadata(Call &call, py::handle owner, py::handle path, py::handle line) {
    py::object metadata;
    try {
        metadata =
            brenvo::call(getattr(global(call, BRENVO_NAME("json")), BRENVO_NAME("loads")), {line});
    } catch (py::error_already_set &error) {
        if (!brenvo::matches(error, PyExc_ValueError)) {
            throw;
        }
        brenvo::HandlingScope scope(error);
        refuse_folder(path, "its metadata is not JSON.");
    }
    if (!PyDict_Check(metadata.ptr()) ||
        !brenvo::equal(brenvo::call_method(metadata, BRENVO_NAME("get"), {text("format")}),
                       text(format_name))) {
        refuse_folder(path, "its metadata is not an accuracy estimator's.");
    }
    py::object version = brenvo::call_method(metadata, BRENVO_NAME("get"), {text("version")});
    py::object readable = getattr(owner, BRENVO_NAME("FORMAT_VERSION"));
    if (!PyLong_CheckExact(version.ptr()) || as_long_value(version) < 1) {
        refuse_folder(path, "its format version {!r} is unknown.", {version});
    }
    if (brenvo::check(PyObject_RichCompareBool(version.ptr(), readable.ptr(), Py_GT))) {
        brenvo::raise(PyExc_ValueError,
                      brenvo::format("The accuracy estimator at '{}' was saved in format version "
                                     "{}, newer than the {} this brenvo_utils reads: load it with "
                                     "the release that saved it, or a newer one.",
                                     {path, version, readable}));
    }
    py::object complete = brenvo::call_method(metadata, BRENVO_NAME("get"), {text("complete")});
    if (complete.ptr() != Py_True) {
        refuse_folder(path, "its save did not finish (interrupted or failed); save it again.");
    }
    py::object settings = brenvo::call_method(metadata, BRENVO_NAME("get"), {text("settings")});
    if (!PyDict_Check(settings.ptr())) {
        refuse_folder(path, "its metadata holds no settings.");
    }
    auto require = [&](PyObject *name) {
        if (!contains(settings, name)) {
            refuse_folder(path, "its metadata lacks the setting '{}'.", {brenvo::borrow(name)});
        }
    };
    for (PyObject *name : trainer_settings()) {
        require(name);
    }
    for (PyObject *name : fitted_settings()) {
        require(name);
    }
    return metadata;
}

// JSON's lists back into the tuples the fit made (bins, coefficients, block counts, the drift
// reference).
py::object as_tuples(py::handle value) {
    if (!PyList_Check(value.ptr())) {
        return brenvo::borrow(value.ptr());
    }
    const Py_ssize_t count = PyList_GET_SIZE(value.ptr());
    py::object tuple = brenvo::steal(PyTuple_New(count));
    for (Py_ssize_t index = 0; index < count; ++index) {
        py::object item = brenvo::borrow(PyList_GET_ITEM(value.ptr(), index));
        PyTuple_SET_ITEM(tuple.ptr(), index, as_tuples(item).release().ptr());
    }
    return tuple;
}

// `hint`: appended to a refusal (the Spark versions, where the save's differs from this one's).
py::object load_part(Call &call, py::handle path, const char *part, py::handle hint) {
    py::object where = part_path(path, part);
    try {
        return brenvo::call_method(global(call, BRENVO_NAME("PipelineModel")), BRENVO_NAME("load"),
                                   {where});
    } catch (py::error_already_set &error) {
        if (!brenvo::matches(error, PyExc_Exception)) {
            throw;
        }
        py::object first = first_line(error);
        brenvo::HandlingScope scope(error);
        refuse_folder(path, "its part '{}' is missing or cannot be read ({}){}.",
                      {text(part), first, hint});
    }
}

py::object estimator_load(Call &call) {
    auto args = call.bind<2>();
    py::handle owner = args[0];
    py::object path = path_text(call, args[1]);
    py::object session = active_session(call, "loaded");
    py::object metadata = parse_metadata(call, owner, path, read_metadata(call, session, path));
    py::object settings = brenvo::steal(PyObject_GetItem(metadata.ptr(), BRENVO_NAME("settings")));
    py::object saved_with =
        brenvo::call_method(metadata, BRENVO_NAME("get"), {text("spark_version")});
    py::object running = getattr(session, BRENVO_NAME("version"));
    py::object hint = text("");
    if (PyUnicode_Check(saved_with.ptr()) && !brenvo::equal(saved_with, running)) {
        hint = brenvo::format("; it was saved with Spark {} and this session runs Spark {}: Spark "
                              "ML reads the models of its own version and older ones",
                              {saved_with, running});
    }
    for (PyObject *name : {BRENVO_NAME("bins"), BRENVO_NAME("coefficients"),
                           BRENVO_NAME("block_rows"), BRENVO_NAME("drift_reference")}) {
        py::object value = brenvo::steal(PyObject_GetItem(settings.ptr(), name));
        set_item(settings, name, as_tuples(value));
    }
    // Saved before the class shares were kept: none.
    PyObject *shares = PyDict_GetItemWithError(settings.ptr(), BRENVO_NAME("class_shares"));
    if (shares == nullptr && PyErr_Occurred()) {
        brenvo::throw_python_error();
    }
    if (shares != nullptr) {
        set_item(settings, BRENVO_NAME("class_shares"), as_tuples(brenvo::borrow(shares)));
    }
    py::object models[3];
    std::size_t index = 0;
    for (const auto &[attribute, part] : model_parts()) {
        (void)attribute;
        models[index++] = load_part(call, path, part, hint);
    }
    return brenvo::call(owner, {models[0], models[1], models[2], settings});
}

// ---------------------------------------------------------------------------------------------
// The class

const char *const accuracy_estimator_doc =
    "The client model's accuracy estimator, fitted on a trained Vantel (fit_estimator()).\n\n"
    "It holds the drift model, the calibration and correctness models, the client model's\n"
    "accuracy on the trainer's labelled rows (`reference`) and the input schema, so it\n"
    "estimates without the trainer: estimate(frame) gives what estimate_accuracy(trainer,\n"
    "frame) gives. save(path) writes it to a folder on any file system Spark writes to, and\n"
    "AccuracyEstimator.load(path) reads it back in another process.";

const FunctionDef estimator_init_def{
    "__init__",
    "AccuracyEstimator.__init__",
    {{{"self"}, {"ddm_model"}, {"calibration"}, {"blocks"}, {"settings"}}},
    estimator_init,
    {{{"settings", "dict"}}}};

const char *const estimate_doc =
    "Estimate the client model's accuracy on `frame`: estimate_accuracy(self, frame, ...).";

const FunctionDef estimator_estimate_def{"estimate",
                                         "AccuracyEstimator.estimate",
                                         {{{"self"},
                                           {"frame"},
                                           {"chunk_column", default_none},
                                           {"tolerance", default_tolerance},
                                           {"max_chunks", default_max_chunks},
                                           {"class_shift", default_none}}},
                                         estimator_estimate,
                                         {},
                                         estimate_doc};

const char *const save_doc =
    "Write the estimator to the folder `path` (local, HDFS, object stores: any path Spark\n"
    "writes to). A path that exists is refused unless `overwrite` is True.";

const FunctionDef estimator_save_def{"save",
                                     "AccuracyEstimator.save",
                                     {{{"self"}, {"path"}, {"overwrite", default_false}}},
                                     estimator_save,
                                     {},
                                     save_doc};

const char *const load_doc =
    "Read an estimator that save() wrote to `path`. A folder that is not one, lacks a part, or\n"
    "comes from a newer format is refused with the path and what is wrong.";

const FunctionDef estimator_load_def{
    "load", "AccuracyEstimator.load", {{{"cls"}, {"path"}}}, estimator_load, {}, load_doc};

const char *const fit_estimator_doc =
    "Fit the accuracy estimator of a trained Vantel, on its labelled rows (once per drift\n"
    "model: later calls reuse the fit), and return it as an AccuracyEstimator.";

const FunctionDef fit_estimator_def{
    "fit_estimator", "fit_estimator", {{{"trainer"}}}, fit_estimator, {}, fit_estimator_doc};

py::object accuracy_estimator_class(brenvo::ModuleBody &body) {
    py::object load = brenvo::steal(PyClassMethod_New(body.function(estimator_load_def).ptr()));
    return body.make_class("AccuracyEstimator", accuracy_estimator_doc,
                           {{"FORMAT_VERSION", integer(1)},
                            {"__init__", body.function(estimator_init_def)},
                            {"estimate", body.function(estimator_estimate_def)},
                            {"save", body.function(estimator_save_def)},
                            {"load", load}});
}

py::object fit_estimator_function(brenvo::ModuleBody &body) {
    return body.function(fit_estimator_def);
}

} // namespace estimation
