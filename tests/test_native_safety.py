"""The native layer under garbage collection and threads, and the statements it carries out
itself (`from ... import`, unpacking, `except`) failing with the interpreter's own texts.

The first two tests provoke their fault in a child interpreter: a collection forced inside one
allocation of the native code, whose callback replaces a method or releases the GIL there."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

from brenvo_utils.common.security import authenticator, user
from brenvo_utils.drift.batch.vantel import Vantel
from brenvo_utils.joblib.utils import constants

CHILD_TIMEOUT = 120


def run_child(script: str, **environment: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, **environment)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["PYTHONMALLOC"] = "malloc"  # the sanitizer poisons freed memory (make sanitize)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        env=env,
    )


# A collection at every allocation of a tracked object: after each one the callback leaves
# one more new object than it frees, so the next allocation starts the next collection.
EVERY_ALLOCATION_COLLECTS = """
    import gc
    keep = []
    def collect_at_every_allocation(hook):
        def callback(phase, info):
            hook(phase)
            if phase == "stop":
                keep.append([[]])
        gc.collect()
        keep.append([[]])
        gc.set_threshold(1)
        gc.callbacks.append(callback)
        return callback
    def stop_collecting(callback):
        gc.callbacks.remove(callback)
        gc.set_threshold(700)
"""


def test_method_replaced_while_making_the_instance_is_not_called_after_free():
    # While authenticate() makes the variant object, the collection that the allocation starts
    # replaces the class's __init__ with another native one, freeing the one looked up before.
    # With freed memory poisoned (PYTHONMALLOC=debug), calling it would crash.
    result = run_child(
        EVERY_ALLOCATION_COLLECTS
        + """
    import importlib.util, os
    import brenvo_utils.common.security.authenticator as auth

    found = importlib.util.find_spec(auth.__name__)
    fresh_inits = []
    for _ in range(60):
        copy = importlib.util.module_from_spec(found)
        found.loader.exec_module(copy)
        fresh_inits.append(copy.CloudTokenAuthenticator.__init__)
        del copy.CloudTokenAuthenticator.__init__  # the list holds the only reference

    class Reached(Exception):
        pass

    def validate(self):
        raise Reached(type(self).__init__.__qualname__)

    auth.CloudTokenAuthenticator.validate = validate
    os.environ["BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL"] = "http://127.0.0.1:9/"
    authenticator = auth.Authenticator("Bearer token")

    def replace_init(phase):
        if phase == "stop" and fresh_inits:
            auth.CloudTokenAuthenticator.__init__ = fresh_inits.pop()

    callback = collect_at_every_allocation(replace_init)
    try:
        authenticator.authenticate()
    except Reached as reached:
        print("validated", reached, 60 - len(fresh_inits) > 0)
    finally:
        stop_collecting(callback)
    """,
        PYTHONMALLOC="debug",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["validated", "CloudTokenAuthenticator.__init__", "True"]


def test_first_concurrent_use_does_not_hang():
    # The first authenticate() of the process makes its first keyword call; a collection in
    # it releases the GIL (the callback sleeps) and a second thread reaches the same call.
    script = (
        EVERY_ALLOCATION_COLLECTS
        + """
    import os, tempfile, threading, time
    import brenvo_utils.common.security.authenticator as auth

    with tempfile.NamedTemporaryFile("w", delete=False) as creds:
        creds.write("quor-secret")
    auth.QUOR_SERVICE_CREDENTIALS_PATH = creds.name
    os.environ["BRENVO_VYX"] = "true"
    os.environ["BRENVO_VYX_IAM_PUBLIC_KEYS_URL"] = "http://127.0.0.1:9/"
    first, second = (auth.Authenticator("Bearer quor-secret") for _ in range(2))
    go = threading.Event()
    results = []
    main = threading.get_ident()

    def run_second():
        go.wait()
        results.append(second.authenticate()["sub_type"])

    thread = threading.Thread(target=run_second)
    thread.start()
    armed = True

    def let_the_other_thread_in(phase):
        global armed
        if armed and phase == "start" and threading.get_ident() == main:
            armed = False
            go.set()
            time.sleep(0.5)  # releases the GIL inside the allocation

    callback = collect_at_every_allocation(let_the_other_thread_in)
    results.append(first.authenticate()["sub_type"])
    stop_collecting(callback)
    thread.join(30)
    print(*sorted(results), armed)
    """
    )
    try:
        result = run_child(script)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the two threads hung for {CHILD_TIMEOUT} s")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ServiceId", "ServiceId", "False"]


# --- from ... import ---------------------------------------------------------------------------


def interpreter_error(statement: str, namespace: dict | None = None) -> BaseException:
    try:
        exec(statement, {} if namespace is None else namespace)
    except BaseException as error:  # the interpreter's own error, to compare with
        return error
    raise AssertionError(f"{statement!r} did not fail")


def execute_fresh(module):
    """Runs a new copy of a native module's body, as a first import would."""
    found = importlib.util.find_spec(module.__name__)
    copy = importlib.util.module_from_spec(found)
    found.loader.exec_module(copy)
    return copy


@pytest.mark.parametrize("module", [user, authenticator], ids=["user", "authenticator"])
def test_module_body_import_of_a_missing_name(monkeypatch, module):
    monkeypatch.delattr(constants, "SERVICE_ID")
    expected = interpreter_error("from brenvo_utils.joblib.utils.constants import SERVICE_ID")
    with pytest.raises(ImportError) as raised:
        execute_fresh(module)
    assert type(raised.value) is type(expected) is ImportError
    assert str(raised.value) == str(expected)
    assert (raised.value.name, raised.value.path) == (expected.name, expected.path)
    assert "cannot import name 'SERVICE_ID' from 'brenvo_utils.joblib.utils.constants' (" in str(
        expected
    )


def test_module_body_honours_a_replaced_import_hook(monkeypatch):
    import builtins

    seen = []
    original = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, fromlist))
        return original(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    execute_fresh(user)
    assert seen == [("brenvo_utils.joblib.utils.constants", ("SERVICE_ID",))]


# --- unpacking ---------------------------------------------------------------------------------


class StandInFrame:
    """The least of a DataFrame that construction reads before Spark runs anything: its columns
    and dtypes (a real frame's dtypes are always pairs; these provoke unpacking errors)."""

    columns = ["f", "label", "pred", "prob"]

    def __init__(self, pair):
        self.dtypes = [("f", "double"), pair]


@pytest.mark.parametrize(
    "pair",
    [None, 7, ("label",), ("label", "int", "extra"), "abc"],
    ids=["none", "int", "one", "three", "str"],
)
def test_unpacking_fails_as_the_interpreter_does(pair):
    settings = {
        "model_type": "binary",
        "feature_columns": ["f"],
        "categorical_columns": [],
        "label_column": "label",
        "prediction": "pred",
        "probability": "prob",
    }
    expected = interpreter_error("name, type_name = pair", {"pair": pair})
    with pytest.raises(type(expected)) as raised:
        Vantel(StandInFrame(pair), settings)
    assert str(raised.value) == str(expected)


# --- except ------------------------------------------------------------------------------------


@pytest.mark.parametrize("clause", ["not a class", (ValueError, 3)], ids=["str", "tuple"])
def test_except_clause_that_is_not_an_exception_class(monkeypatch, clause):
    import types

    import jwt

    fake_jwt = types.SimpleNamespace(**vars(jwt))
    fake_jwt.ExpiredSignatureError = clause
    monkeypatch.setattr(authenticator, "jwt", fake_jwt)
    monkeypatch.setattr(authenticator, "get_cloud_pubkey", lambda token, url: 1 / 0)
    monkeypatch.setenv("BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL", "http://127.0.0.1:9/")
    monkeypatch.delenv("BRENVO_VYX", raising=False)
    expected = interpreter_error("try:\n    1 / 0\nexcept clause:\n    pass", {"clause": clause})
    with pytest.raises(TypeError) as raised:
        authenticator.Authenticator("Bearer token").authenticate()
    assert str(raised.value) == str(expected)
    assert isinstance(raised.value.__context__, ZeroDivisionError)


# --- subinterpreters ---------------------------------------------------------------------------


@pytest.mark.skipif(
    importlib.util.find_spec("_interpreters") is None, reason="needs 3.13's _interpreters"
)
def test_isolated_subinterpreter_is_refused():
    # The modules' constants and function type are made once per process, so an interpreter
    # with its own object allocator must not import them, even when it shares the GIL.
    result = run_child(
        """
    import _interpreters
    config = _interpreters.new_config("isolated", gil="shared")
    interpreter = _interpreters.create(config)
    failure = _interpreters.run_string(interpreter, "import brenvo_utils.common.security.user")
    _interpreters.destroy(interpreter)
    print(failure.type.__name__, failure.msg)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(maxsplit=1) == [
        "ImportError",
        "module brenvo_utils.common.security.user does not support loading in subinterpreters\n",
    ]
