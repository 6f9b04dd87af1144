import gc
import inspect
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brenvo_utils.common.security import user as user_module
from brenvo_utils.common.security.user import User
from brenvo_utils.joblib.utils.constants import SERVICE_ID

ATTRIBUTES = [
    "iam_id",
    "name",
    "email",
    "sub",
    "bss_account_id",
    "identifier",
    "realm_name",
    "_User__is_service_id",
    "iat",
    "exp",
    "plan_name",
    "plan_id",
    "crn",
]

CLAIMS = {
    "iam_id": "iam-1",
    "name": "Ada",
    "email": "ada@example.org",
    "sub": "ada-sub",
    "account": {"bss": "acct-1"},
    "identifier": "ident-1",
    "realmid": "realm-1",
    "sub_type": "User",
    "iat": 100,
    "exp": 200,
}


def test_copies_claims_in_order():
    user = User(CLAIMS)
    assert list(vars(user)) == ATTRIBUTES
    assert vars(user) == {
        "iam_id": "iam-1",
        "name": "Ada",
        "email": "ada@example.org",
        "sub": "ada-sub",
        "bss_account_id": "acct-1",
        "identifier": "ident-1",
        "realm_name": "realm-1",
        "_User__is_service_id": False,
        "iat": 100,
        "exp": 200,
        "plan_name": None,
        "plan_id": None,
        "crn": None,
    }


def test_nested_authn_supplies_the_identity_only():
    claims = dict(
        CLAIMS,
        authn={"iam_id": "nested-iam", "name": "Nested", "email": "n@x", "sub": "nested-sub"},
    )
    user = User(claims)
    assert (user.iam_id, user.name, user.email, user.sub) == (
        "nested-iam",
        "Nested",
        "n@x",
        "nested-sub",
    )
    assert (user.bss_account_id, user.identifier, user.realm_name, user.iat, user.exp) == (
        "acct-1",
        "ident-1",
        "realm-1",
        100,
        200,
    )


@pytest.mark.parametrize("authn", [{}, None, "", 0])
def test_falsy_authn_reads_the_top_level(authn):
    user = User(dict(CLAIMS, authn=authn))
    assert (user.iam_id, user.name, user.sub) == ("iam-1", "Ada", "ada-sub")


@pytest.mark.parametrize(
    "claims, expected",
    [
        ({"email": None, "sub": "s"}, "s"),
        ({"email": "", "sub": "s"}, "s"),
        ({"sub": "s"}, "s"),
        ({}, None),
        ({"authn": {"sub": "inner"}, "sub": "outer"}, "inner"),
    ],
)
def test_email_falls_back_to_sub(claims, expected):
    assert User({"account": {}, **claims}).email == expected


@pytest.mark.parametrize(
    "sub_type, expected",
    [(SERVICE_ID, True), ("User", False), (None, False), (SERVICE_ID.lower(), False)],
)
def test_is_service_id_flag(sub_type, expected):
    user = User({"account": {}, "sub_type": sub_type})
    assert user.is_service_id is expected
    user.is_service_id = SERVICE_ID
    assert user.is_service_id is True
    user.is_service_id = "anything else"
    assert user.is_service_id is False


def test_minimal_claims():
    user = User({"account": {}})
    assert all(value is None for key, value in vars(user).items() if key != "_User__is_service_id")
    assert user.is_service_id is False


def test_service_identity_from_the_authenticator_shape():
    claims = {
        "name": "internal-service",
        "email": "internal-service",
        "sub": "internal-service",
        "sub_type": SERVICE_ID,
        "iam_id": "internal-service",
        "account": {"bss": "internal-service"},
    }
    user = User(claims)
    assert user.is_service_id is True
    assert user.bss_account_id == "internal-service"
    assert (user.identifier, user.realm_name, user.iat, user.exp) == (None,) * 4


def test_service_id_is_read_from_the_module_at_each_use(monkeypatch):
    monkeypatch.setattr(user_module, "SERVICE_ID", "robot")
    assert User({"account": {}, "sub_type": "robot"}).is_service_id is True
    monkeypatch.delattr(user_module, "SERVICE_ID")
    with pytest.raises(NameError, match="name 'SERVICE_ID' is not defined"):
        User({"account": {}})


@pytest.mark.parametrize(
    "claims, message",
    [
        ({}, "'NoneType' object has no attribute 'get'"),
        ({"account": None}, "'NoneType' object has no attribute 'get'"),
        ({"account": ["bss"]}, "'list' object has no attribute 'get'"),
        ({"authn": ["x"], "account": {}}, "'list' object has no attribute 'get'"),
        ("not a mapping", "'str' object has no attribute 'get'"),
        (None, "'NoneType' object has no attribute 'get'"),
    ],
)
def test_bad_claims_raise_attribute_error(claims, message):
    with pytest.raises(AttributeError, match=message):
        User(claims)


class CountingMapping:
    """A mapping that is not a dict: the record must use its `get`."""

    def __init__(self, data):
        self.data = data
        self.keys_read = []

    def get(self, key):
        self.keys_read.append(key)
        value = self.data.get(key)
        return CountingMapping(value) if isinstance(value, dict) else value


def test_any_mapping_with_get_is_read_through_get():
    claims = CountingMapping(dict(CLAIMS, authn={"iam_id": "n", "sub": "s"}))
    user = User(claims)
    assert (user.iam_id, user.email, user.bss_account_id) == ("n", "s", "acct-1")
    # "authn" is read afresh for each identity statement (and once for the test).
    assert claims.keys_read.count("authn") >= 5


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"User.__init__\(\) missing 1 required positional argument: 'user'"),
        (({}, {}), {}, r"User.__init__\(\) takes 2 positional arguments but 3 were given"),
        ((), {"claims": {}}, r"User.__init__\(\) got an unexpected keyword argument 'claims'"),
        (({},), {"user": {}}, r"User.__init__\(\) got multiple values for argument 'user'"),
    ],
)
def test_argument_errors_are_the_hosts(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        User(*args, **kwargs)


def test_keyword_argument():
    assert User(user={"account": {"bss": "b"}}).bss_account_id == "b"


def test_class_looks_like_python():
    assert type(User) is type
    assert User.__bases__ == (object,)
    assert User.__module__ == "brenvo_utils.common.security.user"
    assert User.__qualname__ == "User"
    assert User.__doc__ == "\n    Class that holds the user information\n    "
    assert [k for k in vars(User) if not k.startswith("__") or k == "__init__"] == [
        "__init__",
        "is_service_id",
    ]
    assert isinstance(vars(User)["is_service_id"], property)
    assert User.__init__.__qualname__ == "User.__init__"
    assert User.__init__.__doc__ is None
    assert str(inspect.signature(User)) == "(user)"
    assert user_module.__doc__ is None


def test_subclass_and_replaced_methods_take_effect():
    class Audited(User):
        @property
        def is_service_id(self):
            return "overridden"

        @is_service_id.setter
        def is_service_id(self, value):
            self.seen = value

    audited = Audited(dict(CLAIMS, sub_type="X"))
    assert audited.seen == "X" and audited.is_service_id == "overridden"
    assert audited.name == "Ada"


def test_property_without_init():
    with pytest.raises(AttributeError, match="_User__is_service_id"):
        _ = User.__new__(User).is_service_id


def test_records_are_collected():
    user = User(CLAIMS)
    ref = weakref.ref(user)
    del user
    gc.collect()
    assert ref() is None


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda children: (
        st.lists(children, max_size=4)
        | st.dictionaries(
            st.sampled_from(["authn", "account", "bss", "email", "sub", "sub_type", "iam_id", "x"]),
            children,
            max_size=6,
        )
    ),
    max_leaves=20,
)


@settings(max_examples=400, deadline=None)
@given(json_values)
def test_arbitrary_claims_give_a_record_or_attribute_error(claims):
    try:
        user = User(claims)
    except AttributeError as error:
        assert "has no attribute 'get'" in str(error)
    else:
        assert isinstance(user.is_service_id, bool)
        assert list(vars(user)) == ATTRIBUTES
