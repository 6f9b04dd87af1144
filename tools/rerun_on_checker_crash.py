"""Run a command (the sanitized test run) and run it once more where the leak checker itself
crashed and nothing else failed.

The exit-time leak check stops every thread of the process to scan it. Now and then its tracer
dies while doing so ("Tracer caught signal 11"), and the run fails with no report: the check did
not happen. That is no finding about this package's code, and it is not a pass either, so the
run is repeated, and only the second run's outcome counts. A run with a sanitizer report, a
failed test or any other failure is not repeated.

Usage: python tools/rerun_on_checker_crash.py COMMAND [ARG...]
"""

import re
import subprocess
import sys

CHECKER_CRASH = ("Tracer caught signal", "LeakSanitizer has encountered a fatal error")
REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer: detected", "runtime error:")
# pytest's last line: "=== 479 passed, 2 skipped, 28 deselected in 278.41s (0:04:38) ==="
SUMMARY = re.compile(r"^=+ (.*) in [\d.]+s.* =+$", re.MULTILINE)


def run(command: list[str]) -> tuple[int, str]:
    """Run the command, echoing its output as it comes; return its exit status and output."""
    lines = []
    with subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace"
    ) as process:
        for line in process.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            lines.append(line)
    return process.returncode, "".join(lines)


def only_the_checker_crashed(status: int, output: str) -> bool:
    if status == 0 or not all(text in output for text in CHECKER_CRASH):
        return False
    if any(text in output for text in REPORTS):
        return False
    summaries = SUMMARY.findall(output)
    return bool(summaries) and not re.search(r"\b(failed|errors?)\b", summaries[-1])


def main(command: list[str]) -> int:
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    status, output = run(command)
    if only_the_checker_crashed(status, output):
        print(
            "\nThe leak checker crashed after every test passed, with no sanitizer report: "
            "the run is repeated once.\n",
            flush=True,
        )
        status, _ = run(command)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
