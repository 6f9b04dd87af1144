"""Reference counts per call of the native code, on a debug interpreter (`make refleak`).

A debug build of CPython counts every reference taken and dropped (sys.gettotalrefcount()),
and the modules are built against its headers, so their own increments and decrements are
counted too. Each case runs until its caches are warm, then in blocks of calls; a block's
figure is (total references after - before) / calls, with a collection on both sides, less the
same figure for an empty call (what the measuring loop itself holds). A case
leaks when every block gains: one reference kept per call shows as 1.00 in each block.

The trainer's construction runs on stand-in frames that answer what construction asks of a
DataFrame (columns, dtypes, a first row, distinct values): this counts the native code's
references, not Spark's.
"""

import gc
import json
import os
import pathlib
import sys
import tempfile
import time

if not hasattr(sys, "gettotalrefcount"):
    sys.exit("refleak.py needs a debug build of CPython (sys.gettotalrefcount)")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import jwt  # noqa: E402
from keyservers import KeyServer, _rsa_key, forge, sign  # noqa: E402

from brenvo_utils.common.security import authenticator as auth  # noqa: E402
from brenvo_utils.common.security.user import User  # noqa: E402
from brenvo_utils.drift.batch.vantel import Vantel  # noqa: E402

WARM_CALLS = 30
BLOCKS = 4
CALLS = 100
NOW = int(time.time())


def block_gains(case) -> list[int]:
    for _ in range(WARM_CALLS):
        case()
    gains = []
    for _ in range(BLOCKS):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(CALLS):
            case()
        gc.collect()
        gains.append(sys.gettotalrefcount() - before)
    return gains


def per_call(case, baseline: list[int]) -> list[float]:
    """References gained per call in each block, less what the measuring loop itself gains."""
    return [(gain - base) / CALLS for gain, base in zip(block_gains(case), baseline, strict=True)]


def failing(call, error):
    def case():
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError(f"{call} did not raise {error.__name__}")

    return case


# --- the identity record ---------------------------------------------------------------------


def user_cases():
    claims = {"iam_id": "IBMid-1", "name": "Ann", "email": "", "sub": "ann@example.org",
              "account": {"bss": "acc"}, "sub_type": "ServiceId", "iat": 1, "exp": 2}  # fmt: skip
    nested = {"authn": dict(claims), "account": {"bss": "acc"}}
    return {
        "User(claims)": lambda: User(claims),
        "User(claims with authn)": lambda: User(nested),
        "User(None): AttributeError": failing(lambda: User(None), AttributeError),
        "User(): TypeError": failing(lambda: User(), TypeError),
    }


# --- authentication --------------------------------------------------------------------------


def auth_cases(server: KeyServer, creds: str):
    key, other = _rsa_key("rsa-1"), _rsa_key("rsa-2")
    cloud_url = server.serve_jwks([other.jwk, key.jwk])
    failing_url = server.serve(b"down", status=500)
    vyx_url = server.serve_pem(key.pem)

    def authenticate(token, *, vyx=False, url=None, by_kid=False):
        os.environ["BRENVO_VYX"] = "true" if vyx else "false"
        auth.CLOUD_KEY_CACHE_BY_KID = by_kid
        authenticator = auth.Authenticator("Bearer " + token)
        if url is not None:
            authenticator.iam_public_keys_url = url
        return authenticator.authenticate()

    def by_kid_after_fetch(token):
        with auth.cloud_key_cache_lock:
            auth.cloud_key_cache.clear()
            auth.cloud_key_set_cache.clear()
        return authenticate(token, by_kid=True)

    os.environ["BRENVO_CLOUD_IAM_PUBLIC_KEYS_URL"] = cloud_url
    os.environ["BRENVO_VYX_IAM_PUBLIC_KEYS_URL"] = vyx_url
    os.environ["BRENVO_HTTP_RETRIES"] = "0"
    auth.QUOR_SERVICE_CREDENTIALS_PATH = creds

    good = sign({"sub": "ann", "exp": NOW + 3600}, key)
    expired = sign({"sub": "ann", "exp": NOW - 3600}, key)
    no_kid = sign({"sub": "ann"}, key, kid=None)
    unknown_kid = sign({"sub": "ann"}, key, kid="nobody")
    forged = sign({"sub": "mallory"}, other, kid=key.kid)
    unsigned = forge({"alg": "none", "kid": key.kid}, {"sub": "mallory"})
    vyx_user = sign({"sub": "ann", "uid": 7, "username": "Ann"}, key)

    def authenticator_without_header():
        auth.Authenticator(None)

    return {
        "authenticate(): cached cloud token": lambda: authenticate(good),
        "cloud: expired token": failing(lambda: authenticate(expired), ValueError),
        "cloud: token without kid": failing(lambda: authenticate(no_kid), ValueError),
        "cloud: unknown kid": failing(lambda: authenticate(unknown_kid), ValueError),
        "cloud: forged signature": failing(lambda: authenticate(forged), jwt.InvalidSignatureError),
        "cloud: alg none": failing(lambda: authenticate(unsigned), ValueError),
        "cloud: key endpoint answers 500": failing(
            lambda: authenticate(good, url=failing_url), Exception
        ),
        "Authenticator(None): ValueError": failing(authenticator_without_header, ValueError),
        "keys by kid: cached key": lambda: authenticate(good, by_kid=True),
        "keys by kid: after a fetch": lambda: by_kid_after_fetch(good),
        "keys by kid: unknown kid": failing(
            lambda: authenticate(unknown_kid, by_kid=True), ValueError
        ),
        "keys by kid: token without kid": failing(
            lambda: authenticate(no_kid, by_kid=True), ValueError
        ),
        "keys by kid: endpoint answers 500": failing(
            lambda: authenticate(good, url=failing_url, by_kid=True), Exception
        ),
        "VYX user token (cached key)": lambda: authenticate(vyx_user, vyx=True),
        "VYX service credential": lambda: authenticate("quor-secret", vyx=True),
        "VYX wrong service credential": failing(
            lambda: authenticate("quor-wrong", vyx=True), ValueError
        ),
    }


# --- the trainer's construction --------------------------------------------------------------


class Row(dict):
    def asDict(self):
        return dict(self)


class StandInFrame:
    """What construction reads of a DataFrame: columns, dtypes, a first row, distinct values."""

    def __init__(self, rows, dtypes):
        self.rows = [Row(row) for row in rows]
        self.dtypes = dtypes
        self.columns = [name for name, _ in dtypes]
        self._selected = None

    def limit(self, count):
        return StandInFrame(self.rows[:count], self.dtypes)

    def select(self, column):
        frame = StandInFrame([{column: row[column]} for row in self.rows], self.dtypes)
        return frame

    def distinct(self):
        seen = []
        for row in self.rows:
            if row not in seen:
                seen.append(row)
        return StandInFrame(seen, self.dtypes)

    def collect(self):
        return self.rows


def trainer_cases():
    dtypes = [("age", "double"), ("city", "string"), ("label", "int"), ("pred", "int"),
              ("prob", "array<double>")]  # fmt: skip
    rows = [{"age": 30.0, "city": "n", "label": 1, "pred": 1, "prob": [0.2, 0.8]},
            {"age": 40.0, "city": "s", "label": 0, "pred": 1, "prob": [0.4, 0.6]}]  # fmt: skip
    frame = StandInFrame(rows, dtypes)
    settings = {"model_type": "binary", "feature_columns": ["age", "city"],
                "categorical_columns": ["city"], "label_column": "label", "prediction": "pred",
                "probability": "prob", "max_bins": 8}  # fmt: skip

    def construct(overrides=None, on=frame):
        return lambda: Vantel(on, {**settings, **(overrides or {})})

    three_probabilities = StandInFrame([{**row, "prob": [0.1, 0.2, 0.7]} for row in rows], dtypes)
    unknown_prediction = StandInFrame([{**rows[0], "pred": 5}, rows[1]], dtypes)
    mismatched = StandInFrame(rows, [*dtypes[:2], ("label", "int"), ("pred", "bigint"),
                                     dtypes[4]])  # fmt: skip
    return {
        "Vantel(...) valid": construct(),
        "Vantel: missing feature column": failing(
            construct({"feature_columns": ["age", "zip"]}), Exception
        ),
        "Vantel: unknown categorical column": failing(
            construct({"categorical_columns": ["zip"]}), Exception
        ),
        "Vantel: missing label column": failing(construct({"label_column": "y"}), Exception),
        "Vantel: label/prediction dtypes differ": failing(construct(on=mismatched), Exception),
        "Vantel: binary with 3 probabilities": failing(
            construct(on=three_probabilities), Exception
        ),
        "Vantel: label count != probabilities": failing(
            construct({"model_type": "multiclass"}, on=three_probabilities), Exception
        ),
        "Vantel: prediction outside labels": failing(construct(on=unknown_prediction), Exception),
        "Vantel: settings not a dict": failing(lambda: Vantel(frame, []), TypeError),
        "Vantel: feature_columns absent": failing(construct({"feature_columns": None}), TypeError),
    }


def main() -> int:
    server = KeyServer()
    with tempfile.NamedTemporaryFile("w", suffix=".creds", delete=False) as creds:
        creds.write("quor-secret")
    cases = {**user_cases(), **auth_cases(server, creds.name), **trainer_cases()}
    leaking = []
    print(f"references per call, {BLOCKS} blocks of {CALLS} calls after {WARM_CALLS} warm-up calls")
    print(f"{'case':45} {'refs/call per block':>32}")
    baseline = block_gains(lambda: None)
    for name, case in cases.items():
        figures = per_call(case, baseline)
        if all(figure > 0 for figure in figures):
            leaking.append(name)
        shown = " ".join(f"{figure:7.2f}" for figure in figures)
        print(f"{name:45} {shown:>32}")
    server.close()
    os.unlink(creds.name)
    print(json.dumps({"cases": len(cases), "leaking": leaking}))
    return 1 if leaking else 0


if __name__ == "__main__":
    sys.exit(main())
