"""Many threads authenticating at once through the shared key caches, and reference counts that
stay put over many calls (the native code must neither leak nor drop references)."""

import gc
import sys
import threading
import time

import jwt
import pytest
from keyservers import sign, use_cloud, use_vyx

THREADS = 8
CALLS = 300
NOW = int(time.time())


def test_threads_share_the_caches(auth, key_server, keys, jwks, monkeypatch, tmp_path):
    cloud_url = key_server.serve_jwks(jwks)
    vyx_url = key_server.serve_pem(keys.rsa.pem)
    use_vyx(monkeypatch, vyx_url)
    creds = tmp_path / "creds"
    creds.write_text("quor-secret", encoding="utf-8")
    monkeypatch.setattr(auth, "QUOR_SERVICE_CREDENTIALS_PATH", str(creds))
    cloud_tokens = [sign({"sub": f"cloud-{i}", "exp": NOW + 3600}, keys.rsa) for i in range(4)]
    forged = sign({"sub": "mallory"}, keys.rsa_other, kid=keys.rsa.kid)
    failures = []
    start = threading.Barrier(THREADS)

    def worker(index):
        try:
            start.wait()
            for call in range(CALLS):
                kind = call % 4
                if kind == 0:  # a VYX user token of this thread
                    token = sign({"sub": f"t{index}-{call}", "uid": index}, keys.rsa)
                    result = auth.Authenticator(f"Bearer {token}").authenticate()
                    assert (result["sub"], result["iam_id"]) == (f"t{index}-{call}", index)
                elif kind == 1:  # the service credential
                    result = auth.Authenticator("Bearer quor-secret").authenticate()
                    assert result["sub_type"] == auth.SERVICE_ID
                elif kind == 2:  # a cloud token, from a small set so the cache is shared
                    token = cloud_tokens[(index + call) % len(cloud_tokens)]
                    authenticator = auth.Authenticator(f"Bearer {token}")
                    authenticator.is_vyx = False
                    authenticator.iam_public_keys_url = cloud_url
                    result = authenticator.authenticate()
                    assert result["sub"] == f"cloud-{(index + call) % len(cloud_tokens)}"
                else:  # a forgery
                    with pytest.raises(jwt.InvalidSignatureError):
                        auth.Authenticator(f"Bearer {forged}").authenticate()
        except BaseException as error:  # reported below, with the thread that saw it
            failures.append((index, repr(error)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    # Concurrent first misses may each fetch; after that, every call is served from the cache.
    assert 1 <= key_server.gets(vyx_url) <= THREADS
    assert len(cloud_tokens) <= key_server.gets(cloud_url) <= len(cloud_tokens) * THREADS
    fetched = key_server.gets(vyx_url)
    auth.Authenticator(f"Bearer {sign({'sub': 'late'}, keys.rsa)}").authenticate()
    assert key_server.gets(vyx_url) == fetched


def test_reference_counts_are_stable(auth, key_server, keys, jwks, monkeypatch, tmp_path):
    cloud_url = key_server.serve_jwks(jwks)
    vyx_url = key_server.serve_pem(keys.rsa.pem)
    use_cloud(monkeypatch, cloud_url)
    creds = tmp_path / "creds"
    creds.write_text("quor-secret", encoding="utf-8")
    monkeypatch.setattr(auth, "QUOR_SERVICE_CREDENTIALS_PATH", str(creds))
    token = sign({"sub": "s", "uid": "u", "exp": NOW + 3600}, keys.rsa)
    expired = sign({"sub": "s", "exp": NOW - 10}, keys.rsa)
    no_kid = sign({"sub": "s"}, keys.rsa, kid=None)
    header = f"Bearer {token}"
    cloud = auth.Authenticator(header)
    vyx = auth.Authenticator(header)
    vyx.is_vyx = True
    vyx.iam_public_keys_url = vyx_url
    service = auth.Authenticator("Bearer quor-secret")
    service.is_vyx = True
    wrong_service = auth.Authenticator("Bearer quor-wrong")
    wrong_service.is_vyx = True
    bad = [auth.Authenticator(f"Bearer {t}") for t in (expired, no_kid, "garbage")]
    for other in bad:
        other.is_vyx = False

    def exercise():
        cloud.authenticate()
        vyx.authenticate()
        service.authenticate()
        for failing in [wrong_service, *bad]:
            try:
                failing.authenticate()
            except (ValueError, jwt.PyJWTError):
                pass
        try:
            auth.Authenticator(None)
        except ValueError:
            pass
        auth.Authenticator(header)

    watched = [token, header, cloud_url, vyx_url, cloud, vyx, service, auth.SERVICE_ID]
    watched += [auth.INTERNAL_SERVICE, auth.ALL_ASYMMETRIC_ALGORITHMS, auth.Authenticator]
    watched += [auth.CloudTokenAuthenticator, auth.VYXTokenAuthenticator]
    for _ in range(50):
        exercise()
    watched += [auth.get_cloud_pubkey(token, cloud_url), auth.get_vyx_pubkey(vyx_url)]
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(500):
        exercise()
    gc.collect()
    after = [sys.getrefcount(obj) for obj in watched]
    changed = [(i, b, a) for i, (b, a) in enumerate(zip(before, after, strict=True)) if a != b]
    assert changed == []
