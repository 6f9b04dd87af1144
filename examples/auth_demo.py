"""Token authentication end to end, on this machine only.

A tiny key endpoint on 127.0.0.1 serves a JSON array with one RSA public key (a JWKS array, the
form the cloud identity service uses). A token is signed with the matching private key, the
endpoint's URL goes into BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL, and ``Authenticator`` verifies the
token against it. The claims that come back are turned into a ``User``.
"""

from __future__ import annotations

import contextlib
import json
import os
import threading
import time
import uuid
from collections.abc import Iterator
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

KEYS_URL_VARIABLE = "BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL"
VYX_VARIABLE = "BRENVO_VYX"
KEYS_PATH = "/identity/keys"


@dataclass
class KeyEndpoint:
    """A JWKS array served over HTTP on 127.0.0.1 (ephemeral port), counting the GETs."""

    keys: list[dict]
    requests: int = 0
    url: str = ""
    _server: ThreadingHTTPServer | None = field(default=None, repr=False)
    _thread: threading.Thread | None = field(default=None, repr=False)

    def start(self) -> KeyEndpoint:
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the http.server hook name)
                endpoint.requests += 1
                if self.path != KEYS_PATH:
                    self.send_error(404)
                    return
                body = json.dumps(endpoint.keys).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, format, *args):  # keep the demo's output clean
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        host, port = self._server.server_address[:2]
        self.url = f"http://{host}:{port}{KEYS_PATH}"
        self._thread = threading.Thread(
            target=self._server.serve_forever, name="key-endpoint", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=10)
            self._server = None


def new_signing_key() -> tuple[rsa.RSAPrivateKey, dict]:
    """A fresh RSA key pair: the private key, and the public half as a JSON Web Key."""
    private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = jwt.algorithms.RSAAlgorithm.to_jwk(private_key.public_key(), as_dict=True)
    jwk.update({"kid": f"demo-{uuid.uuid4().hex[:8]}", "alg": "RS256", "use": "sig"})
    return private_key, jwk


def sign_token(private_key, kid: str, claims: dict) -> str:
    return jwt.encode(claims, private_key, algorithm="RS256", headers={"kid": kid})


def demo_claims(issuer: str, now: int | None = None, lifetime: int = 3600) -> dict:
    """The claims of a user token as the cloud identity service issues them."""
    now = int(time.time()) if now is None else now
    return {
        "iam_id": "iam-demo-0001",
        "identifier": "demo-0001",
        "realmid": "demo-realm",
        "sub": "avery@example.com",
        "sub_type": "user",
        "name": "Avery Example",
        "email": "avery@example.com",
        "account": {"bss": "a1b2c3d4e5f6"},
        "iss": issuer,
        "iat": now,
        "exp": now + lifetime,
    }


@contextlib.contextmanager
def cloud_environment(keys_url: str) -> Iterator[None]:
    """Point the cloud key-endpoint variable at ``keys_url`` (and VYX off) for the block."""
    saved = {name: os.environ.get(name) for name in (KEYS_URL_VARIABLE, VYX_VARIABLE)}
    os.environ[KEYS_URL_VARIABLE] = keys_url
    os.environ[VYX_VARIABLE] = "false"
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _refusal(header: str) -> str:
    from brenvo_utils.common.security import authenticator

    try:
        authenticator.Authenticator(header).authenticate()
    except Exception as error:  # the demo shows whatever the refusal is
        return f"{type(error).__name__}: {error}"
    return "accepted (unexpected)"


def run_auth_demo(say=print) -> dict:
    """Verify a freshly signed token through a local key endpoint.

    Returns the token's claims, the identity ``authenticate()`` returned, the ``User`` built
    from it, the number of GETs the endpoint served, and how a forged and an expired token
    were refused.
    """
    from brenvo_utils.common.security import authenticator
    from brenvo_utils.common.security import user as user_module

    private_key, jwk = new_signing_key()
    endpoint = KeyEndpoint(keys=[jwk]).start()
    try:
        say(f"Key endpoint serving one RSA public key (kid {jwk['kid']}) at {endpoint.url}")
        claims = demo_claims(issuer=endpoint.url.rsplit("/", 1)[0])
        token = sign_token(private_key, jwk["kid"], claims)
        with cloud_environment(endpoint.url):
            identity = authenticator.Authenticator("Bearer " + token).authenticate()
            user = user_module.User(identity)
            # Same kid, other private key: the signature check must fail.
            forger, _ = new_signing_key()
            forged = _refusal("Bearer " + sign_token(forger, jwk["kid"], claims))
            expired_claims = demo_claims(issuer=claims["iss"], now=int(time.time()) - 7200)
            expired = _refusal("Bearer " + sign_token(private_key, jwk["kid"], expired_claims))
        return {
            "token_claims": claims,
            "identity": identity,
            "user": user,
            "key_requests": endpoint.requests,
            "forged": forged,
            "expired": expired,
        }
    finally:
        endpoint.stop()
