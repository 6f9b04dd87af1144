import re as re
from concurrent.futures import Future
from threading import RLock as RLock
from typing import Any, Protocol

import jwt as jwt
from cachetools import TTLCache as TTLCache
from cachetools import cached as cached
from jwt.api_jwk import PyJWK as PyJWK

from brenvo_utils.joblib.utils.constants import SERVICE_ID as SERVICE_ID
from brenvo_utils.joblib.utils.environment import Environment as _Environment
from brenvo_utils.joblib.utils.rest_util import RestUtil as RestUtil

Env = _Environment

ALL_ASYMMETRIC_ALGORITHMS: list[str]
INTERNAL_SERVICE: str
QUOR_SERVICE_CREDENTIALS_PATH: str

class _CachedLookup(Protocol):
    cache: TTLCache[Any, Any]
    cache_lock: Any
    __wrapped__: Any
    def cache_clear(self) -> None: ...

class _CloudKeyLookup(_CachedLookup, Protocol):
    def __call__(self, access_token: str, iam_public_keys_url: str) -> Any: ...

class _VYXKeyLookup(_CachedLookup, Protocol):
    def __call__(self, iam_public_keys_url: str) -> str: ...

class Authenticator:
    """Class to authenticate the user token."""

    is_vyx: bool
    verify_exp: bool
    def __init__(self, bearer_token: str | None, verify_exp: bool = True) -> None: ...
    @property
    def access_token(self) -> str: ...
    @access_token.setter
    def access_token(self, bearer_token: str | None) -> None: ...
    @property
    def iam_public_keys_url(self) -> str: ...
    @iam_public_keys_url.setter
    def iam_public_keys_url(self, iam_public_keys_url: str | None) -> None: ...
    def authenticate(self) -> dict[str, Any]: ...

class CloudTokenAuthenticator:
    """Class to authenticate the access token in Cloud environment."""

    access_token: str
    iam_public_keys_url: str
    verify_exp: bool
    def __init__(
        self, access_token: str, iam_public_keys_url: str, verify_exp: bool = True
    ) -> None: ...
    def validate(self) -> dict[str, Any]: ...

class VYXTokenAuthenticator:
    """Class to authenticate the access token in VYX environment."""

    access_token: str
    iam_public_keys_url: str
    verify_exp: bool
    def __init__(
        self, access_token: str, iam_public_keys_url: str, verify_exp: bool = True
    ) -> None: ...
    def validate(self) -> dict[str, Any]: ...

cloud_pubkey_cache_lock: Any
get_cloud_pubkey: _CloudKeyLookup
vyx_pubkey_cache_lock: Any
get_vyx_pubkey: _VYXKeyLookup

CLOUD_KEY_CACHE_BY_KID: bool
cloud_key_cache_lock: Any
cloud_key_cache: TTLCache[str, TTLCache[str, Any]]
cloud_key_set_cache: TTLCache[str, Any]
cloud_key_set_fetches: dict[str, Future[Any]]

def get_cloud_pubkey_by_kid(access_token: str, iam_public_keys_url: str) -> Any: ...
