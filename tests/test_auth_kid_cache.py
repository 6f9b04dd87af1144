"""Cloud keys cached per token (the default) and by key id (BRENVO_CLOUD_KEY_CACHE_BY_KID), side
by side against real key endpoints on 127.0.0.1: GETs per new token, made-up key ids, rotation,
an endpoint that is down, and bursts of threads."""

import concurrent.futures
import contextlib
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
    # cloud_key_cache: each URL's own cache of kid -> key, made by the first fetch from it.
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


def test_concurrent_misses_share_a_failed_fetch_not_its_exception(by_kid, clock, key_server, keys,
                                                                  monkeypatch):  # fmt: skip
    url = serve(key_server, monkeypatch, [keys.rsa])
    # Answered after a pause, so every thread arrives while the one fetch runs.
    reserve(key_server, url, [keys.rsa], status=503, delay=0.5)
    tokens = [new_token(keys.rsa) for _ in range(16)]
    start = threading.Barrier(len(tokens))

    def check(token):
        secret = f"Bearer {token}"  # a request's own local, as a web handler's would be
        start.wait()
        try:
            by_kid.Authenticator(secret).authenticate()
        except Exception as error:
            return error

    with concurrent.futures.ThreadPoolExecutor(len(tokens)) as pool:
        errors = list(pool.map(check, tokens))
    failed = "Failed while getting IAM public keys."
    assert {(type(error), str(error)) for error in errors} == {(Exception, failed)}
    assert len(errors) == 16
    assert key_server.gets(url) == 2  # one fetch: the first attempt and its one retry
    assert by_kid.cloud_key_set_fetches == {}
    # Each request has its own exception, caused by the one failure; no traceback that a
    # request's error reaches holds another request's token.
    assert len({id(error) for error in errors}) == 16
    assert len({id(error.__cause__) for error in errors}) == 1
    for token, error in zip(tokens, errors, strict=True):
        others = [other for other in tokens if other != token]
        seen = " ".join(map(repr, reachable_locals(error)))
        assert token in seen and not [other for other in others if other in seen]
    # The failure is kept for the refetch interval: the next token needs a fetch and gets the
    # same error without one; after the interval the endpoint is asked again.
    reserve(key_server, url, [keys.rsa])
    with pytest.raises(Exception, match=FETCH_FAILED):
        authenticate(by_kid, new_token(keys.rsa))
    assert key_server.gets(url) == 2
    clock.advance(61)
    authenticate(by_kid, new_token(keys.rsa))
    assert key_server.gets(url) == 3


def reachable_locals(error):
    """The values of the locals of every frame that `error`'s tracebacks reach, through its
    cause and context too."""
    values, pending, seen = [], [error], set()
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        traceback = current.__traceback__
        while traceback is not None:
            values.extend(traceback.tb_frame.f_locals.values())
            traceback = traceback.tb_next
        pending += [current.__cause__, current.__context__]
    return values


FAILING_ANSWERS = {
    "429": (429, b"slow down", "text/plain", Exception, FETCH_FAILED, 1),
    "404": (404, b"not found", "text/plain", Exception, FETCH_FAILED, 1),
    "503 after its retry": (503, b"unavailable", "text/plain", Exception, FETCH_FAILED, 2),
    "200 with HTML": (200, b"<html>sign in</html>", "text/html", requests.JSONDecodeError, None, 1),
}


@pytest.mark.parametrize("answer", FAILING_ANSWERS)
def test_a_failing_endpoint_is_asked_once_a_minute(by_kid, clock, key_server, keys, monkeypatch,
                                                   answer):  # fmt: skip
    status, body, content_type, error, message, gets_per_fetch = FAILING_ANSWERS[answer]
    auth = by_kid
    url = serve(key_server, monkeypatch, [keys.rsa])
    authenticate(auth, new_token(keys.rsa))
    key_server.answer(url, status, body, content_type)
    for minute in (1, 2):
        clock.advance(61)
        for index in range(25):
            with pytest.raises(error, match=message):
                authenticate(auth, new_token(keys.rsa, kid=f"made-up-{index}"))
            authenticate(auth, new_token(keys.rsa))  # its key is stored: it keeps passing
        assert key_server.gets(url) == 1 + minute * gets_per_fetch
    reserve(key_server, url, [keys.rsa, keys.rsa_other])
    clock.advance(61)
    authenticate(auth, new_token(keys.rsa_other))
    assert key_server.gets(url) == 2 + 2 * gets_per_fetch


# --- A fetch that is interrupted ---------------------------------------------------------------


class InterruptingLock:
    """The kid caches' lock, raising KeyboardInterrupt at its n-th entry (before taking the
    lock, as a signal handler does while a thread waits for it) or at its n-th exit (after
    releasing it)."""

    def __init__(self, lock, where, at):
        self.lock, self.where, self.at, self.entries, self.exits = lock, where, at, 0, 0

    def __enter__(self):
        self.entries += 1
        if self.where == "enter" and self.entries == self.at:
            raise KeyboardInterrupt
        return self.lock.__enter__()

    def __exit__(self, *exc_info):
        self.lock.__exit__(*exc_info)
        self.exits += 1
        if self.where == "exit" and self.exits == self.at:
            raise KeyboardInterrupt


class RecordedFuture(concurrent.futures.Future):
    """A Future that the test finds again, whose first set_result or set_exception may be
    interrupted before it settles anything."""

    made: list = []
    interrupt_settling = False

    def __init__(self):
        super().__init__()
        RecordedFuture.made.append(self)

    def _settle(self, settle, value):
        if RecordedFuture.interrupt_settling:
            RecordedFuture.interrupt_settling = False
            raise KeyboardInterrupt
        settle(value)

    def set_result(self, result):
        self._settle(super().set_result, result)

    def set_exception(self, exception):
        self._settle(super().set_exception, exception)


@pytest.fixture
def recorded_futures(monkeypatch):
    monkeypatch.setattr(concurrent.futures, "Future", RecordedFuture)
    monkeypatch.setattr(RecordedFuture, "made", [])
    monkeypatch.setattr(RecordedFuture, "interrupt_settling", False)
    return RecordedFuture


# Every lock entry and exit on the way of a fetch: the lookup of the stored key (twice: as read
# plainly and as jwt reads the header), the lookup of the last outcome, the store of the keys,
# the forgetting of the fetch; and the settling of the Future.
FAULTS = (
    [("enter", at) for at in range(1, 7)] + [("exit", at) for at in range(1, 7)] + [("settle", 1)]
)


@pytest.mark.parametrize("outcome", ["ok", "503"])
@pytest.mark.parametrize("where, at", FAULTS)
def test_an_interrupted_fetch_leaves_nothing_behind(by_kid, key_server, keys, monkeypatch,
                                                   recorded_futures, where, at,
                                                   outcome):  # fmt: skip
    auth = by_kid
    url = serve(key_server, monkeypatch, [keys.rsa])
    if outcome == "503":
        reserve(key_server, url, [keys.rsa], status=503)
    lock = auth.cloud_key_cache_lock
    if where == "settle":
        recorded_futures.interrupt_settling = True
    else:
        monkeypatch.setattr(auth, "cloud_key_cache_lock", InterruptingLock(lock, where, at))
    with contextlib.suppress(KeyboardInterrupt, Exception):
        authenticate(auth, new_token(keys.rsa))
    monkeypatch.setattr(auth, "cloud_key_cache_lock", lock)
    # No fetch is left in the map, and none that was started is left pending.
    assert auth.cloud_key_set_fetches == {}
    assert all(future.done() for future in recorded_futures.made)
    # Once the endpoint answers, the URL serves again, after at most a minute (a kept failure).
    reserve(key_server, url, [keys.rsa])
    auth.cloud_key_set_cache.clear()
    authenticate(auth, new_token(keys.rsa))


def test_a_settled_fetch_left_in_the_map_is_not_reused(by_kid, key_server, keys, monkeypatch):
    url = serve(key_server, monkeypatch, [keys.rsa])
    stale = concurrent.futures.Future()
    stale.set_exception(Exception("Failed while getting IAM public keys."))
    by_kid.cloud_key_set_fetches[url] = stale
    authenticate(by_kid, new_token(keys.rsa))
    assert key_server.gets(url) == 1
    assert by_kid.cloud_key_set_fetches == {}


class InterruptedFirstGet:
    """RestUtil whose first session GET, after a pause, raises KeyboardInterrupt in the fetching
    thread instead of asking the endpoint."""

    def __init__(self, rest_util):
        self.rest_util, self.interrupted = rest_util, False

    def request_with_retry(self, verify_ssl):
        session = self.rest_util.request_with_retry(verify_ssl)
        if not self.interrupted:
            self.interrupted = True

            def get(url, **kwargs):
                time.sleep(0.5)
                raise KeyboardInterrupt

            session.get = get
        return session


def test_an_interrupted_fetching_thread_lets_the_others_fetch_again(by_kid, key_server, keys,
                                                                    monkeypatch):  # fmt: skip
    url = serve(key_server, monkeypatch, [keys.rsa])
    monkeypatch.setattr(by_kid, "RestUtil", InterruptedFirstGet(by_kid.RestUtil))
    start = threading.Barrier(8)

    def check(token):
        start.wait()
        try:
            return authenticate(by_kid, token)["sub"]
        except BaseException as error:  # each thread's outcome, compared below
            return type(error)

    tokens = [new_token(keys.rsa) for _ in range(8)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(check, tokens))
    # The interruption stays in its own thread; the others pass on one fetch.
    assert outcomes.count(KeyboardInterrupt) == 1
    for token, outcome in zip(tokens, outcomes, strict=True):
        assert outcome in (subject(token), KeyboardInterrupt)
    assert key_server.gets(url) == 1


# --- What the cache holds ---------------------------------------------------------------------


def test_every_key_of_the_arrays_last_fetched_stays_stored(by_kid, clock, key_server, keys,
                                                           monkeypatch):  # fmt: skip
    auth = by_kid
    # One endpoint serving more keys than a URL's cache holds at first, another serving one.
    many = [{**keys.rsa.jwk, "kid": f"many-{index}"} for index in range(1100)]
    large = key_server.serve_jwks(many)
    small = key_server.serve_jwks([keys.rsa_other.jwk])
    for url, kid in [(small, keys.rsa_other.kid), (large, "many-0")]:
        use_cloud(monkeypatch, url)
        authenticate(auth, new_token(keys.rsa_other if url == small else keys.rsa, kid=kid))
    # Past the refetch interval, every key is still served from the cache, with no GET.
    clock.advance(61)
    for index in range(0, 1100, 7):
        authenticate(auth, new_token(keys.rsa, kid=f"many-{index}"))
    use_cloud(monkeypatch, small)
    authenticate(auth, new_token(keys.rsa_other))
    assert (key_server.gets(large), key_server.gets(small)) == (1, 1)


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
        # A token that needs a fetch fails, and so does the next one: per token each asks the
        # endpoint again, by kid the failure is kept for the refetch interval.
        for key in ([keys.rsa] if mode == "per_token" else []) + [keys.rsa_other] * 2:
            with pytest.raises(error, match=message):
                authenticate(auth, new_token(key))
        if outage == "answers 503":
            attempts = {"per_token": 3, "by_kid": 1}[mode]
            assert server.gets(url) == 1 + 2 * attempts  # each attempt retried once
            reserve(server, url, [keys.rsa, keys.rsa_other])
            auth.cloud_key_set_cache.clear()  # as once the refetch interval has passed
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
