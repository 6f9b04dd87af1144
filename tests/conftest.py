import os
import sys

import pytest

pytest_plugins = ["keyservers"]


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run (UI off, adaptive execution off so that one
    action is one job)."""
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    # Keep every Spark endpoint on the loopback interface.
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    # Under `make sanitize` the sanitizer runtime is preloaded into this interpreter; the JVM
    # that the session starts runs without it.
    preload = os.environ.pop("LD_PRELOAD", None)
    session = (
        SparkSession.builder.master("local[2]")
        .appName("brenvo-utils-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.sql.adaptive.enabled", "false")
        .config("spark.driver.memory", "2g")
        .config("spark.sql.execution.arrow.pyspark.enabled", "false")
        .getOrCreate()
    )
    if preload is not None:
        os.environ["LD_PRELOAD"] = preload
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
    _end_gateway()


def _end_gateway():
    """End the JVM and py4j's threads before the interpreter exits. py4j's finalizer thread wakes
    every second; one that wakes during `make sanitize`'s exit-time leak check ends its thread
    while the checker walks the threads, which is the likely cause of the checker's crash there."""
    import threading

    from pyspark import SparkContext

    gateway = SparkContext._gateway
    if gateway is None:
        return
    gateway.shutdown()  # also tells the finalizer thread to stop
    process = getattr(gateway, "proc", None)
    if process is not None and process.stdin is not None:
        process.stdin.close()  # the gateway's JVM exits when its stdin ends
        process.wait(timeout=60)
    SparkContext._gateway = None
    SparkContext._jvm = None
    for thread in threading.enumerate():
        if thread is not threading.current_thread() and thread.daemon:
            thread.join(timeout=10)
