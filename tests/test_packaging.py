"""The built modules: what they link against, what they export, and how they import."""

import importlib
import pathlib
import shutil
import subprocess
import sys

import pytest

import brenvo_utils

PACKAGE_DIR = pathlib.Path(brenvo_utils.__file__).parent
NATIVE_MODULES = {
    "user": "brenvo_utils.common.security.user",
    "authenticator": "brenvo_utils.common.security.authenticator",
    "vantel": "brenvo_utils.drift.batch.vantel",
    "estimate": "brenvo_utils.drift.batch.estimate",
}
ALLOWED_NEEDED = {"libc.so.6", "libpthread.so.0", "libm.so.6", "libdl.so.2", "ld-linux-x86-64.so.2"}


def _shared_objects():
    return sorted(PACKAGE_DIR.rglob("*.so"))


def test_every_native_module_is_built():
    stems = {path.name.split(".")[0] for path in _shared_objects()}
    assert stems == set(NATIVE_MODULES)


def test_installed_package_is_used():
    # The tests must exercise the installed build, never the source tree.
    assert "site-packages" in str(PACKAGE_DIR) or "/site-" in str(PACKAGE_DIR)
    assert not list(PACKAGE_DIR.rglob("*.cpp"))


def assert_links_only_glibc_and_exports_only_its_init(path):
    """A module needs nothing but glibc, exports nothing but PyInit_<name>, and keeps no
    pybind11 state that another module could share."""
    dynamic = subprocess.run(
        ["readelf", "-d", str(path)], check=True, capture_output=True, text=True
    ).stdout
    needed = {
        line.split("[")[1].split("]")[0] for line in dynamic.splitlines() if "(NEEDED)" in line
    }
    assert needed <= ALLOWED_NEEDED, needed
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    stem = path.name.split(".")[0]
    assert exported == {f"PyInit_{stem}"}
    assert b"pybind11_internals" not in path.read_bytes()


@pytest.mark.skipif(not shutil.which("readelf"), reason="needs binutils")
@pytest.mark.parametrize("path", _shared_objects(), ids=lambda p: p.name.split(".")[0])
def test_links_only_glibc_and_exports_only_its_init(path):
    assert_links_only_glibc_and_exports_only_its_init(path)


def test_module_namespaces_bind_in_order():
    script = (
        "import importlib, json, sys\n"
        "names = {m: [n for n in vars(importlib.import_module(m)) if not n.startswith('__')]"
        f" for m in {sorted(NATIVE_MODULES.values())!r}}}\n"
        "print(json.dumps(names))\n"
    )
    import json

    output = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True
    ).stdout
    names = json.loads(output)
    assert names["brenvo_utils.common.security.user"] == ["SERVICE_ID", "User"]
    if "Vantel" in names["brenvo_utils.drift.batch.vantel"]:
        assert names["brenvo_utils.drift.batch.vantel"] == [
            "json", "logging", "uuid", "np", "F", "DDM_LABEL_COLUMN", "PROBABILITY_DIFFERENCE",
            "Pipeline", "GBTClassifier", "BinaryClassificationEvaluator", "StringIndexer",
            "VectorAssembler", "CrossValidator", "ParamGridBuilder", "IllegalArgumentException",
            "logger", "Vantel",
        ]  # fmt: skip
    assert names["brenvo_utils.drift.batch.estimate"] == [
        "json", "numpy", "os", "threading", "warnings", "weakref", "F", "PipelineModel",
        "Bucketizer", "IsotonicRegression", "AnalysisException", "DataFrame", "SparkSession",
        "Window", "Vantel", "calibrators", "fit_locks", "estimate_accuracy", "AccuracyEstimator",
        "fit_estimator",
    ]  # fmt: skip
    if "Authenticator" in names["brenvo_utils.common.security.authenticator"]:
        assert names["brenvo_utils.common.security.authenticator"] == [
            "re", "RLock", "jwt", "PyJWK", "Env", "RestUtil", "SERVICE_ID", "cached", "TTLCache",
            "ALL_ASYMMETRIC_ALGORITHMS", "INTERNAL_SERVICE", "QUOR_SERVICE_CREDENTIALS_PATH",
            "Authenticator", "CloudTokenAuthenticator", "VYXTokenAuthenticator",
            "cloud_pubkey_cache_lock", "get_cloud_pubkey", "vyx_pubkey_cache_lock",
            "get_vyx_pubkey", "CLOUD_KEY_CACHE_BY_KID", "cloud_key_cache_lock", "cloud_key_cache",
            "cloud_key_set_cache", "cloud_key_set_fetches", "get_cloud_pubkey_by_kid",
        ]  # fmt: skip


@pytest.mark.parametrize("module", sorted(NATIVE_MODULES.values()))
def test_modules_have_no_docstring_and_import_from_the_package(module):
    imported = importlib.import_module(module)
    assert imported.__doc__ is None
    assert pathlib.Path(imported.__file__).is_relative_to(PACKAGE_DIR)
