"""Token authentication: a cached authenticate() beside a bare jwt.decode of the same RS256
token with the same key, the same logic written in Python for reference, Authenticator(header)
construction, and a soak of cached authenticate() calls with resident memory before and after.

The key endpoints are real HTTP servers on 127.0.0.1; after the first call every lookup is a
cache hit, so the figures are the per-call cost of a busy service.
"""

import gc
import http.server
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
    """Serves the key array at /jwks and the PEM text at /pem on 127.0.0.1."""

    def __init__(self, jwks, pem):
        bodies = {"/jwks": json.dumps(jwks).encode(), "/pem": pem.encode()}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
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
    return private.public_key(), pem, jwk, token


def _interleaved(functions, number, repeat):
    """Per-round per-call times of each function, one list per function. The rounds alternate
    between the functions and count the thread's CPU time, not wall time, so that other work
    on a busy machine neither favours one of them nor inflates the figures."""
    timers = [timeit.Timer(function, timer=time.thread_time) for function in functions]
    rounds = [[] for _ in functions]
    for _ in range(repeat):
        for index, timer in enumerate(timers):
            rounds[index].append(timer.timeit(number=number) / number)
    return rounds


def _paired_ratio(measured, baseline):
    """Median over the rounds of measured / baseline, each round against its neighbour."""
    return statistics.median(m / b for m, b in zip(measured, baseline, strict=True))


def _rss_mib():
    gc.collect()
    return psutil.Process().memory_info().rss / 2**20


def run(quick: bool = False) -> list[dict]:
    from brenvo_utils.common.security import authenticator as auth

    public_key, pem, jwk, token = _setup()
    endpoint = _Endpoint([jwk], pem)
    saved = {k: os.environ.get(k) for k in ("BRENVO_VYX", "BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL",
                                            "BRENVO_VYX_IAM_PUBLIC_KEYS_URL")}  # fmt: skip
    os.environ.pop("BRENVO_VYX", None)
    os.environ["BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL"] = f"{endpoint.base}/jwks"
    os.environ["BRENVO_VYX_IAM_PUBLIC_KEYS_URL"] = f"{endpoint.base}/pem"
    try:
        return _measure(auth, public_key, token, endpoint, quick)
    finally:
        endpoint.close()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _measure(auth, public_key, token, endpoint, quick):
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

    number, repeat = (200, 8) if quick else (500, 40)
    r_bare, r_native, r_plain, r_vyx = _interleaved(
        [bare, native.authenticate, plain.authenticate, vyx.authenticate], number, repeat
    )
    t_bare = min(r_bare)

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

    def ratio_row(what, rounds, goal, limit):
        ratio = _paired_ratio(rounds, r_bare)
        return {
            "benchmark": what,
            "measured": f"{min(rounds) * 1e6:.1f} us / {t_bare * 1e6:.1f} us, {ratio:.3f}x",
            "goal": goal,
            "ok": None if limit is None else ratio <= limit,
        }

    return [
        ratio_row("cached authenticate() (cloud, RS256) / bare jwt.decode", r_native,
                  "<= 1.05x", 1.05),
        ratio_row("same logic in plain Python / bare jwt.decode (reference)", r_plain,
                  "(reference)", None),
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
