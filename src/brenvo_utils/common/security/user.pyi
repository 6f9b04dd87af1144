from typing import Any, Protocol

SERVICE_ID: str

class _Claims(Protocol):
    def get(self, key: str, /) -> Any: ...

class User:
    iam_id: Any
    name: Any
    email: Any
    sub: Any
    bss_account_id: Any
    identifier: Any
    realm_name: Any
    iat: Any
    exp: Any
    plan_name: Any
    plan_id: Any
    crn: Any
    def __init__(self, user: _Claims) -> None: ...
    @property
    def is_service_id(self) -> bool: ...
    @is_service_id.setter
    def is_service_id(self, sub_type: object) -> None: ...
