"""Token authentication: a cached authenticate() beside a bare jwt.decode of the same RS256
token with the same key, the same logic written in Python for reference, tokens not seen before
with the cloud keys cached per token (the default) and by key id (BRENVO_CLOUD_KEY_CACHE_BY_KID)
with the GETs that each costs, Authenticator(header) construction, and a soak of cached
authenticate() calls with resident memory before and after.

The key endpoints are real HTTP servers on 127.0.0.1 that count the GETs per path. A seen token
is a cache hit, so its figures are the per-call cost of a busy service.
"""

import gc
import http.server
import importlib.util
import json
import os
import re
import statistics
import threading
import time
import timeit
from threading import RLock

import jwt
import psutil
from cachetools import TTLCache, cached
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm
from jwt.api_jwk import PyJWK

from brenvo_utils.joblib.utils.environment import Environment as Env
from brenvo_utils.joblib.utils.rest_util import RestUtil

ALL_ASYMMETRIC_ALGORITHMS = ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
# The module's switch between its two cloud key lookups; this reference has the one per token.
CLOUD_KEY_CACHE_BY_KID = False


# --- The same logic in Python, for reference -------------------------------------------------

plain_cloud_lock = RLock()


@cached(cache=TTLCache(maxsize=1024, ttl=7200), lock=plain_cloud_lock)
def plain_get_cloud_pubkey(access_token, iam_public_keys_url):
    jwt_header = jwt.get_unverified_header(access_token)
    try:
        kid = jwt_header["kid"]
    except Exception:
        raise ValueError("The IAM token is invalid.")  # noqa: B904
    response = RestUtil.request_with_retry(verify_ssl=True).get(iam_public_keys_url)
    if not response.ok:
        raise Exception("Failed while getting IAM public keys.")
    fetched_keys = response.json()
    signing_key = next((key for key in fetched_keys if key["kid"] == kid), None)
    if signing_key is None or signing_key["n"] is None or signing_key["e"] is None:
        raise ValueError("The IAM token is invalid.")
    return PyJWK(signing_key, algorithm=signing_key["alg"]).key


class PlainCloudTokenAuthenticator:
    def __init__(self, access_token, iam_public_keys_url, verify_exp: bool = True):
        self.access_token = access_token
        self.iam_public_keys_url = iam_public_keys_url
        self.verify_exp = verify_exp

    def validate(self):
        if CLOUD_KEY_CACHE_BY_KID:
            raise NotImplementedError("the reference caches cloud keys per token only")
        pubkey = plain_get_cloud_pubkey(self.access_token, self.iam_public_keys_url)
        options = {"verify_iat": False, "verify_exp": self.verify_exp}
        return jwt.decode(
            jwt=self.access_token,
            key=pubkey,
            algorithms=ALL_ASYMMETRIC_ALGORITHMS,
            options=options,
        )


class PlainAuthenticator:
    def __init__(self, bearer_token, verify_exp: bool = True):
        self.access_token = bearer_token
        self.is_vyx = Env.is_vyx()
        self.iam_public_keys_url = (
            Env.get_vyx_iam_public_keys_url()
            if self.is_vyx
            else Env.get_cloud_iam_public_keys_url()
        )
        self.verify_exp = verify_exp

    @property
    def access_token(self):
        return self.__access_token

    @access_token.setter
    def access_token(self, bearer_token):
        if not bearer_token:
            raise ValueError("The IAM token is invalid.")
        token = re.search("[B|b]earer(.*)", bearer_token)
        if not token:
            raise ValueError("The IAM token is invalid.")
        self.__access_token = token.group(1).strip()

    @property
    def iam_public_keys_url(self):
        return self.__iam_public_keys_url

    @iam_public_keys_url.setter
    def iam_public_keys_url(self, iam_public_keys_url):
        if not iam_public_keys_url:
            raise ValueError("The IAM public keys url is invalid.")
        self.__iam_public_keys_url = iam_public_keys_url

    def authenticate(self):
        try:
            authenticator = PlainCloudTokenAuthenticator(
                access_token=self.access_token,
                iam_public_keys_url=self.iam_public_keys_url,
                verify_exp=self.verify_exp,
            )
            return authenticator.validate()
        except jwt.ExpiredSignatureError:
            raise ValueError("The IAM Token expired.")  # noqa: B904
        except (jwt.InvalidAlgorithmError, TypeError, UnboundLocalError):
            raise ValueError("The IAM token is invalid.")  # noqa: B904


# --- Fixtures: keys, a token and a key endpoint ----------------------------------------------


class _Endpoint:
    """Serves the key array at /jwks, /jwks-per-token and /jwks-by-kid and the PEM text at /pem
    on 127.0.0.1, and counts the GETs of each path."""

    def __init__(self, jwks, pem):
        array = json.dumps(jwks).encode()
        paths = ("/jwks", "/jwks-per-token", "/jwks-by-kid")
        bodies = {**dict.fromkeys(paths, array), "/pem": pem.encode()}
        self.gets = dict.fromkeys(bodies, 0)
        gets, lock = self.gets, threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with lock:
                    gets[self.path] = gets.get(self.path, 0) + 1
                body = bodies.get(self.path, b"")
                self.send_response(200 if body else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, format, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()


def _setup():
    """The private key, the PEM text and JWK of its public half, and the seen token."""
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = RSAAlgorithm.to_jwk(private.public_key(), as_dict=True)
    jwk.update(kid="bench-1", alg="RS256")
    pem = (
        private.public_key()
        .public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        .decode()
    )
    now = int(time.time())
    claims = {"sub": "bench", "uid": "u", "iat": now, "exp": now + 86400}
    token = jwt.encode(claims, private, algorithm="RS256", headers={"kid": "bench-1"})
    return private, pem, jwk, token


def _new_tokens(private, token, count):
    """`count` tokens like `token` but for their subject, of the same length ("bench")."""
    claims = jwt.decode(token, options={"verify_signature": False})
    return [
        jwt.encode({**claims, "sub": f"{index:05d}"}, private, algorithm="RS256",
                   headers={"kid": "bench-1"})
        for index in range(count)
    ]  # fmt: skip


def _fresh_module(module):
    """A second instance of a module, executed as a first import would execute it."""
    found = importlib.util.find_spec(module.__name__)
    fresh = importlib.util.module_from_spec(found)
    found.loader.exec_module(fresh)
    return fresh


def _interleaved(functions, number, repeat):
    """Per-round per-call times of each function, one list per function. The rounds alternate
    between the functions, each round starting one function further on (so that none always
    runs right after the same other one), and count the thread's CPU time, not wall time, so
    that other work on a busy machine neither favours one of them nor inflates the figures."""
    timers = [timeit.Timer(function, timer=time.thread_time) for function in functions]
    rounds = [[] for _ in functions]
    for round_index in range(repeat):
        for offset in range(len(timers)):
            index = (round_index + offset) % len(timers)
            rounds[index].append(timers[index].timeit(number=number) / number)
    return rounds


def _paired_ratio(measured, baseline):
    """Median over the rounds of measured / baseline, each round against its neighbour."""
    return statistics.median(m / b for m, b in zip(measured, baseline, strict=True))


def _rss_mib():
    gc.collect()
    return psutil.Process().memory_info().rss / 2**20


def run(quick: bool = False) -> list[dict]:
    from brenvo_utils.common.security import authenticator as auth

    private, pem, jwk, token = _setup()
    endpoint = _Endpoint([jwk], pem)
    saved = {k: os.environ.get(k) for k in ("BRENVO_VYX", "BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL",
                                            "BRENVO_VYX_IAM_PUBLIC_KEYS_URL")}  # fmt: skip
    os.environ.pop("BRENVO_VYX", None)
    os.environ["BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL"] = f"{endpoint.base}/jwks"
    os.environ["BRENVO_VYX_IAM_PUBLIC_KEYS_URL"] = f"{endpoint.base}/pem"
    # The module's own figures are those of the default, whatever the environment says.
    by_kid = auth.CLOUD_KEY_CACHE_BY_KID
    auth.CLOUD_KEY_CACHE_BY_KID = False
    try:
        return _measure(auth, private, token, endpoint, quick)
    finally:
        auth.CLOUD_KEY_CACHE_BY_KID = by_kid
        endpoint.close()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _authenticators(module, tokens, url):
    """One Authenticator of `module` per token, against the key endpoint `url`."""
    authenticators = [module.Authenticator(f"Bearer {token}") for token in tokens]
    for authenticator in authenticators:
        authenticator.iam_public_keys_url = url
    return authenticators


def _measure(auth, private, token, endpoint, quick):
    public_key = private.public_key()
    header = f"Bearer {token}"
    options = {"verify_iat": False, "verify_exp": True}

    def bare():
        return jwt.decode(
            jwt=token, key=public_key, algorithms=ALL_ASYMMETRIC_ALGORITHMS, options=options
        )

    native = auth.Authenticator(header)
    plain = PlainAuthenticator(header)
    vyx = auth.Authenticator(header)
    vyx.is_vyx = True
    vyx.iam_public_keys_url = f"{endpoint.base}/pem"
    assert native.authenticate() == plain.authenticate() == bare()
    assert vyx.authenticate()["sub"] == "bench"

    number, repeat = (100, 8) if quick else (250, 40)
    # Tokens not seen before, with the cloud keys cached by key id: a second instance of the
    # module with its switch on, each call a new token; the first call fetches the keys.
    by_kid = _fresh_module(auth)
    by_kid.CLOUD_KEY_CACHE_BY_KID = True
    by_kid_url = f"{endpoint.base}/jwks-by-kid"
    fresh = iter(_authenticators(by_kid, _new_tokens(private, token, number * repeat + 1),
                                 by_kid_url))  # fmt: skip
    assert next(fresh).authenticate()["sub"] == "00000"

    def new_token_by_kid():
        return next(fresh).authenticate()

    r_bare, r_native, r_plain, r_vyx, r_by_kid = _interleaved(
        [bare, native.authenticate, plain.authenticate, vyx.authenticate, new_token_by_kid],
        number,
        repeat,
    )
    t_bare = min(r_bare)
    by_kid_tokens, by_kid_gets = number * repeat + 1, endpoint.gets["/jwks-by-kid"]

    # Tokens not seen before, with the keys cached per token: one GET each, wall time.
    per_token_count = 50 if quick else 200
    per_token = _authenticators(auth, _new_tokens(private, token, per_token_count),
                                f"{endpoint.base}/jwks-per-token")  # fmt: skip
    started = time.perf_counter()
    for authenticator in per_token:
        authenticator.authenticate()
    t_per_token = (time.perf_counter() - started) / per_token_count
    per_token_gets = endpoint.gets["/jwks-per-token"]

    c_number, c_repeat = (5_000, 8) if quick else (20_000, 20)
    r_new, r_plain_new = _interleaved(
        [lambda: auth.Authenticator(header), lambda: PlainAuthenticator(header)],
        c_number,
        c_repeat,
    )
    t_new, t_plain_new = min(r_new), min(r_plain_new)
    new_ratio = _paired_ratio(r_new, r_plain_new)

    soak = 20_000 if quick else 200_000
    authenticate = native.authenticate
    for _ in range(2000):
        authenticate()
    before = _rss_mib()
    for _ in range(soak):
        authenticate()
    growth = _rss_mib() - before

    def ratio_row(what, rounds, goal, limit, note=""):
        ratio = _paired_ratio(rounds, r_bare)
        return {
            "benchmark": what,
            "measured": f"{min(rounds) * 1e6:.1f} us / {t_bare * 1e6:.1f} us, {ratio:.3f}x" + note,
            "goal": goal,
            "ok": None if limit is None else ratio <= limit,
        }

    t_seen = min(r_native)
    by_kid_ratio = _paired_ratio(r_by_kid, r_native)
    return [
        ratio_row("cached authenticate() (cloud, RS256) / bare jwt.decode", r_native,
                  "<= 1.05x", 1.05),
        ratio_row("same logic in plain Python / bare jwt.decode (reference)", r_plain,
                  "(reference)", None,
                  f"; native / Python {_paired_ratio(r_native, r_plain):.3f}x"),
        {
            "benchmark": "new tokens, keys by kid (opt-in): authenticate() / seen token",
            "measured": f"{min(r_by_kid) * 1e6:.1f} us / {t_seen * 1e6:.1f} us, "
            f"{by_kid_ratio:.3f}x ({_paired_ratio(r_by_kid, r_bare):.3f}x bare); "
            f"{by_kid_gets} GET for {by_kid_tokens:,} tokens",
            "goal": "<= 1.10x, 1 GET",
            "ok": by_kid_ratio <= 1.10 and by_kid_gets == 1,
        },
        {
            "benchmark": "new tokens, keys per token (default): authenticate(), wall time",
            "measured": f"{t_per_token * 1e6:,.0f} us ({t_per_token / t_seen:.0f}x a seen "
            f"token); {per_token_gets} GETs for {per_token_count} tokens",
            "goal": "(reference)",
            "ok": None,
        },
        ratio_row("cached authenticate() (VYX user token) / bare jwt.decode", r_vyx,
                  "(reference)", None),
        {
            "benchmark": "Authenticator(header) per call, native / plain Python",
            "measured": f"{t_new * 1e9:.0f} ns / {t_plain_new * 1e9:.0f} ns"
            f", {new_ratio:.2f}x",
            "goal": "(reference)",
            "ok": None,
        },
        {
            "benchmark": f"authenticate() soak: {soak:,} cached calls, RSS growth",
            "measured": f"{growth:.2f} MiB",
            "goal": "< 1 MiB (flat)",
            "ok": growth < 1.0,
        },
    ]  # fmt: skip


if __name__ == "__main__":
    for row in run():
        print(row)
