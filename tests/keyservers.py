"""Key endpoints on 127.0.0.1 for the authentication tests, and the keys and tokens they serve.

A `KeyServer` is a real HTTP (or HTTPS) server in a thread on an ephemeral port. Each `serve_*`
call registers a new path and returns its URL, so every test gets URLs that no earlier test has
put into the module's key caches; `answer` changes what a path serves (for example to a 500, or
after a delay), and `gets(url)` counts the GETs that reached it.
"""

import base64
import http.server
import itertools
import json
import socket
import ssl
import threading
import time
from dataclasses import dataclass
from types import SimpleNamespace

import jwt
import pytest
import trustme
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from jwt.algorithms import ECAlgorithm, RSAAlgorithm


@dataclass
class Answer:
    status: int
    body: bytes
    content_type: str
    delay: float = 0.0


class _Server(http.server.ThreadingHTTPServer):
    # The standard library listens with a backlog of 5. Tests that open dozens of connections
    # at once then see SYNs dropped, and a client's 2 s connect timeout fires before the kernel
    # resends: a real endpoint's backlog is in the hundreds.
    request_queue_size = 256


class KeyServer:
    """A key endpoint: routes by path, counts GETs per path."""

    def __init__(self, ssl_context: ssl.SSLContext | None = None):
        self._answers: dict[str, Answer] = {}
        self._gets: dict[str, int] = {}
        self._lock = threading.Lock()
        self._paths = itertools.count(1)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path
                with server._lock:
                    server._gets[path] = server._gets.get(path, 0) + 1
                    answer = server._answers.get(path, Answer(404, b"not found", "text/plain"))
                time.sleep(answer.delay)
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.content_type)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                self.wfile.write(answer.body)

            def log_message(self, format, *args):
                pass

        self._httpd = _Server(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        # A client that refuses the certificate ends the handshake; that is not a server error.
        self._httpd.handle_error = lambda request, client_address: None
        scheme = "http"
        if ssl_context is not None:
            self._httpd.socket = ssl_context.wrap_socket(self._httpd.socket, server_side=True)
            scheme = "https"
        self.base_url = f"{scheme}://127.0.0.1:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        )
        self._thread.start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

    def _path(self, url: str) -> str:
        assert url.startswith(self.base_url), url
        return url[len(self.base_url) :]

    def answer(
        self, url: str, status: int, body: bytes, content_type: str, delay: float = 0.0
    ) -> None:
        with self._lock:
            self._answers[self._path(url)] = Answer(status, body, content_type, delay)

    def serve(self, body: bytes, status: int = 200, content_type: str = "text/plain") -> str:
        url = f"{self.base_url}/keys/{next(self._paths)}"
        self.answer(url, status, body, content_type)
        return url

    def serve_jwks(self, keys: list) -> str:
        return self.serve(json.dumps(keys).encode(), content_type="application/json")

    def serve_pem(self, text: str) -> str:
        return self.serve(text.encode("utf-8"), content_type="application/x-pem-file")

    def gets(self, url: str) -> int:
        with self._lock:
            return self._gets.get(self._path(url), 0)


def _rsa_key(kid: str):
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = RSAAlgorithm.to_jwk(private.public_key(), as_dict=True)
    jwk.update(kid=kid, alg="RS256", use="sig")
    return SimpleNamespace(kid=kid, private=private, public=private.public_key(),
                           pem=_pem(private), jwk=jwk, algorithm="RS256")  # fmt: skip


def _ec_key(kid: str):
    private = ec.generate_private_key(ec.SECP256R1())
    jwk = ECAlgorithm.to_jwk(private.public_key(), as_dict=True)
    jwk.update(kid=kid, alg="ES256", use="sig")
    return SimpleNamespace(kid=kid, private=private, public=private.public_key(),
                           pem=_pem(private), jwk=jwk, algorithm="ES256")  # fmt: skip


def _pem(private) -> str:
    return (
        private.public_key()
        .public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        .decode("ascii")
    )


@pytest.fixture(scope="session")
def keys():
    """Two RSA signing keys and an EC one, each with its PEM text and its JWK (with "kid")."""
    return SimpleNamespace(rsa=_rsa_key("rsa-1"), rsa_other=_rsa_key("rsa-2"), ec=_ec_key("ec-1"))


@pytest.fixture(scope="session")
def jwks(keys):
    """The cloud key array: both RSA keys with the EC key beside them."""
    return [keys.rsa_other.jwk, keys.ec.jwk, keys.rsa.jwk]


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def forge(header: dict, payload: dict, signature: bytes = b"") -> str:
    """A token put together by hand, for what PyJWT refuses to sign."""
    return ".".join(
        [b64url(json.dumps(header).encode()), b64url(json.dumps(payload).encode()),
         b64url(signature)]
    )  # fmt: skip


def sign(claims: dict, key, *, kid: str | None = "<key>", headers: dict | None = None) -> str:
    """A token with `claims`, signed by PyJWT with the private half of `key`; "kid" is the
    key's own unless given (None leaves it out)."""
    header = dict(headers or {})
    if kid == "<key>":
        kid = key.kid
    if kid is not None:
        header["kid"] = kid
    return jwt.encode(claims, key.private, algorithm=key.algorithm, headers=header)


@pytest.fixture
def key_server():
    server = KeyServer()
    yield server
    server.close()


@pytest.fixture(scope="session")
def tls_ca():
    return trustme.CA()


@pytest.fixture(scope="session")
def other_tls_ca():
    """A second throwaway CA, which signed no certificate that a key endpoint presents."""
    return trustme.CA()


@pytest.fixture
def tls_key_server(tls_ca):
    """An HTTPS key endpoint whose certificate no system bundle trusts."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_ca.issue_cert("127.0.0.1").configure_cert(context)
    server = KeyServer(context)
    yield server
    server.close()


@pytest.fixture
def dead_url():
    """A URL on a port where nothing listens: connections are refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/keys"


@pytest.fixture
def silent_url():
    """A URL whose server accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/keys"
    listener.close()


@pytest.fixture
def auth(monkeypatch):
    """The authenticator module with empty key caches, cloud keys cached per token (the default)
    and an environment that names no key endpoint; HTTP retries and timeouts kept short so
    failing endpoints fail fast."""
    from brenvo_utils.common.security import authenticator

    for name in (
        "BRENVO_VYX",
        "BRENVO_VYX_IAM_PUBLIC_KEYS_URL",
        "BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL",
        "BRENVO_VYX_CA_BUNDLE",
        "BRENVO_CLOUD_KEY_CACHE_BY_KID",
    ):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("BRENVO_HTTP_RETRIES", "1")
    monkeypatch.setenv("BRENVO_HTTP_CONNECT_TIMEOUT", "2")
    monkeypatch.setenv("BRENVO_HTTP_READ_TIMEOUT", "2")
    monkeypatch.setattr(authenticator, "CLOUD_KEY_CACHE_BY_KID", False)

    # The module's own objects, held here since a test may replace their names.
    lookups = (authenticator.get_cloud_pubkey, authenticator.get_vyx_pubkey)
    lock = authenticator.cloud_key_cache_lock
    kid_caches = (authenticator.cloud_key_cache, authenticator.cloud_key_set_cache)

    def clear():
        for lookup in lookups:
            lookup.cache_clear()
        with lock:
            for cache in kid_caches:
                cache.clear()

    clear()
    yield authenticator
    clear()


def use_cloud(monkeypatch, url: str) -> None:
    monkeypatch.delenv("BRENVO_VYX", raising=False)
    monkeypatch.setenv("BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL", url)


def use_vyx(monkeypatch, url: str) -> None:
    monkeypatch.setenv("BRENVO_VYX", "true")
    monkeypatch.setenv("BRENVO_VYX_IAM_PUBLIC_KEYS_URL", url)
