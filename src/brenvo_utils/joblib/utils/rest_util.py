"""HTTP sessions for calls to other services: bounded retries and a timeout on every request.

``BRENVO_HTTP_CONNECT_TIMEOUT`` and ``BRENVO_HTTP_READ_TIMEOUT`` (seconds, default 3.05 and 10)
bound each attempt; ``BRENVO_HTTP_RETRIES`` (default 3) is the number of retries after the first
attempt, with exponential backoff, on connection errors and on 500, 502, 503 and 504 answers to
GET. After the last retry the final response is returned, not raised.
"""

import os

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

RETRY_STATUSES = (500, 502, 503, 504)
BACKOFF_FACTOR = 0.2


def _float_env(name: str, default: float) -> float:
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


class _BoundedAdapter(HTTPAdapter):
    """Applies the session's timeout and certificate policy to every request it sends.

    The certificate policy is applied here because requests replaces ``session.verify = False``
    with the bundle named by REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE when either is set. When
    checking is on, the request's own ``verify`` (that bundle, if set) is kept, so an operator's
    CA bundle still decides which certificates are trusted.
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
            verify=verify if self._verify else False,
            cert=cert,
            proxies=proxies,
        )


class RestUtil:
    """Factory of HTTP sessions."""

    @staticmethod
    def request_with_retry(verify_ssl: bool = True) -> requests.Session:
        """A session that retries GETs and times out every request.

        ``verify_ssl`` switches the checking of the server's certificate.
        """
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
        adapter = _BoundedAdapter(max_retries=retry, timeout=timeout, verify=bool(verify_ssl))
        session = requests.Session()
        session.verify = bool(verify_ssl)
        session.mount("http://", adapter)
        session.mount("https://", adapter)
        return session
