"""Untuned training over Spark Connect beside the same bare Spark work over Connect.

A Connect server from the installed pyspark runs on 127.0.0.1 in a process of its own
(examples/connect_server.py); both sides send their work through one Connect session to it.
The frames are those of bench_vantel, made by Spark and cached on the server. There is no
SparkContext on a Connect client, so instead of Spark jobs the client's requests to the server
are counted."""

import contextlib
import gc
import io
import logging
import sys
import time
from pathlib import Path

from bench_vantel import INPUTS, LARGE, _bare_training, _compare, _frame, ratio_row

from brenvo_utils.drift.batch.vantel import Vantel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from connect_server import ConnectServer, connect_mode, connect_unavailable  # noqa: E402

# The client methods behind the ExecutePlan, AnalyzePlan and Config calls.
REQUESTS = ("_execute", "_execute_and_fetch_as_iterator", "_analyze", "config")


class _Requests:
    """Counts the Connect client's requests to the server (a deterministic measure of the work
    asked of Spark, unaffected by other load on the machine)."""

    def __enter__(self):
        from pyspark.sql.connect.client.core import SparkConnectClient

        self.client = SparkConnectClient
        self.originals = {name: getattr(SparkConnectClient, name) for name in REQUESTS}
        self.count = 0

        def counting(original):
            def call(*args, **kwargs):
                self.count += 1
                return original(*args, **kwargs)

            return call

        for name, original in self.originals.items():
            setattr(SparkConnectClient, name, counting(original))
        return self

    def __exit__(self, *exc):
        for name, original in self.originals.items():
            setattr(self.client, name, original)
        return False


def _measure(spark, prepare):
    """Seconds and Connect requests of one run; `prepare()` (untimed) returns the callable."""
    work = prepare()
    # the previous run's garbage (remote models release themselves on the server) is collected
    # before this run, not inside it
    gc.collect()
    with _Requests() as requests:
        started = time.perf_counter()
        kept = work()
        seconds = time.perf_counter() - started
    del kept  # a bare run's model, released (on the server too) after the measured run
    return seconds, requests.count, requests.count


def run(quick: bool = False) -> list[dict]:
    """Untuned training on 10^4 rows, and on LARGE rows unless quick."""
    reason = connect_unavailable()
    if reason:
        return [
            {
                "benchmark": "generate_vantel() untuned over Spark Connect",
                "measured": f"skipped: {reason}",
                "goal": "-",
                "ok": None,
            }
        ]
    from pyspark.sql.connect.session import SparkSession

    logging.getLogger("brenvo_utils.drift.batch.vantel").setLevel(logging.WARNING)
    sizes = [10_000] if quick else [10_000, LARGE]
    rows = []
    with ConnectServer() as server, connect_mode():
        spark = SparkSession.builder.remote(server.url).create()
        # as in the classic benchmark session
        spark.conf.set("spark.sql.adaptive.enabled", "false")
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                for size in sizes:
                    frame = _frame(spark, size)
                    small = size <= 10_000

                    def train(frame=frame):
                        return Vantel(frame, dict(INPUTS)).generate_vantel

                    def bare_train(frame=frame):
                        return lambda: _bare_training(frame)

                    # warm-up: the server's JVM keeps speeding up over the first runs
                    _compare(spark, train, bare_train, 1, _measure)
                    repeat = 1 if quick else 10 if small else 4
                    result = _compare(spark, train, bare_train, repeat, _measure)
                    rows.append(
                        ratio_row(
                            f"generate_vantel() untuned over Connect (server {server.url})",
                            size,
                            result,
                            bare_name="bare Spark over Connect",
                        )
                    )
                    native, bare = result["native"][1], result["bare"][1]
                    rows.append(
                        {
                            "benchmark": f"  the same on {size:,} rows: Connect requests",
                            "measured": f"{native} (bare {bare})",
                            "goal": "-",
                            "ok": None,
                        }
                    )
                    frame.unpersist()
        finally:
            spark.stop()
    return rows


if __name__ == "__main__":
    for row in run("--quick" in sys.argv):
        print(row)
