"""A Spark Connect server from the installed pyspark, on 127.0.0.1, in a process of its own.

    .venv/bin/python examples/connect_server.py [--port 15002]

starts the server (the class that pyspark's sbin/start-connect-server.sh runs, through its
bin/spark-submit), waits until it listens, prints its sc:// URL and keeps it up until Ctrl-C.
The tests and the benchmarks start theirs through ``ConnectServer``.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SERVER_CLASS = "org.apache.spark.sql.connect.service.SparkConnectServer"
# The server's own line once its gRPC service listens; Spark may take the next port when the
# one asked for is busy, so the port is read from here.
STARTED = re.compile(r"Spark Connect server started at: (\S+):(\d+)")
START_TIMEOUT = 180  # seconds: the JVM, the SparkContext, then the gRPC service
STOP_TIMEOUT = 30
LOG_TAIL = 60  # lines of the server's log shown when it fails


# Set by SparkSession.builder.remote() for the rest of the process: pyspark.sql.functions and
# pyspark.ml then build Connect objects instead of classic ones.
CONNECT_MODE = "SPARK_CONNECT_MODE_ENABLED"


def connect_unavailable() -> str | None:
    """Why the trainer cannot run over Connect here, or None when it can."""
    import pyspark

    if int(pyspark.__version__.split(".")[0]) < 4:
        return f"pyspark {pyspark.__version__}: Spark ML over Connect needs pyspark 4"
    try:
        # checks the client's packages (grpcio, pandas, pyarrow, ...) and their versions
        import pyspark.sql.connect.session  # noqa: F401
    except ImportError as error:
        return f"the Spark Connect client is not installed ('.[connect]'): {error}"
    return None


@contextlib.contextmanager
def connect_mode(enabled: bool = True):
    """Connect mode switched on (or off) for the block only, for a process that also holds a
    classic session; a process with a Connect session alone needs none of this."""
    saved = os.environ.pop(CONNECT_MODE, None)
    if enabled:
        os.environ[CONNECT_MODE] = "1"
    try:
        yield
    finally:
        os.environ.pop(CONNECT_MODE, None)
        if saved is not None:
            os.environ[CONNECT_MODE] = saved


class ConnectServerError(RuntimeError):
    """The server did not come up; the message ends with the tail of its log."""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def spark_home() -> Path:
    import pyspark

    return Path(pyspark.__file__).resolve().parent


def server_command(port: int, master: str = "local[2]", conf: dict | None = None) -> list[str]:
    """spark-submit of the server class, bound to 127.0.0.1:port, UI off."""
    settings = {
        "spark.connect.grpc.binding.address": "127.0.0.1",
        "spark.connect.grpc.binding.port": str(port),
        "spark.driver.host": "127.0.0.1",
        "spark.driver.bindAddress": "127.0.0.1",
        "spark.ui.enabled": "false",
        "spark.ui.showConsoleProgress": "false",
        "spark.sql.shuffle.partitions": "2",
        "spark.default.parallelism": "2",
    }
    settings.update(conf or {})
    command = [str(spark_home() / "bin" / "spark-submit"), "--class", SERVER_CLASS]
    command += ["--master", master, "--name", "Spark Connect server"]
    for key, value in settings.items():
        command += ["--conf", f"{key}={value}"]
    return command


class ConnectServer:
    """Starts the server in a new process group, waits (bounded) until it listens, and stops
    it, group and all, on ``stop()`` or at the end of a ``with`` block.

    ``url`` is the ``sc://127.0.0.1:PORT`` to hand to ``SparkSession.builder.remote``."""

    def __init__(self, port: int | None = None, log_dir: str | Path | None = None, **options):
        self.requested_port = port or free_port()
        self.options = options
        self.log_dir = Path(log_dir) if log_dir else Path(tempfile.mkdtemp(prefix="connect-"))
        self.log_path = self.log_dir / "connect-server.log"
        self.process: subprocess.Popen | None = None
        self.port: int | None = None

    @property
    def url(self) -> str:
        return f"sc://127.0.0.1:{self.port}"

    def log_tail(self, lines: int = LOG_TAIL) -> str:
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return "(no log)"
        return "\n".join(text.splitlines()[-lines:])

    def start(self, timeout: float = START_TIMEOUT) -> ConnectServer:
        env = dict(os.environ)
        env.update(
            SPARK_HOME=str(spark_home()),
            SPARK_LOCAL_IP="127.0.0.1",
            PYSPARK_PYTHON=sys.executable,
            # keeps a conf/ of the user's from changing the server
            SPARK_CONF_DIR=str(self.log_dir),
        )
        self.log_dir.mkdir(parents=True, exist_ok=True)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                server_command(self.requested_port, **self.options),
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        try:
            self._wait(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _wait(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise ConnectServerError(
                    f"the Connect server exited with {self.process.returncode} before it "
                    f"listened; its log ({self.log_path}) ends:\n{self.log_tail()}"
                )
            found = STARTED.search(self.log_path.read_text(errors="replace"))
            if found and _listens(int(found.group(2))):
                self.port = int(found.group(2))
                return
            time.sleep(0.5)
        raise ConnectServerError(
            f"the Connect server did not listen within {timeout:.0f} s; its log "
            f"({self.log_path}) ends:\n{self.log_tail()}"
        )

    def stop(self, timeout: float = STOP_TIMEOUT) -> None:
        """SIGTERM to the server's process group; SIGKILL to the group when the server is still
        there after ``timeout`` seconds."""
        process, self.process = self.process, None
        if process is None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # not reaped yet, so the group id is still this server's
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=timeout)

    def __enter__(self) -> ConnectServer:
        return self.start()

    def __exit__(self, *exc) -> bool:
        self.stop()
        return False


def _listens(port: int) -> bool:
    with socket.socket() as probe:
        probe.settimeout(1.0)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=15002, help="gRPC port (default: 15002)")
    parser.add_argument("--master", default="local[2]", help="the server's Spark master")
    args = parser.parse_args(argv)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # a kill, or the terminal closing, stops the server as Ctrl-C does
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    server = ConnectServer(args.port, master=args.master)
    print(f"Starting a Spark Connect server (log: {server.log_path}) ...", flush=True)
    try:
        server.start()
    except ConnectServerError as error:
        print(error, file=sys.stderr)
        return 1
    print(f"Listening at {server.url}; try", flush=True)
    print(f'    make demo DEMO_ARGS="--remote {server.url}"', flush=True)
    print("Ctrl-C stops it.", flush=True)
    try:
        while server.process.poll() is None:
            time.sleep(1)
        print(f"The server exited with {server.process.returncode}:\n{server.log_tail()}")
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
