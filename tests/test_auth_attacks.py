"""Malformed and hostile tokens, broken key endpoints and certificate checks: each gives the
documented error (or the library's own, unchanged), never a crash, a hang or a false success."""

import hashlib
import hmac
import json
import time

import jwt
import pytest
import requests
from keyservers import b64url, forge, sign, use_cloud, use_vyx

NOW = int(time.time())
CLAIMS = {"sub": "user-1", "uid": "uid-1", "iat": NOW, "exp": NOW + 3600}
INVALID = r"^The IAM token is invalid\.$"
FETCH_FAILED = r"^Failed while getting IAM public keys\.$"


@pytest.fixture
def cloud(auth, key_server, jwks, monkeypatch):
    url = key_server.serve_jwks(jwks)
    use_cloud(monkeypatch, url)
    return url


@pytest.fixture
def vyx(auth, key_server, keys, monkeypatch):
    url = key_server.serve_pem(keys.rsa.pem)
    use_vyx(monkeypatch, url)
    return url


@pytest.fixture(params=["cloud", "vyx"])
def mode(request):
    """Runs a test in both environments; gives (mode name, key URL)."""
    return request.param, request.getfixturevalue(request.param)


def authenticate(auth, token, verify_exp=True):
    return auth.Authenticator(f"Bearer {token}", verify_exp).authenticate()


def hs256_with_public_key_text(key, claims):
    """The classic key-confusion forgery: HMAC over the token with the public key's PEM text as
    the secret, hoping the verifier treats the public key as a shared secret."""
    header = {"alg": "HS256", "typ": "JWT", "kid": key.kid}
    signing_input = f"{b64url(json.dumps(header).encode())}.{b64url(json.dumps(claims).encode())}"
    mac = hmac.new(key.pem.encode(), signing_input.encode(), hashlib.sha256).digest()
    return f"{signing_input}.{b64url(mac)}"


def tampered_payload(token):
    header, _, signature = token.split(".")
    return ".".join([header, b64url(json.dumps({**CLAIMS, "sub": "admin"}).encode()), signature])


def tampered_signature(token):
    head, signature = token.rsplit(".", 1)
    middle = len(signature) // 2
    flipped = "A" if signature[middle] != "A" else "B"
    return f"{head}.{signature[:middle]}{flipped}{signature[middle + 1 :]}"


# --- Tokens ----------------------------------------------------------------------------------


@pytest.mark.parametrize("token", ["not-a-jwt", "a.b.c", "e30.e30", "....", "ab\x00c"])
def test_token_that_is_not_a_jwt(mode, auth, key_server, token):
    name, url = mode
    with pytest.raises(jwt.DecodeError):
        authenticate(auth, token)
    # A cloud token whose header cannot be read is refused before any fetch.
    assert key_server.gets(url) == (0 if name == "cloud" else 1)


@pytest.mark.parametrize(
    "make, error",
    [
        pytest.param(lambda k: hs256_with_public_key_text(k.rsa, CLAIMS), INVALID, id="hs256-pem"),
        pytest.param(lambda k: forge({"alg": "none", "kid": k.rsa.kid}, CLAIMS), INVALID,
                     id="alg-none"),
        pytest.param(lambda k: forge({"alg": "None", "kid": k.rsa.kid}, CLAIMS, b"x"), INVALID,
                     id="alg-None-with-signature"),
        pytest.param(lambda k: forge({"kid": k.rsa.kid}, CLAIMS, b"x"), INVALID, id="no-alg"),
        pytest.param(lambda k: forge({"alg": "PS256", "kid": k.rsa.kid}, CLAIMS, b"x"), INVALID,
                     id="alg-outside-the-six"),
    ],
)  # fmt: skip
def test_algorithm_attacks_are_invalid_tokens(mode, auth, keys, make, error):
    with pytest.raises(ValueError, match=error) as caught:
        authenticate(auth, make(keys))
    assert isinstance(caught.value.__context__, jwt.InvalidAlgorithmError)
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda k: tampered_payload(sign(CLAIMS, k.rsa)), id="payload"),
        pytest.param(lambda k: tampered_signature(sign(CLAIMS, k.rsa)), id="signature"),
        pytest.param(lambda k: sign(CLAIMS, k.rsa_other, kid=k.rsa.kid), id="other-key-same-kid"),
        pytest.param(lambda k: forge({"alg": "RS256", "kid": k.rsa.kid}, CLAIMS), id="unsigned"),
    ],
)
def test_tampered_tokens_fail_signature_check(mode, auth, keys, make):
    with pytest.raises(jwt.InvalidSignatureError):
        authenticate(auth, make(keys))


def test_expired_token(mode, auth, keys):
    token = sign({**CLAIMS, "exp": NOW - 1}, keys.rsa)
    with pytest.raises(ValueError, match=r"^The IAM Token expired\.$"):
        authenticate(auth, token)
    assert authenticate(auth, token, verify_exp=False)["exp"] == NOW - 1


def test_issued_in_the_future_is_accepted(mode, auth, keys):
    token = sign({**CLAIMS, "iat": NOW + 10 * 365 * 86400}, keys.rsa)
    assert authenticate(auth, token)["sub"] == "user-1"


# --- The cloud key array ---------------------------------------------------------------------


def test_header_without_kid_is_refused_before_any_fetch(cloud, auth, keys, key_server):
    with pytest.raises(ValueError, match=INVALID) as caught:
        authenticate(auth, sign(CLAIMS, keys.rsa, kid=None))
    assert isinstance(caught.value.__context__, KeyError)
    assert key_server.gets(cloud) == 0


def test_unknown_kid(cloud, auth, keys, key_server):
    with pytest.raises(ValueError, match=INVALID):
        authenticate(auth, sign(CLAIMS, keys.rsa, kid="nobody"))
    assert key_server.gets(cloud) == 1


@pytest.mark.parametrize(
    "change, error",
    [
        ({"n": None}, ValueError),
        ({"e": None}, ValueError),
        ({"n": "<drop>"}, KeyError),
        ({"e": "<drop>"}, KeyError),
        ({"alg": "<drop>"}, KeyError),
        ({"alg": "HS256"}, jwt.InvalidKeyError),
        ({"n": "AQAB", "e": "AQAB"}, jwt.InvalidKeyError),
    ],
)
def test_damaged_signing_key(auth, key_server, keys, monkeypatch, change, error):
    jwk = {k: v for k, v in keys.rsa.jwk.items() if change.get(k) != "<drop>"}
    jwk.update({k: v for k, v in change.items() if v != "<drop>"})
    use_cloud(monkeypatch, key_server.serve_jwks([jwk]))
    with pytest.raises(error) as caught:
        authenticate(auth, sign(CLAIMS, keys.rsa))
    if error is ValueError:
        assert caught.value.args == ("The IAM token is invalid.",)


def test_ec_key_of_the_array_is_not_accepted(cloud, auth, keys):
    # Only keys with a modulus and an exponent pass; an EC key has neither.
    with pytest.raises(KeyError):
        authenticate(auth, sign(CLAIMS, keys.ec))


@pytest.mark.parametrize(
    "body, lookup_error",
    [
        ({"keys": []}, TypeError),  # an object, not an array: iteration yields its member names
        ([["kid", "rsa-1"]], TypeError),
        ([None], TypeError),
        (["x"], TypeError),
        ([{"use": "sig"}], KeyError),
        (42, TypeError),
    ],
)
def test_key_array_of_the_wrong_shape(auth, key_server, keys, monkeypatch, body, lookup_error):
    url = key_server.serve_jwks(body)
    use_cloud(monkeypatch, url)
    token = sign(CLAIMS, keys.rsa)
    with pytest.raises(lookup_error):
        auth.get_cloud_pubkey(token, url)
    # authenticate reports a TypeError as an invalid token and lets a KeyError through.
    expected = ValueError if lookup_error is TypeError else KeyError
    with pytest.raises(expected):
        authenticate(auth, token)


# --- Key endpoints ---------------------------------------------------------------------------


@pytest.mark.parametrize("status", [500, 503, 404, 403])
def test_endpoint_error_status(mode, auth, keys, key_server, monkeypatch, status):
    name, url = mode
    monkeypatch.setenv("BRENVO_HTTP_RETRIES", "2")
    key_server.answer(url, status, b"oops", "text/plain")
    token = sign(CLAIMS, keys.rsa)
    with pytest.raises(Exception, match=FETCH_FAILED) as caught:
        authenticate(auth, token)
    assert type(caught.value) is Exception
    # 5xx answers are retried (two retries here), others are not.
    assert key_server.gets(url) == (3 if status >= 500 else 1)
    # Nothing was cached: once the endpoint recovers, the next call fetches again and succeeds.
    body = json.dumps([keys.rsa.jwk]).encode() if name == "cloud" else keys.rsa.pem.encode()
    key_server.answer(url, 200, body, "text/plain")
    assert authenticate(auth, token)["sub"] == "user-1"


def test_cloud_endpoint_answering_non_json(auth, key_server, keys, monkeypatch):
    use_cloud(monkeypatch, key_server.serve(b"<html>maintenance</html>", content_type="text/html"))
    with pytest.raises(requests.exceptions.JSONDecodeError):
        authenticate(auth, sign(CLAIMS, keys.rsa))


@pytest.mark.parametrize(
    "body, error",
    [(b"\xff\xfe not utf-8", UnicodeDecodeError), (b"", jwt.InvalidKeyError),
     (b"<html>maintenance</html>", jwt.InvalidKeyError)],
)  # fmt: skip
def test_vyx_endpoint_answering_garbage(auth, key_server, keys, monkeypatch, body, error):
    use_vyx(monkeypatch, key_server.serve(body))
    with pytest.raises((error, ValueError)) as caught:
        authenticate(auth, sign(CLAIMS, keys.rsa))
    assert isinstance(caught.value, error) or isinstance(caught.value.__context__, error)


@pytest.mark.parametrize("use", [use_cloud, use_vyx])
def test_endpoint_that_is_down(auth, keys, monkeypatch, dead_url, use):
    use(monkeypatch, dead_url)
    with pytest.raises(requests.exceptions.ConnectionError):
        authenticate(auth, sign(CLAIMS, keys.rsa))


def test_endpoint_that_never_answers_times_out(auth, keys, monkeypatch, silent_url):
    monkeypatch.setenv("BRENVO_HTTP_READ_TIMEOUT", "0.2")
    use_vyx(monkeypatch, silent_url)
    with pytest.raises((requests.exceptions.ConnectionError, requests.exceptions.Timeout)):
        authenticate(auth, sign(CLAIMS, keys.rsa))


def test_certificate_checks(auth, tls_key_server, tls_ca, keys, jwks, monkeypatch, tmp_path):
    token = sign(CLAIMS, keys.rsa)
    cloud_url = tls_key_server.serve_jwks(jwks)
    vyx_url = tls_key_server.serve_pem(keys.rsa.pem)

    # The cloud lookup checks the certificate: an unknown CA is refused before any GET.
    use_cloud(monkeypatch, cloud_url)
    with pytest.raises(requests.exceptions.SSLError):
        authenticate(auth, token)
    assert tls_key_server.gets(cloud_url) == 0

    # The VYX lookup does not check it, even with a CA bundle named in the environment.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt")
    use_vyx(monkeypatch, vyx_url)
    assert authenticate(auth, token)["sub"] == "user-1"
    assert tls_key_server.gets(vyx_url) == 1

    # An operator's CA bundle decides what the cloud lookup trusts.
    bundle = tmp_path / "ca.pem"
    tls_ca.cert_pem.write_to_path(str(bundle))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
    use_cloud(monkeypatch, cloud_url)
    assert authenticate(auth, token) == CLAIMS


def test_vyx_ca_bundle_refuses_a_certificate_from_another_ca(auth, tls_key_server, tls_ca,
                                                             other_tls_ca, keys, monkeypatch,
                                                             tmp_path):  # fmt: skip
    # Whoever answers in the endpoint's place shows a certificate that the operator's bundle
    # does not vouch for; the general trust settings, which would accept it, are not consulted.
    token = sign(CLAIMS, keys.rsa)
    vyx_url = tls_key_server.serve_pem(keys.rsa.pem)
    use_vyx(monkeypatch, vyx_url)
    endpoint_ca, bundle = tmp_path / "endpoint-ca.pem", tmp_path / "bundle.pem"
    tls_ca.cert_pem.write_to_path(str(endpoint_ca))
    other_tls_ca.cert_pem.write_to_path(str(bundle))
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"):
        monkeypatch.setenv(name, str(endpoint_ca))
    monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", str(bundle))
    with pytest.raises(requests.exceptions.SSLError):
        authenticate(auth, token)
    assert tls_key_server.gets(vyx_url) == 0
    assert len(auth.get_vyx_pubkey.cache) == 0

    # Nothing was cached: once the bundle holds the endpoint's CA, the next request fetches.
    monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", str(endpoint_ca))
    assert authenticate(auth, token)["sub"] == "user-1"
    assert tls_key_server.gets(vyx_url) == 1
