"""The portable wheel, installed into a fresh environment that already holds the newest Spark
stack and has no compiler: nothing of the stack moves, and the modules import, train a drift
model and authenticate a token from there.

Run by `make test-wheel`, which builds the wheel and names it in BRENVO_WHEEL."""

import json
import os
import pathlib
import re
import subprocess
import sys
import time
import zipfile

import pytest
from keyservers import sign
from sparkutil import SCORED_SCHEMA, scored_rows
from test_packaging import NATIVE_MODULES, assert_links_only_glibc_and_exports_only_its_init

pytestmark = pytest.mark.wheel

ROOT = pathlib.Path(__file__).resolve().parents[1]
# What a cluster's driver brings: Spark and its companions, and the libraries the package uses.
STACK = ["pyspark", "numpy", "pandas", "tabulate", "PyJWT", "cryptography", "cachetools",
         "requests", "urllib3"]  # fmt: skip
COMPILERS = ["cc", "c++", "gcc", "g++", "clang", "clang++", "zig", "x86_64-linux-gnu-g++"]
OLDEST_GLIBC = (2, 28)

SCRIPT = """
import json, os, sys
import numpy, pyspark
from pyspark.sql import SparkSession
from brenvo_utils.common.security.authenticator import Authenticator
from brenvo_utils.common.security.user import User
from brenvo_utils.drift.batch.vantel import Vantel

spark = (
    SparkSession.builder.master("local[2]")
    .config("spark.ui.enabled", "false")
    .config("spark.ui.showConsoleProgress", "false")
    .config("spark.sql.shuffle.partitions", "2")
    .config("spark.driver.host", "127.0.0.1")
    .config("spark.driver.bindAddress", "127.0.0.1")
    .getOrCreate()
)
spark.sparkContext.setLogLevel("ERROR")
with open(sys.argv[1]) as rows:
    frame = spark.createDataFrame([tuple(r) for r in json.load(rows)], sys.argv[2])
trainer = Vantel(frame, {
    "model_type": "binary", "feature_columns": ["age", "city", "score"],
    "categorical_columns": ["city"], "label_column": "label", "prediction": "pred",
    "probability": "prob",
})
trainer.generate_vantel()
identity = Authenticator("Bearer " + os.environ["TOKEN"]).authenticate()
modules = [Vantel, Authenticator, User]
print(json.dumps({
    "files": [sys.modules[m.__module__].__file__ for m in modules],
    "accuracies": [trainer.base_model_accuracy, trainer.base_predicted_accuracy],
    "user": [User(identity).sub, User(identity).bss_account_id],
    "versions": [pyspark.__version__, numpy.__version__],
}))
spark.stop()
"""


@pytest.fixture(scope="module")
def wheel():
    path = os.environ.get("BRENVO_WHEEL")
    if not path:
        pytest.skip("needs BRENVO_WHEEL: run through `make test-wheel`, which builds the wheel")
    return pathlib.Path(path)


def _freeze(python):
    listing = subprocess.run(
        [python, "-m", "pip", "freeze", "--all"], check=True, capture_output=True, text=True
    ).stdout
    return set(listing.splitlines())


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """A fresh virtual environment holding the newest pinned Spark stack (no build tools)."""
    home = tmp_path_factory.mktemp("stack")
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(home / "env")], check=True)
    python = str(home / "env" / "bin" / "python")
    subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
         "-c", str(ROOT / "constraints" / "newest.txt"), *STACK],
        check=True,
    )  # fmt: skip
    return home, python


@pytest.fixture(scope="module")
def no_compiler(tmp_path_factory):
    """Environment variables under which no C or C++ compiler can be found or named."""
    shadow = tmp_path_factory.mktemp("no-compiler")
    for name in COMPILERS:
        (shadow / name).symlink_to("/bin/false")
    env = dict(os.environ, CC="/bin/false", CXX="/bin/false", LD="/bin/false")
    env["PATH"] = f"{shadow}{os.pathsep}{env['PATH']}"
    env.pop("PYTHONPATH", None)
    return env


@pytest.fixture(scope="module")
def installed(wheel, stack, no_compiler):
    home, python = stack
    before = _freeze(python)
    result = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", str(wheel)],
        env=no_compiler,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return home, python, before, _freeze(python)


def test_wheel_is_tagged_for_glibc_2_28_or_older(wheel):
    tags = re.findall(r"manylinux_(\d+)_(\d+)_x86_64", wheel.name)
    assert tags and max((int(a), int(b)) for a, b in tags) <= OLDEST_GLIBC, wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    assert sorted(pathlib.Path(n).name.split(".")[0] for n in names if n.endswith(".so")) == (
        sorted(NATIVE_MODULES)
    )
    assert not [n for n in names if n.endswith(".cpp")]
    assert {n for n in names if n.endswith(".pyi")} == {
        f"{m.replace('.', '/')}.pyi" for m in NATIVE_MODULES.values()
    }


def test_installing_beside_the_stack_adds_only_the_package(installed):
    _, python, before, after = installed
    assert before - after == set()
    added = [re.split(r"==| @ ", line)[0].lower().replace("_", "-") for line in after - before]
    assert added == ["brenvo-utils"], after - before
    subprocess.run([python, "-m", "pip", "check"], check=True, capture_output=True)


def test_installed_modules_need_only_glibc_up_to_2_28(installed):
    home = installed[0]
    objects = sorted((home / "env" / "lib").rglob("brenvo_utils/**/*.so"))
    assert sorted(p.name.split(".")[0] for p in objects) == sorted(NATIVE_MODULES)
    for path in objects:
        assert_links_only_glibc_and_exports_only_its_init(path)
        symbols = subprocess.run(
            ["readelf", "--dyn-syms", "-W", str(path)], check=True, capture_output=True, text=True
        ).stdout
        versions = {(int(a), int(b)) for a, b in re.findall(r"@GLIBC_(\d+)\.(\d+)", symbols)}
        assert versions and max(versions) <= OLDEST_GLIBC, (path.name, max(versions))


def test_trains_and_authenticates_from_the_wheel(
    installed, no_compiler, key_server, keys, jwks, tmp_path
):
    home, python, before, _ = installed
    rows = tmp_path / "rows.json"
    rows.write_text(json.dumps(scored_rows(200)))
    script = tmp_path / "run.py"
    script.write_text(SCRIPT)
    now = int(time.time())
    claims = {"sub": "wheel-user", "iam_id": "iam-1", "account": {"bss": "acct-1"},
              "iat": now, "exp": now + 600}  # fmt: skip
    token = sign(claims, keys.rsa)
    env = dict(
        no_compiler,
        TOKEN=token,
        BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL=key_server.serve_jwks(jwks),
        PYSPARK_PYTHON=python,
        SPARK_LOCAL_IP="127.0.0.1",
    )
    env.pop("BRENVO_VYX", None)
    schema = SCORED_SCHEMA.format(t="int", p="array<double>")
    result = subprocess.run(
        [python, str(script), str(rows), schema],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    site = home / "env" / "lib"
    assert all(pathlib.Path(f).is_relative_to(site) for f in report["files"]), report["files"]
    assert all(0.0 <= a <= 1.0 for a in report["accuracies"])
    assert report["user"] == ["wheel-user", "acct-1"]
    pinned = {line.split("==")[0].lower(): line.split("==")[1] for line in before if "==" in line}
    assert report["versions"] == [pinned["pyspark"], pinned["numpy"]]
    assert report["versions"][0].startswith("4.") and report["versions"][1].startswith("2.")
