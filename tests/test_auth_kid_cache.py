"""Cloud keys cached per token (the default) and by key id (BRENVO_CLOUD_KEY_CACHE_BY_KID), side
by side against real key endpoints on 127.0.0.1: GETs per new token, made-up key ids, rotation,
an endpoint that is down, and bursts of threads."""

import concurrent.futures
import importlib.util
import inspect
import itertools
import json
import threading
import time

import jwt
import pytest
import requests
from cachetools import TTLCache
from keyservers import KeyServer, b64url, forge, sign, use_cloud

from brenvo_utils.joblib.utils.environment import Environment

NOW = int(time.time())
INVALID = r"^The IAM token is invalid\.$"
FETCH_FAILED = r"^Failed while getting IAM public keys\.$"
MODES = ["per_token", "by_kid"]


class Clock:
    """A monotonic clock moved by hand."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture(params=MODES)
def mode(request, auth, monkeypatch):
    monkeypatch.setattr(auth, "CLOUD_KEY_CACHE_BY_KID", request.param == "by_kid")
    return request.param


@pytest.fixture
def by_kid(auth, monkeypatch):
    monkeypatch.setattr(auth, "CLOUD_KEY_CACHE_BY_KID", True)
    return auth


@pytest.fixture
def clock(by_kid, monkeypatch):
    """The kid caches rebuilt as the module builds them, with a clock that the test moves."""
    clock = Clock()
    for name in ("cloud_key_cache", "cloud_key_set_cache"):
        cache = getattr(by_kid, name)
        monkeypatch.setattr(by_kid, name, TTLCache(cache.maxsize, cache.ttl, timer=clock))
    return clock


def serve(key_server, monkeypatch, keys) -> str:
    url = key_server.serve_jwks([key.jwk for key in keys])
    use_cloud(monkeypatch, url)
    return url


def reserve(key_server, url, keys, status=200, delay=0.0):
    """What the endpoint serves from now on."""
    body = json.dumps([key.jwk for key in keys]).encode()
    key_server.answer(url, status, body, "application/json", delay)


counter = itertools.count()


def new_token(key, **header):
    """A token that no test presented before, signed by `key`."""
    return sign({"sub": f"user-{next(counter)}", "exp": NOW + 3600}, key, **header)


def authenticate(auth, token):
    return auth.Authenticator(f"Bearer {token}").authenticate()


def subject(token):
    return jwt.decode(token, options={"verify_signature": False})["sub"]


# --- The setting and what the module keeps -------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [(None, False), ("", False), ("0", False), ("false", False), ("kid", False),
     ("1", True), ("true", True), (" On ", True), ("YES", True)],
)  # fmt: skip
def test_setting_is_read_through_env_when_the_module_is_imported(auth, monkeypatch, value,
                                                                 expected):  # fmt: skip
    if value is not None:
        monkeypatch.setenv("BRENVO_CLOUD_KEY_CACHE_BY_KID", value)
    assert Environment.is_cloud_key_cache_by_kid() is expected
    found = importlib.util.find_spec(auth.__name__)
    fresh = importlib.util.module_from_spec(found)
    found.loader.exec_module(fresh)
    assert fresh.CLOUD_KEY_CACHE_BY_KID is expected


def test_module_keeps_the_kid_caches(auth):
    assert (auth.cloud_key_cache.maxsize, auth.cloud_key_cache.ttl) == (1024, 7200)
    assert (auth.cloud_key_set_cache.maxsize, auth.cloud_key_set_cache.ttl) == (1024, 60)
    assert isinstance(auth.cloud_key_cache, TTLCache)
    assert isinstance(auth.cloud_key_set_cache, TTLCache)
    assert auth.cloud_key_set_fetches == {}
    assert type(auth.cloud_key_cache_lock) is type(threading.RLock())
    lookup = auth.get_cloud_pubkey_by_kid
    assert (lookup.__module__, lookup.__qualname__) == (auth.__name__, "get_cloud_pubkey_by_kid")
    assert str(inspect.signature(lookup)) == "(access_token, iam_public_keys_url)"


# --- Fetches -------------------------------------------------------------------------------


def test_new_tokens_cost_a_fetch_each_unless_keyed_by_kid(mode, auth, key_server, keys,
                                                          monkeypatch):  # fmt: skip
    url = serve(key_server, monkeypatch, [keys.rsa_other, keys.ec, keys.rsa])
    tokens = [new_token(keys.rsa) for _ in range(3)] + [new_token(keys.rsa_other) for _ in range(2)]
    for token in tokens + tokens:
        assert authenticate(auth, token)["sub"] == subject(token)
    assert key_server.gets(url) == {"per_token": 5, "by_kid": 1}[mode]
    # Each mode fills its own cache only.
    assert (len(auth.get_cloud_pubkey.cache) > 0, len(auth.cloud_key_cache) > 0) == (
        mode == "per_token", mode == "by_kid")  # fmt: skip


def test_made_up_key_ids_are_refused_without_hammering_the_endpoint(mode, auth, key_server,
                                                                    keys, monkeypatch):  # fmt: skip
    url = serve(key_server, monkeypatch, [keys.rsa])
    authenticate(auth, new_token(keys.rsa))
    for index in range(20):
        with pytest.raises(ValueError, match=INVALID):
            authenticate(auth, new_token(keys.rsa, kid=f"made-up-{index}"))
    assert key_server.gets(url) == {"per_token": 21, "by_kid": 1}[mode]


def test_refetches_for_unknown_key_ids_come_once_a_minute(by_kid, clock, key_server, keys,
                                                          monkeypatch):  # fmt: skip
    auth = by_kid
    url = serve(key_server, monkeypatch, [keys.rsa])
    authenticate(auth, new_token(keys.rsa))
    for wait, gets in [(59, 1), (2, 2), (30, 2), (31, 3)]:
        clock.advance(wait)
        for _ in range(5):
            with pytest.raises(ValueError, match=INVALID):
                authenticate(auth, new_token(keys.rsa, kid="made-up"))
        assert key_server.gets(url) == gets, wait
    # The known key was never refetched for its own tokens.
    authenticate(auth, new_token(keys.rsa))
    assert key_server.gets(url) == 3


def test_concurrent_new_tokens(mode, auth, key_server, keys, monkeypatch):
    url = serve(key_server, monkeypatch, [keys.rsa, keys.rsa_other])
    tokens = [new_token(keys.rsa if i % 2 else keys.rsa_other) for i in range(64)]
    start = threading.Barrier(len(tokens))

    def check(token):
        start.wait()
        return authenticate(auth, token)["sub"]

    with concurrent.futures.ThreadPoolExecutor(len(tokens)) as pool:
        subjects = list(pool.map(check, tokens))
    assert subjects == [subject(token) for token in tokens]
    assert key_server.gets(url) == {"per_token": 64, "by_kid": 1}[mode]


def test_concurrent_misses_share_a_failed_fetch(by_kid, key_server, keys, monkeypatch):
    url = serve(key_server, monkeypatch, [keys.rsa])
    # Answered after a pause, so every thread arrives while the one fetch runs.
    reserve(key_server, url, [keys.rsa], status=503, delay=0.5)
    start = threading.Barrier(16)

    def check(token):
        start.wait()
        try:
            authenticate(by_kid, token)
        except Exception as error:  # each thread's outcome, compared below
            return type(error), str(error)

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        outcomes = list(pool.map(check, [new_token(keys.rsa) for _ in range(16)]))
    assert outcomes == [(Exception, "Failed while getting IAM public keys.")] * 16
    assert key_server.gets(url) == 2  # one fetch: the first attempt and its one retry
    assert by_kid.cloud_key_set_fetches == {}
    # Nothing of the failure is kept: the next token fetches again and passes.
    reserve(key_server, url, [keys.rsa])
    authenticate(by_kid, new_token(keys.rsa))
    assert key_server.gets(url) == 3


# --- Rotation and outage ---------------------------------------------------------------------


def test_rotation_per_token(auth, key_server, keys, monkeypatch):
    url = serve(key_server, monkeypatch, [keys.rsa])
    seen = new_token(keys.rsa)
    authenticate(auth, seen)
    reserve(key_server, url, [keys.rsa_other])
    # An added key is used by the next new token; a removed one by the tokens seen before.
    authenticate(auth, new_token(keys.rsa_other))
    authenticate(auth, seen)
    with pytest.raises(ValueError, match=INVALID):
        authenticate(auth, new_token(keys.rsa))
    assert key_server.gets(url) == 3


def test_rotation_by_kid(by_kid, clock, key_server, keys, monkeypatch):
    auth = by_kid
    url = serve(key_server, monkeypatch, [keys.rsa])
    authenticate(auth, new_token(keys.rsa))
    reserve(key_server, url, [keys.rsa, keys.rsa_other])
    clock.advance(30)
    with pytest.raises(ValueError, match=INVALID):  # the array fetched 30 s ago lacks it
        authenticate(auth, new_token(keys.rsa_other))
    clock.advance(31)
    authenticate(auth, new_token(keys.rsa_other))  # the refetch brings it
    assert key_server.gets(url) == 2
    # The service drops the first key: it serves for two hours from its last fetch (at 61 s).
    reserve(key_server, url, [keys.rsa_other])
    clock.advance(7199)
    authenticate(auth, new_token(keys.rsa))
    assert key_server.gets(url) == 2
    clock.advance(2)
    with pytest.raises(ValueError, match=INVALID):
        authenticate(auth, new_token(keys.rsa))
    authenticate(auth, new_token(keys.rsa_other))
    assert key_server.gets(url) == 3


@pytest.mark.parametrize("outage", ["answers 503", "refuses connections"])
def test_outage(mode, auth, keys, monkeypatch, outage):
    server = KeyServer()
    try:
        url = serve(server, monkeypatch, [keys.rsa])
        seen = new_token(keys.rsa)
        authenticate(auth, seen)
        auth.cloud_key_set_cache.clear()  # as once the refetch interval has passed
        if outage == "answers 503":
            reserve(server, url, [keys.rsa], status=503)
            error, message = Exception, FETCH_FAILED
        else:
            server.close()
            error, message = requests.ConnectionError, None
        # Seen tokens pass in both modes; new ones with a known key only when keyed by kid.
        authenticate(auth, seen)
        if mode == "by_kid":
            authenticate(auth, new_token(keys.rsa))
        # A token that needs a fetch fails, and so does the next one: no failure is kept.
        for key in ([keys.rsa] if mode == "per_token" else []) + [keys.rsa_other] * 2:
            with pytest.raises(error, match=message):
                authenticate(auth, new_token(key))
        if outage == "answers 503":
            attempts = {"per_token": 3, "by_kid": 2}[mode]
            assert server.gets(url) == 1 + 2 * attempts  # each attempt retried once
            reserve(server, url, [keys.rsa, keys.rsa_other])
            authenticate(auth, new_token(keys.rsa_other))
    finally:
        server.close()


# --- The same outcomes as the lookup per token -------------------------------------------------


def padded(token):
    """The token with its header segment padded with "=" (jwt accepts that from 2.15)."""
    header, rest = token.split(".", 1)
    return f"{header}{'=' * (-len(header) % 4)}.{rest}"


CASES = {
    "padded header": lambda k: (padded(sign({"sub": "s"}, k.rsa)), [k.rsa.jwk]),
    "no kid": lambda k: (sign({"sub": "s"}, k.rsa, kid=None), [k.rsa.jwk]),
    "not a token": lambda k: ("abc", [k.rsa.jwk]),
    "kid not a string": lambda k: (forge({"alg": "RS256", "kid": 5}, {"sub": "s"}), [k.rsa.jwk]),
    "header not base64url": lambda k: ("e30!." + b64url(b"{}") + ".", [k.rsa.jwk]),
    "unknown kid": lambda k: (sign({"sub": "s"}, k.rsa, kid="nobody"), [k.rsa.jwk]),
    "null modulus": lambda k: (sign({"sub": "s"}, k.rsa), [{**k.rsa.jwk, "n": None}]),
    "no modulus (EC key)": lambda k: (sign({"sub": "s"}, k.ec), [k.ec.jwk]),
    "element without kid first": lambda k: (sign({"sub": "s"}, k.rsa), [{"kty": "RSA"}, k.rsa.jwk]),
    "key rejected by PyJWK": lambda k: (sign({"sub": "s"}, k.rsa), [{**k.rsa.jwk, "alg": "ES256"}]),
    "object instead of array": lambda k: (sign({"sub": "s"}, k.rsa), {"keys": [k.rsa.jwk]}),
}


@pytest.mark.parametrize("case", CASES)
def test_outcomes_are_those_of_the_lookup_per_token(by_kid, key_server, keys, case):
    token, array = CASES[case](keys)
    outcomes = []
    for lookup in (by_kid.get_cloud_pubkey, by_kid.get_cloud_pubkey_by_kid):
        url = key_server.serve(json.dumps(array).encode(), content_type="application/json")
        try:
            outcome = ("key", lookup(token, url).public_numbers())
        except Exception as error:  # compared with the other lookup's below
            outcome = (type(error), str(error))
        outcomes.append((outcome, key_server.gets(url)))
    assert outcomes[0] == outcomes[1]
    jwt_accepts_padding = tuple(map(int, jwt.__version__.split(".")[:2])) >= (2, 15)
    assert (outcomes[0][0][0] == "key") is (case == "padded header" and jwt_accepts_padding)
