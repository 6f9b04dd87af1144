"""HTTP sessions for calls to other services: bounded retries and a timeout on every request.

``BRENVO_HTTP_CONNECT_TIMEOUT`` and ``BRENVO_HTTP_READ_TIMEOUT`` (seconds, default 3.05 and 10)
bound each attempt; ``BRENVO_HTTP_RETRIES`` (default 3) is the number of retries after the first
attempt, with exponential backoff, on connection errors and on 500, 502, 503 and 504 answers to
GET. After the last retry the final response is returned, not raised.

A session made with ``verify_ssl=False`` (the VYX key fetch) checks no certificate, unless
``BRENVO_VYX_CA_BUNDLE`` (read through ``Environment`` at each call) names a PEM file of
certificate authorities: then the server's certificate is checked against that file alone.
"""

import os
import ssl

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

from brenvo_utils.joblib.utils.environment import Environment

RETRY_STATUSES = (500, 502, 503, 504)
BACKOFF_FACTOR = 0.2


def _float_env(name: str, default: float) -> float:
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


def _vyx_ca_bundle() -> str | None:
    """The CA bundle named by BRENVO_VYX_CA_BUNDLE, once it is known to hold a certificate;
    None when the setting is unset or empty."""
    path = Environment.get_vyx_ca_bundle()
    if path is None:
        return None
    if not os.path.isfile(path):
        raise RuntimeError(f"BRENVO_VYX_CA_BUNDLE names {path!r}, which is not an existing file.")
    no_certificate = (
        f"BRENVO_VYX_CA_BUNDLE names {path!r}, which holds no readable PEM certificate."
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    try:
        context.load_verify_locations(cafile=path)
    except ssl.SSLError as error:
        raise RuntimeError(no_certificate) from error
    except OSError as error:
        raise RuntimeError(
            f"BRENVO_VYX_CA_BUNDLE names {path!r}, which cannot be read ({error.strerror})."
        ) from error
    # A file of revocation lists alone loads without error but trusts no one.
    if context.cert_store_stats()["x509"] == 0:
        raise RuntimeError(no_certificate)
    return path


class _BoundedAdapter(HTTPAdapter):
    """Applies the session's timeout and certificate policy to every request it sends.

    The certificate policy is applied here because requests replaces ``session.verify = False``
    (or a bundle path) with the bundle named by REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE when either
    is set. ``verify`` is True, False or the path of a CA bundle. When it is True, the request's
    own ``verify`` (that bundle, if set) is kept, so an operator's CA bundle still decides which
    certificates are trusted; False and a path are applied as they are.
    """

    def __init__(self, *, timeout, verify, **kwargs):
        self._timeout = timeout
        self._verify = verify
        super().__init__(**kwargs)

    def send(self, request, stream=False, timeout=None, verify=True, cert=None, proxies=None):
        return super().send(
            request,
            stream=stream,
            timeout=self._timeout if timeout is None else timeout,
            verify=verify if self._verify is True else self._verify,
            cert=cert,
            proxies=proxies,
        )


class RestUtil:
    """Factory of HTTP sessions."""

    @staticmethod
    def request_with_retry(verify_ssl: bool = True) -> requests.Session:
        """A session that retries GETs and times out every request.

        ``verify_ssl`` switches the checking of the server's certificate. Without it, a CA
        bundle named by BRENVO_VYX_CA_BUNDLE switches checking back on against that bundle alone;
        a bundle that is missing or holds no certificate raises RuntimeError naming the setting.
        """
        verify = True if verify_ssl else (_vyx_ca_bundle() or False)
        retries = int(_float_env("BRENVO_HTTP_RETRIES", 3))
        retry = Retry(
            total=retries,
            connect=retries,
            read=retries,
            status=retries,
            backoff_factor=BACKOFF_FACTOR,
            status_forcelist=RETRY_STATUSES,
            allowed_methods=frozenset({"GET"}),
            raise_on_status=False,
        )
        timeout = (
            _float_env("BRENVO_HTTP_CONNECT_TIMEOUT", 3.05),
            _float_env("BRENVO_HTTP_READ_TIMEOUT", 10.0),
        )
        adapter = _BoundedAdapter(max_retries=retry, timeout=timeout, verify=verify)
        session = requests.Session()
        session.verify = verify
        session.mount("http://", adapter)
        session.mount("https://", adapter)
        return session
