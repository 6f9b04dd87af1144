"""Where the service runs, read from environment variables at each call.

``BRENVO_VYX``
    "1", "true", "yes" or "on" (any case) when the service runs in a VYX installation.
``BRENVO_VYX_IAM_PUBLIC_KEYS_URL``
    URL of the VYX identity service's key endpoint (serves the signing key as PEM text).
``BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL``
    URL of the cloud identity service's key endpoint (serves a JSON array of JSON Web Keys).
``BRENVO_VYX_CA_BUNDLE``
    Path of a PEM file of certificate authorities; when set, the VYX key fetch checks the key
    endpoint's certificate against these authorities alone. Unset, empty or blank: it checks
    nothing.
``BRENVO_CLOUD_KEY_CACHE_BY_KID``
    "1", "true", "yes" or "on" (any case) to cache the cloud identity service's keys by key id
    and endpoint URL, so that a token not seen before costs no fetch when its key is known. Read
    once, when the authenticator module is imported.
"""

import os

_TRUE_WORDS = frozenset({"1", "true", "yes", "on"})


class Environment:
    """Read-only view of the deployment environment."""

    @staticmethod
    def is_vyx() -> bool:
        """Whether the service runs in a VYX installation."""
        return os.environ.get("BRENVO_VYX", "").strip().lower() in _TRUE_WORDS

    @staticmethod
    def get_vyx_iam_public_keys_url() -> str | None:
        """URL of the VYX key endpoint, or None when it is not configured."""
        return os.environ.get("BRENVO_VYX_IAM_PUBLIC_KEYS_URL")

    @staticmethod
    def get_cloud_iam_public_keys_url() -> str | None:
        """URL of the cloud key endpoint, or None when it is not configured."""
        return os.environ.get("BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL")

    @staticmethod
    def is_cloud_key_cache_by_kid() -> bool:
        """Whether cloud keys are cached by key id rather than per token."""
        return os.environ.get("BRENVO_CLOUD_KEY_CACHE_BY_KID", "").strip().lower() in _TRUE_WORDS

    @staticmethod
    def get_vyx_ca_bundle() -> str | None:
        """Path of the CA bundle for the VYX key fetch, or None when it is unset or blank."""
        path = os.environ.get("BRENVO_VYX_CA_BUNDLE", "")
        return path if path.strip() else None
