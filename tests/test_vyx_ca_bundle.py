"""BRENVO_VYX_CA_BUNDLE: the VYX key fetch checks the key endpoint's certificate against that
bundle alone; unset or empty, it checks nothing, as before. A certificate that the bundle refuses
is among the attack tests."""

import time
from types import SimpleNamespace

import pytest
import requests
from keyservers import sign, use_cloud, use_vyx

NOW = int(time.time())
CLAIMS = {"sub": "user-1", "uid": "uid-1", "iat": NOW, "exp": NOW + 3600}
GENERAL_TRUST_SETTINGS = ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE")


def authenticate(auth, token):
    return auth.Authenticator(f"Bearer {token}").authenticate()


@pytest.fixture
def bundles(tls_ca, other_tls_ca, tmp_path):
    """PEM files: the key endpoints' CA, another CA, and both in one file (the other first)."""
    own, other, both = tmp_path / "own.pem", tmp_path / "other.pem", tmp_path / "both.pem"
    tls_ca.cert_pem.write_to_path(str(own))
    other_tls_ca.cert_pem.write_to_path(str(other))
    both.write_bytes(other_tls_ca.cert_pem.bytes() + tls_ca.cert_pem.bytes())
    return SimpleNamespace(own=str(own), other=str(other), both=str(both))


@pytest.fixture
def vyx_tls(auth, tls_key_server, keys, monkeypatch):
    """VYX environment whose key endpoint is HTTPS; returns its URL."""
    url = tls_key_server.serve_pem(keys.rsa.pem)
    use_vyx(monkeypatch, url)
    return url


@pytest.mark.parametrize("bundle", [None, "", "  ", "own", "both"])
def test_endpoint_certificate_accepted(auth, tls_key_server, vyx_tls, bundles, keys, monkeypatch,
                                       bundle):  # fmt: skip
    # The general trust settings name the other CA: they decide nothing for this fetch, whether
    # it checks against BRENVO_VYX_CA_BUNDLE or, unset or empty, checks nothing as before.
    for name in GENERAL_TRUST_SETTINGS:
        monkeypatch.setenv(name, bundles.other)
    if bundle is not None:
        monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", getattr(bundles, bundle, bundle))
    token = sign(CLAIMS, keys.rsa)
    assert authenticate(auth, token)["sub"] == "user-1"
    assert authenticate(auth, token)["sub"] == "user-1"
    assert tls_key_server.gets(vyx_tls) == 1


@pytest.mark.parametrize(
    "content, problem",
    [
        (None, "is not an existing file"),
        ("<directory>", "is not an existing file"),
        (b"", "holds no readable PEM certificate"),
        (b"not a certificate\n", "holds no readable PEM certificate"),
        ("<signing key>", "holds no readable PEM certificate"),
        ("<damaged certificate>", "holds no readable PEM certificate"),
    ],
)
def test_unusable_bundle_is_a_clear_error(auth, tls_key_server, vyx_tls, tls_ca, keys, bundles,
                                          monkeypatch, tmp_path, content, problem):  # fmt: skip
    path = tmp_path / "bundle.pem"
    if content == "<directory>":
        path.mkdir()
    elif content == "<signing key>":  # the key endpoint's public key instead of its CA
        path.write_text(keys.rsa.pem)
    elif content == "<damaged certificate>":
        lines = tls_ca.cert_pem.bytes().splitlines(keepends=True)
        path.write_bytes(b"".join(lines[:3] + lines[-1:]))
    elif content is not None:
        path.write_bytes(content)
    # Read at each call: set after the module was imported and the authenticator built.
    authenticator = auth.Authenticator(f"Bearer {sign(CLAIMS, keys.rsa)}")
    monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", str(path))
    with pytest.raises(RuntimeError) as caught:
        authenticator.authenticate()
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == f"BRENVO_VYX_CA_BUNDLE names {str(path)!r}, which {problem}."
    assert tls_key_server.gets(vyx_tls) == 0 and len(auth.get_vyx_pubkey.cache) == 0
    # Nothing was cached: once the setting names a usable bundle, the key is fetched.
    monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", bundles.own)
    assert authenticator.authenticate()["sub"] == "user-1"
    assert tls_key_server.gets(vyx_tls) == 1


def test_only_the_vyx_key_fetch_reads_the_setting(auth, key_server, tls_key_server, jwks, keys,
                                                  bundles, monkeypatch, tmp_path):  # fmt: skip
    token = sign(CLAIMS, keys.rsa)
    # A bundle that the VYX key fetch would refuse is never read by the cloud fetch nor for a
    # service token, which fetches no key.
    monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", str(tmp_path / "absent.pem"))
    use_cloud(monkeypatch, key_server.serve_jwks(jwks))
    assert authenticate(auth, token) == CLAIMS
    creds = tmp_path / "creds"
    creds.write_text("quor-secret", encoding="utf-8")
    monkeypatch.setattr(auth, "QUOR_SERVICE_CREDENTIALS_PATH", str(creds))
    use_vyx(monkeypatch, key_server.serve_pem(keys.rsa.pem))
    assert authenticate(auth, "quor-secret")["sub_type"] == auth.SERVICE_ID

    # Nor does a bundle with the endpoint's CA make the cloud fetch trust that CA.
    monkeypatch.setenv("BRENVO_VYX_CA_BUNDLE", bundles.own)
    cloud_url = tls_key_server.serve_jwks(jwks)
    use_cloud(monkeypatch, cloud_url)
    with pytest.raises(requests.exceptions.SSLError):
        authenticate(auth, token)
    assert tls_key_server.gets(cloud_url) == 0
