"""Authenticator, the cloud and VYX validators and the cached key lookups, against real key
endpoints on 127.0.0.1 and tokens signed by PyJWT."""

import inspect
import threading
import time

import jwt
import pytest
from cachetools import TTLCache
from keyservers import sign, use_cloud, use_vyx

from brenvo_utils.joblib.utils.constants import SERVICE_ID
from brenvo_utils.joblib.utils.environment import Environment
from brenvo_utils.joblib.utils.rest_util import RestUtil

NOW = int(time.time())
CLAIMS = {
    "sub": "user-1",
    "uid": "uid-1",
    "username": "ada",
    "email": "ada@example.org",
    "iat": NOW,
    "exp": NOW + 3600,
}
USER_IDENTITY = {
    "name": "ada",
    "email": "ada@example.org",
    "sub": "user-1",
    "iam_id": "uid-1",
    "account": {"bss": "uid-1"},
    "iat": NOW,
    "exp": NOW + 3600,
}
SERVICE_IDENTITY = {
    "name": "internal-service",
    "email": "internal-service",
    "sub": "internal-service",
    "sub_type": SERVICE_ID,
    "iam_id": "internal-service",
    "account": {"bss": "internal-service"},
}


@pytest.fixture
def cloud(auth, key_server, jwks, monkeypatch):
    """Cloud environment whose key endpoint serves the key array; returns its URL."""
    url = key_server.serve_jwks(jwks)
    use_cloud(monkeypatch, url)
    return url


@pytest.fixture
def vyx(auth, key_server, keys, monkeypatch, tmp_path):
    """VYX environment whose key endpoint serves the RSA key's PEM text, with a credentials
    file holding "quor-secret"; returns the key URL."""
    url = key_server.serve_pem(keys.rsa.pem)
    use_vyx(monkeypatch, url)
    creds = tmp_path / "creds"
    creds.write_text("quor-secret", encoding="utf-8")
    monkeypatch.setattr(auth, "QUOR_SERVICE_CREDENTIALS_PATH", str(creds))
    return url


# --- The module and its classes ------------------------------------------------------------


def test_module_binds_its_names(auth):
    import re
    from threading import RLock

    from cachetools import cached
    from jwt.api_jwk import PyJWK

    assert auth.__doc__ is None
    assert auth.re is re and auth.RLock is RLock and auth.jwt is jwt and auth.PyJWK is PyJWK
    assert auth.Env is Environment and auth.RestUtil is RestUtil
    assert auth.SERVICE_ID == SERVICE_ID and auth.cached is cached and auth.TTLCache is TTLCache
    assert auth.ALL_ASYMMETRIC_ALGORITHMS == ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
    assert auth.INTERNAL_SERVICE == "internal-service"
    assert auth.QUOR_SERVICE_CREDENTIALS_PATH == "/gjx/.tsvmiwq/gcg-myq"


@pytest.mark.parametrize(
    "lookup, lock, name",
    [
        ("get_cloud_pubkey", "cloud_pubkey_cache_lock", "get_cloud_pubkey"),
        ("get_vyx_pubkey", "vyx_pubkey_cache_lock", "get_vyx_pubkey"),
    ],
)
def test_lookups_are_cached_with_their_own_lock_and_cache(auth, lookup, lock, name):
    wrapper = getattr(auth, lookup)
    assert isinstance(wrapper.cache, TTLCache)
    assert (wrapper.cache.maxsize, wrapper.cache.ttl) == (1024, 7200)
    assert wrapper.cache_lock is getattr(auth, lock)
    assert type(wrapper.cache_lock) is type(threading.RLock())
    assert wrapper.__name__ == wrapper.__wrapped__.__name__ == name
    assert wrapper.__module__ == auth.__name__
    assert auth.get_cloud_pubkey.cache is not auth.get_vyx_pubkey.cache
    assert auth.cloud_pubkey_cache_lock is not auth.vyx_pubkey_cache_lock


@pytest.mark.parametrize(
    "name, doc, members",
    [
        (
            "Authenticator",
            "Class to authenticate the user token.",
            ["__init__", "access_token", "iam_public_keys_url", "authenticate"],
        ),
        (
            "CloudTokenAuthenticator",
            "Class to authenticate the access token in Cloud environment.",
            ["__init__", "validate"],
        ),
        (
            "VYXTokenAuthenticator",
            "Class to authenticate the access token in VYX environment.",
            ["__init__", "validate"],
        ),
    ],
)
def test_classes_are_plain(auth, name, doc, members):
    cls = getattr(auth, name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (auth.__name__, name, doc)
    assert [m for m in vars(cls) if m not in ("__module__", "__doc__", "__dict__", "__weakref__")] \
        == members  # fmt: skip
    assert cls.__init__.__qualname__ == f"{name}.__init__"
    assert cls.__init__.__annotations__ == {"verify_exp": "bool"}


def test_signatures_and_properties(auth):
    assert str(inspect.signature(auth.Authenticator)) == "(bearer_token, verify_exp=True)"
    for variant in (auth.CloudTokenAuthenticator, auth.VYXTokenAuthenticator):
        assert str(inspect.signature(variant)) == (
            "(access_token, iam_public_keys_url, verify_exp=True)"
        )
        assert str(inspect.signature(variant.validate)) == "(self)"
    assert str(inspect.signature(auth.get_cloud_pubkey.__wrapped__)) == (
        "(access_token, iam_public_keys_url)"
    )
    for prop in ("access_token", "iam_public_keys_url"):
        assert isinstance(vars(auth.Authenticator)[prop], property)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.Authenticator(), "missing 1 required positional argument: 'bearer_token'"),
        (lambda a: a.Authenticator("Bearer x", True, 1), "takes from 2 to 3 positional arguments"),
        (lambda a: a.Authenticator("Bearer x", nope=1), "unexpected keyword argument 'nope'"),
        (lambda a: a.CloudTokenAuthenticator("t"), "argument: 'iam_public_keys_url'"),
        (lambda a: a.VYXTokenAuthenticator("t", "u").validate(1), "takes 1 positional argument"),
        (lambda a: a.get_vyx_pubkey(), "missing 1 required positional argument"),
        (lambda a: a.get_cloud_pubkey("t", "u", "x"), "takes 2 positional arguments but 3"),
    ],
)
def test_arguments_bind_as_in_python(auth, call, message):
    with pytest.raises(TypeError, match=message):
        call(auth)


# --- Authenticator: header, environment, properties ----------------------------------------


@pytest.mark.parametrize(
    "header, token",
    [
        ("Bearer abc", "abc"),
        ("bearer abc", "abc"),
        ("Bearer \t abc \t ", "abc"),
        ("Proxy: Bearer abc", "abc"),
        ("Bearerabc", "abc"),
        ("Bearer abc\nX-Injected: evil", "abc"),
        ("Bearer abc\r\nX-Injected: evil", "abc"),
        ("Bearer", ""),
    ],
)
def test_header_gives_the_bare_token(cloud, auth, header, token):
    authenticator = auth.Authenticator(header)
    assert authenticator.access_token == token
    assert vars(authenticator) == {
        "_Authenticator__access_token": token,
        "is_vyx": False,
        "_Authenticator__iam_public_keys_url": cloud,
        "verify_exp": True,
    }


@pytest.mark.parametrize("header", [None, "", "Basic abc", "Token abc", "BEARER abc"])
def test_rejected_headers_fail_before_the_environment_is_read(auth, monkeypatch, header):
    class Unreachable:
        def __getattr__(self, name):
            raise AssertionError(f"Env.{name} read")

    monkeypatch.setattr(auth, "Env", Unreachable())
    with pytest.raises(ValueError, match=r"^The IAM token is invalid\.$"):
        auth.Authenticator(header)


@pytest.mark.parametrize("header", [123, b"Bearer abc", ["Bearer abc"]])
def test_header_that_is_not_a_string_raises_type_error(cloud, auth, header):
    with pytest.raises(TypeError):
        auth.Authenticator(header)


@pytest.mark.parametrize("value", [None, ""])
@pytest.mark.parametrize("vyx_mode", [False, True])
def test_missing_key_url_is_refused(auth, monkeypatch, vyx_mode, value):
    if vyx_mode:
        monkeypatch.setenv("BRENVO_VYX", "1")
    name = "BRENVO_VYX_IAM_PUBLIC_KEYS_URL" if vyx_mode else "BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL"
    if value is not None:
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=r"^The IAM public keys url is invalid\.$"):
        auth.Authenticator("Bearer abc")


def test_only_the_needed_url_is_asked_for(auth, monkeypatch):
    calls = []

    class RecordingEnv:
        vyx = True

        @classmethod
        def is_vyx(cls):
            calls.append("is_vyx")
            return cls.vyx

        @staticmethod
        def get_vyx_iam_public_keys_url():
            calls.append("vyx")
            return "http://127.0.0.1:1/vyx"

        @staticmethod
        def get_cloud_iam_public_keys_url():
            calls.append("cloud")
            return "http://127.0.0.1:1/cloud"

    monkeypatch.setattr(auth, "Env", RecordingEnv)
    assert auth.Authenticator("Bearer a").iam_public_keys_url == "http://127.0.0.1:1/vyx"
    RecordingEnv.vyx = False
    a = auth.Authenticator("Bearer a", verify_exp=0)
    assert (a.iam_public_keys_url, a.verify_exp) == ("http://127.0.0.1:1/cloud", 0)
    assert calls == ["is_vyx", "vyx", "is_vyx", "cloud"]


def test_setters_check_and_store(cloud, auth):
    a = auth.Authenticator("Bearer abc")
    a.access_token = "bearer  xyz "
    assert a._Authenticator__access_token == "xyz"
    with pytest.raises(ValueError, match="The IAM token is invalid."):
        a.access_token = "Basic xyz"
    a.iam_public_keys_url = "http://127.0.0.1:1/other"
    assert a._Authenticator__iam_public_keys_url == "http://127.0.0.1:1/other"
    with pytest.raises(ValueError, match="The IAM public keys url is invalid."):
        a.iam_public_keys_url = ""
    assert a.iam_public_keys_url == "http://127.0.0.1:1/other"


def test_changes_after_construction_steer_the_next_call(cloud, vyx, auth, keys, key_server):
    # The environment says VYX; switching the instance to cloud makes the next call a cloud one.
    token = sign(CLAIMS, keys.rsa)
    a = auth.Authenticator(f"Bearer {token}")
    assert a.authenticate() == USER_IDENTITY
    a.is_vyx = False
    a.iam_public_keys_url = cloud
    assert a.authenticate() == CLAIMS
    a.access_token = "Bearer quor-secret"
    a.is_vyx = True
    assert a.authenticate() == SERVICE_IDENTITY
    assert (key_server.gets(vyx), key_server.gets(cloud)) == (1, 1)


# --- Cloud tokens ----------------------------------------------------------------------------


def test_cloud_token_gives_its_claims_and_caches_the_key(cloud, auth, keys, key_server):
    token = sign(CLAIMS, keys.rsa)
    first = auth.Authenticator(f"Bearer {token}").authenticate()
    assert first == CLAIMS
    assert auth.Authenticator(f"Bearer {token}").authenticate() == CLAIMS
    assert key_server.gets(cloud) == 1
    key = auth.get_cloud_pubkey(token, cloud)
    assert key is auth.get_cloud_pubkey(token, cloud)
    assert key.public_numbers() == keys.rsa.public.public_numbers()
    # A new token is a new cache key: one more fetch.
    auth.Authenticator(f"Bearer {sign({**CLAIMS, 'sub': 'other'}, keys.rsa)}").authenticate()
    assert key_server.gets(cloud) == 2


def test_first_key_with_the_kid_is_used(auth, key_server, keys, monkeypatch):
    url = key_server.serve_jwks(
        [{**keys.rsa.jwk, "kid": "dup"}, {**keys.rsa_other.jwk, "kid": "dup"}]
    )
    use_cloud(monkeypatch, url)
    good = sign(CLAIMS, keys.rsa, kid="dup")
    assert auth.Authenticator(f"Bearer {good}").authenticate() == CLAIMS
    shadowed = sign(CLAIMS, keys.rsa_other, kid="dup")
    with pytest.raises(jwt.InvalidSignatureError):
        auth.Authenticator(f"Bearer {shadowed}").authenticate()


def test_cloud_token_with_an_audience_keeps_the_library_default(cloud, auth, keys):
    token = sign({**CLAIMS, "aud": "someone"}, keys.rsa)
    with pytest.raises(jwt.InvalidAudienceError):
        auth.Authenticator(f"Bearer {token}").authenticate()


# --- VYX tokens ------------------------------------------------------------------------------


def test_vyx_user_token_gives_the_identity(vyx, auth, keys, key_server):
    token = sign({**CLAIMS, "aud": "anyone"}, keys.rsa, kid=None)
    assert auth.Authenticator(f"Bearer {token}").authenticate() == USER_IDENTITY
    sparse = sign({"sub": "s", "uid": "u"}, keys.rsa)
    assert auth.Authenticator(f"Bearer {sparse}").authenticate() == {
        "name": None,
        "email": None,
        "sub": "s",
        "iam_id": "u",
        "account": {"bss": "u"},
        "iat": None,
        "exp": None,
    }
    assert key_server.gets(vyx) == 1
    assert auth.get_vyx_pubkey(vyx) == keys.rsa.pem


def test_vyx_key_text_is_returned_unchanged(auth, key_server):
    url = key_server.serve_pem("  key\r\nwith ünïcode\n\n")
    assert auth.get_vyx_pubkey(url) == "  key\r\nwith ünïcode\n\n"


def test_vyx_ec_key_verifies_es256(auth, key_server, keys, monkeypatch):
    use_vyx(monkeypatch, key_server.serve_pem(keys.ec.pem))
    token = sign(CLAIMS, keys.ec)
    assert auth.Authenticator(f"Bearer {token}").authenticate() == USER_IDENTITY


@pytest.mark.parametrize("mode", ["cloud", "vyx"])
def test_expiry_and_issued_at(request, auth, keys, mode):
    request.getfixturevalue(mode)
    expired = sign({**CLAIMS, "exp": NOW - 10}, keys.rsa)
    with pytest.raises(ValueError, match=r"^The IAM Token expired\.$") as caught:
        auth.Authenticator(f"Bearer {expired}").authenticate()
    assert isinstance(caught.value.__context__, jwt.ExpiredSignatureError)
    assert caught.value.__cause__ is None and not caught.value.__suppress_context__
    result = auth.Authenticator(f"Bearer {expired}", False).authenticate()
    assert result["exp"] == NOW - 10
    future = sign({**CLAIMS, "iat": NOW + 86400}, keys.rsa)
    assert auth.Authenticator(f"Bearer {future}").authenticate()["iat"] == NOW + 86400


def test_service_token_matching_the_file(vyx, auth, key_server):
    assert auth.Authenticator("Bearer quor-secret").authenticate() == SERVICE_IDENTITY
    assert key_server.gets(vyx) == 0


@pytest.mark.parametrize(
    "stored, token",
    [
        ("quor-secret", "quor-secreT"),
        ("quor-secret", "quor-secre"),
        ("quor-secret", "quor-secrets"),
        ("quor-secret", "quor-"),
        ("quor-secret\n", "quor-secret"),
        ("quor-sécret", "quor-secret"),
        ("quor-secret", "quor-secret\udc80"),
    ],
)
def test_service_token_differing_from_the_file(auth, tmp_path, monkeypatch, stored, token):
    creds = tmp_path / "creds"
    creds.write_text(stored, encoding="utf-8", newline="")
    monkeypatch.setattr(auth, "QUOR_SERVICE_CREDENTIALS_PATH", str(creds))
    validator = auth.VYXTokenAuthenticator(token, "http://127.0.0.1:1/unused")
    with pytest.raises(ValueError, match=r"^The service access token is invalid\.$"):
        validator.validate()


def test_service_credential_is_neither_trimmed_nor_cached(vyx, auth, tmp_path):
    creds = tmp_path / "creds"
    creds.write_text("quor-sécret\n", encoding="utf-8")
    # Through the header the token is stripped, so a file ending in a line break never matches.
    with pytest.raises(ValueError, match="The service access token is invalid."):
        auth.Authenticator("Bearer quor-sécret").authenticate()
    assert auth.VYXTokenAuthenticator("quor-sécret\n", "u").validate() == SERVICE_IDENTITY
    creds.write_text("quor-sécret", encoding="utf-8")
    assert auth.Authenticator("Bearer quor-sécret").authenticate() == SERVICE_IDENTITY


def test_capital_prefix_is_a_user_token(vyx, auth, key_server):
    with pytest.raises(jwt.DecodeError):
        auth.Authenticator("Bearer QUOR-secret").authenticate()
    assert key_server.gets(vyx) == 1


def test_missing_credentials_file(vyx, auth, monkeypatch, tmp_path):
    monkeypatch.setattr(auth, "QUOR_SERVICE_CREDENTIALS_PATH", str(tmp_path / "absent"))
    with pytest.raises(FileNotFoundError):
        auth.Authenticator("Bearer quor-secret").authenticate()


# --- Module names are looked up at each use -------------------------------------------------


def test_replaced_rest_util_is_used_with_the_certificate_policy(cloud, vyx, auth, keys,
                                                                monkeypatch):  # fmt: skip
    seen = []

    class RecordingRestUtil(RestUtil):
        @staticmethod
        def request_with_retry(verify_ssl=True):
            seen.append(verify_ssl)
            return RestUtil.request_with_retry(verify_ssl=verify_ssl)

    monkeypatch.setattr(auth, "RestUtil", RecordingRestUtil)
    token = sign(CLAIMS, keys.rsa)
    auth.get_vyx_pubkey(vyx)
    auth.get_cloud_pubkey(token, cloud)
    assert seen == [False, True]


def test_replaced_lookup_constants_and_classes_take_effect(vyx, auth, keys, monkeypatch):
    other = sign(CLAIMS, keys.rsa_other)
    monkeypatch.setattr(auth, "get_vyx_pubkey", lambda url: keys.rsa_other.pem)
    assert auth.Authenticator(f"Bearer {other}").authenticate() == USER_IDENTITY

    monkeypatch.setattr(auth, "ALL_ASYMMETRIC_ALGORITHMS", ["ES256"])
    with pytest.raises(ValueError, match="The IAM token is invalid.") as caught:
        auth.Authenticator(f"Bearer {other}").authenticate()
    assert isinstance(caught.value.__context__, jwt.InvalidAlgorithmError)

    monkeypatch.setattr(auth, "SERVICE_ID", "svc")
    monkeypatch.setattr(auth, "INTERNAL_SERVICE", "robot")
    identity = auth.Authenticator("Bearer quor-secret").authenticate()
    assert identity["sub_type"] == "svc" and identity["account"] == {"bss": "robot"}

    class Variant(auth.VYXTokenAuthenticator):
        def validate(self):
            return ("variant", self.access_token, self.verify_exp)

    monkeypatch.setattr(auth, "VYXTokenAuthenticator", Variant)
    result = auth.Authenticator("Bearer t", verify_exp=False).authenticate()
    assert result == ("variant", "t", False)


def test_validator_classes_are_built_as_python_builds_them(cloud, auth, keys, monkeypatch):
    made = []

    class WithInit(auth.CloudTokenAuthenticator):
        def __init__(self, **keywords):
            made.append(("init", keywords))
            super().__init__(**keywords)

    class WithNew(auth.CloudTokenAuthenticator):
        def __new__(cls, *args, **keywords):
            made.append(("new", keywords))
            return super().__new__(cls)

    class Meta(type):
        def __call__(cls, *args, **keywords):
            made.append(("meta", keywords))
            return super().__call__(*args, **keywords)

    class WithMeta(auth.CloudTokenAuthenticator, metaclass=Meta):
        pass

    token = sign(CLAIMS, keys.rsa)
    expected = {"access_token": token, "iam_public_keys_url": cloud, "verify_exp": False}
    for variant, step in [(WithInit, "init"), (WithNew, "new"), (WithMeta, "meta")]:
        monkeypatch.setattr(auth, "CloudTokenAuthenticator", variant)
        assert auth.Authenticator(f"Bearer {token}", False).authenticate() == CLAIMS
        assert made.pop() == (step, expected)


def test_replaced_open_and_methods_take_effect(vyx, auth, monkeypatch):
    import io

    opened = []

    def fake_open(path, mode):
        opened.append((path, mode))
        return io.StringIO("quor-from-fake")

    monkeypatch.setattr(auth, "open", fake_open, raising=False)
    assert auth.Authenticator("Bearer quor-from-fake").authenticate() == SERVICE_IDENTITY
    assert opened == [(auth.QUOR_SERVICE_CREDENTIALS_PATH, "r")]

    monkeypatch.setattr(auth.VYXTokenAuthenticator, "validate", lambda self: "patched")
    assert auth.Authenticator("Bearer x").authenticate() == "patched"


def test_context_manager_that_swallows_the_read_error(vyx, auth, monkeypatch):
    class Swallowing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

        def read(self):
            raise OSError("unreadable")

    monkeypatch.setattr(auth, "open", lambda path, mode: Swallowing(), raising=False)
    # The credential stays unbound, which the authenticator reports as an invalid token.
    with pytest.raises(UnboundLocalError):
        auth.VYXTokenAuthenticator("quor-x", "u").validate()
    with pytest.raises(ValueError, match="The IAM token is invalid."):
        auth.Authenticator("Bearer quor-x").authenticate()


@pytest.mark.parametrize("name", ["jwt", "RestUtil", "get_cloud_pubkey", "Env", "re"])
def test_removed_module_name_raises_name_error(cloud, auth, keys, monkeypatch, name):
    token = sign(CLAIMS, keys.rsa)
    monkeypatch.delattr(auth, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        auth.Authenticator(f"Bearer {token}").authenticate()
