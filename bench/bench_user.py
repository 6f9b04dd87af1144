"""User(...) per call beside a plain-Python class doing the same work, and a soak loop."""

import gc
import timeit

import psutil

from brenvo_utils.common.security import user as user_module
from brenvo_utils.joblib.utils.constants import SERVICE_ID

CLAIMS = {
    "iam_id": "IBMid-50ABCDEF",
    "name": "Ada Lovelace",
    "email": "ada@example.org",
    "sub": "ada@example.org",
    "account": {"bss": "0123456789abcdef0123456789abcdef"},
    "identifier": "50ABCDEF",
    "realmid": "IBMid",
    "sub_type": "User",
    "iat": 1765500000,
    "exp": 1765503600,
}


class PlainUser:
    """The same record written in Python, for comparison."""

    def __init__(self, user):
        if user.get("authn"):
            self.iam_id = user.get("authn").get("iam_id")
            self.name = user.get("authn").get("name")
            self.email = user.get("authn").get("email") or user.get("authn").get("sub")
            self.sub = user.get("authn").get("sub")
        else:
            self.iam_id = user.get("iam_id")
            self.name = user.get("name")
            self.email = user.get("email") or user.get("sub")
            self.sub = user.get("sub")
        self.bss_account_id = user.get("account").get("bss")
        self.identifier = user.get("identifier")
        self.realm_name = user.get("realmid")
        self.is_service_id = user.get("sub_type")
        self.iat = user.get("iat")
        self.exp = user.get("exp")
        self.plan_name = None
        self.plan_id = None
        self.crn = None

    @property
    def is_service_id(self):
        return self.__is_service_id

    @is_service_id.setter
    def is_service_id(self, sub_type):
        self.__is_service_id = sub_type == SERVICE_ID


def _per_call(factory, number):
    best = min(timeit.repeat(lambda: factory(CLAIMS), number=number, repeat=7))
    return best / number


def _rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def run(quick: bool = False) -> list[dict]:
    number = 20_000 if quick else 200_000
    native = _per_call(user_module.User, number)
    plain = _per_call(PlainUser, number)
    ratio = native / plain
    soak = 100_000 if quick else 1_000_000
    construct = user_module.User
    for _ in range(10_000):
        construct(CLAIMS)
    before = _rss()
    for _ in range(soak):
        construct(CLAIMS)
    growth = (_rss() - before) / 2**20
    return [
        {
            "benchmark": "User(claims) per call, native / plain Python",
            "measured": f"{native * 1e9:.0f} ns / {plain * 1e9:.0f} ns = {ratio:.2f}x",
            "goal": "<= 1.00x",
            "ok": ratio <= 1.0,
        },
        {
            "benchmark": f"User soak: {soak:,} constructions, RSS growth",
            "measured": f"{growth:.2f} MiB",
            "goal": "< 1 MiB",
            "ok": growth < 1.0,
        },
    ]


if __name__ == "__main__":
    for row in run():
        print(row)
