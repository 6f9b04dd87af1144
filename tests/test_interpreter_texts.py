"""Errors that the native layer raises itself, compared with what the running interpreter raises
for the same Python: argument binding of every native function, and the attributes a traceback
reads (NameError.name, ImportError.name_from from 3.12). Texts differ between interpreter
versions (3.13 suggests a close parameter name for an unexpected keyword), so nothing here is
written down: each expected error is made by the interpreter the suite runs on."""

import importlib.util
import inspect
import sys
import types

import pytest

from brenvo_utils.common.security import authenticator, user
from brenvo_utils.drift.batch import vantel
from brenvo_utils.joblib.utils import constants

MODULES = [user, authenticator, vantel]


def is_native(function) -> bool:
    kind = type(function)
    return kind.__name__ == "function" and kind is not types.FunctionType


def native_functions():
    """Every native function the modules define: module-level (also behind a wrapper), methods,
    static methods and property accessors of the classes they define."""
    found = {}

    def add(candidate):
        for function in (candidate, getattr(candidate, "__wrapped__", None)):
            if is_native(function):
                found[id(function)] = function

    for module in MODULES:
        for value in vars(module).values():
            add(value)
            if isinstance(value, type) and value.__module__ == module.__name__:
                for member in vars(value).values():
                    add(member)
                    add(getattr(member, "__func__", None))
                    add(getattr(member, "fget", None))
                    add(getattr(member, "fset", None))
    return sorted(found.values(), key=lambda function: function.__qualname__)


NATIVE = native_functions()


def python_twin(native):
    """A plain function with the native one's parameters, defaults and qualified name."""
    namespace = {}
    exec(f"def twin{inspect.signature(native)}:\n    pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = native.__qualname__
    return twin


def failure(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError as error:
        return error
    return None


def params(function):
    return list(inspect.signature(function).parameters.values())


def typo(name: str) -> str:
    return name + name[-1]  # close enough for the interpreter's suggestion, when it makes one


# Each case builds the arguments of a call that binding must reject, from the parameters.
CASES = {
    "no arguments": lambda ps: ((), {}),
    "one too many": lambda ps: ((None,) * (len(ps) + 1), {}),
    "unknown keyword": lambda ps: ((), {"no_such_parameter": None}),
    "close keyword": lambda ps: ((), {typo(ps[-1].name): None}),
    "close keyword after positionals": lambda ps: ((None,) * len(ps), {typo(ps[0].name): None}),
    "too many and a keyword": lambda ps: ((None,) * (len(ps) + 2), {ps[0].name: None}),
    "multiple values": lambda ps: ((None,), {ps[0].name: None}),
    "only the last by keyword": lambda ps: ((), {ps[-1].name: None}),
}


def test_every_module_defines_native_functions():
    qualnames = {function.__qualname__ for function in NATIVE}
    assert {"User.__init__", "Authenticator.authenticate", "Vantel.generate_vantel"} <= qualnames


@pytest.mark.parametrize("bound", [False, True], ids=["function", "bound method"])
@pytest.mark.parametrize("case", list(CASES))
def test_argument_errors_are_the_interpreters(case, bound):
    compared, differences = 0, []
    for native in NATIVE:
        twin = python_twin(native)
        parameters = params(native)
        if not parameters:
            continue
        if bound:
            if parameters[0].name != "self":
                continue
            instance = object()
            native, twin = native.__get__(instance), twin.__get__(instance)
            parameters = parameters[1:]
            if not parameters:
                continue
        args, kwargs = CASES[case](parameters)
        expected = failure(twin, args, kwargs)
        if expected is None:
            continue  # the call binds: nothing to compare, and the body must not run
        compared += 1
        raised = failure(native, args, kwargs)
        if raised is None or str(raised) != str(expected):
            differences.append((native.__qualname__, str(raised), str(expected)))
    assert compared > 0
    assert differences == []


@pytest.mark.skipif(sys.version_info < (3, 13), reason="suggestions in argument errors from 3.13")
def test_close_keyword_is_suggested_on_313():
    with pytest.raises(TypeError) as raised:
        user.User(userr={})
    assert str(raised.value) == (
        "User.__init__() got an unexpected keyword argument 'userr'. Did you mean 'user'?"
    )


def fresh(module):
    """A new copy of a native module, as a first import makes it (its functions are new)."""
    found = importlib.util.find_spec(module.__name__)
    copy = importlib.util.module_from_spec(found)
    found.loader.exec_module(copy)
    return copy


def test_functions_have_the_interpreters_attributes():
    # __type_params__ exists from 3.12, () until a tuple is set; other values are refused.
    native = fresh(user).User.__init__
    twin = python_twin(native)
    assert hasattr(native, "__type_params__") == hasattr(twin, "__type_params__")
    if hasattr(twin, "__type_params__"):
        assert native.__type_params__ == twin.__type_params__ == ()
        for function in (native, twin):
            function.__type_params__ = ("T",)
            assert function.__type_params__ == ("T",)
            assert "__type_params__" not in function.__dict__
        for value in (["T"], None):
            messages = []
            for function in (native, twin):
                with pytest.raises(TypeError) as raised:
                    function.__type_params__ = value
                messages.append(str(raised.value))
            assert messages[0] == messages[1]


def same_error(raised: BaseException, expected: BaseException, *attributes: str):
    assert type(raised) is type(expected)
    assert str(raised) == str(expected)
    for attribute in attributes:
        assert getattr(raised, attribute, "unset") == getattr(expected, attribute, "unset")


def test_name_error_carries_the_name(monkeypatch):
    monkeypatch.delattr(user, "SERVICE_ID")
    with pytest.raises(NameError) as raised:
        user.User({"account": {}})
    try:
        exec("SERVICE_ID", {})
    except NameError as error:
        same_error(raised.value, error, "name")
    assert raised.value.name == "SERVICE_ID"


def test_import_error_carries_what_was_imported(monkeypatch):
    # name_from is set from 3.12; on 3.11 neither error has it.
    monkeypatch.delattr(constants, "SERVICE_ID")
    try:
        exec("from brenvo_utils.joblib.utils.constants import SERVICE_ID", {})
    except ImportError as error:
        expected = error
    with pytest.raises(ImportError) as raised:
        fresh(user)
    same_error(raised.value, expected, "name", "path", "name_from")
