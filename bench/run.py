"""`make bench`: every benchmark module's figures in one table.

Usage: python bench/run.py [--quick] [--only user,auth,vantel,connect,estimate,panel]

BRENVO_BENCH_ONLY (the same comma-separated names) stands for --only when that is not given:
`BRENVO_BENCH_ONLY=panel make bench` runs the estimation panel alone.
"""

import argparse
import importlib
import importlib.metadata
import os
import pathlib
import platform
import sys
import time

from tabulate import tabulate

MODULES = [
    "bench_user",
    "bench_auth",
    "bench_vantel",
    "bench_connect",
    "bench_estimate",
    "bench_panel",
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, smaller data")
    parser.add_argument(
        "--only",
        default=os.environ.get("BRENVO_BENCH_ONLY", ""),
        help="comma-separated module suffixes to run (default: $BRENVO_BENCH_ONLY, else all)",
    )
    options = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    wanted = {f"bench_{name}" for name in options.only.split(",") if name}
    rows = []
    for name in MODULES:
        if wanted and name not in wanted:
            continue
        started = time.perf_counter()
        print(f"running {name} ...", flush=True)
        module = importlib.import_module(name)
        for row in module.run(quick=options.quick):
            ok = row.get("ok")
            met = "-" if ok is None else "yes" if ok else "NO"
            rows.append([row["benchmark"], row["measured"], row["goal"], met])
        print(f"  {name} took {time.perf_counter() - started:.0f} s", flush=True)
    print()
    stack = ", ".join(
        f"{name} {importlib.metadata.version(name)}" for name in ("pyspark", "numpy", "pandas")
    )
    print(f"Python {platform.python_version()}, {stack}")
    print(tabulate(rows, headers=["benchmark", "measured", "goal", "met"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
