"""Builds the native modules for a checking run and lays them out as an importable package.

The checking builds (sanitizers, a debug interpreter) are not installed: the package's Python
files and the freshly built modules go into OUT/brenvo_utils, and the run puts OUT first on
PYTHONPATH, ahead of the package installed in the virtual environment.

    python tools/native_overlay.py --python /usr/bin/python3.11-dbg --build build/debug \\
        --out build/debug/site-overlay [-DBRENVO_SANITIZE=ON ...]
"""

import argparse
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", required=True, help="the interpreter to build for")
    parser.add_argument("--build", required=True, type=pathlib.Path, help="CMake build tree")
    parser.add_argument("--out", required=True, type=pathlib.Path, help="overlay directory")
    options, cmake_arguments = parser.parse_known_args()
    # CMake reads a relative interpreter path against the build tree, finds nothing there and
    # silently takes another interpreter: the path is made absolute (its links kept: a virtual
    # environment's interpreter is a link).
    options.python = str(pathlib.Path(options.python).absolute())

    tools = pathlib.Path(sys.executable).parent
    debug_build = subprocess.run(
        [options.python, "-c", "import sys; print(hasattr(sys, 'gettotalrefcount'))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    if debug_build == "True":
        # Debian's debug include directory links to the release headers, whose pyconfig.h
        # lacks Py_DEBUG: without it the modules' own reference counting goes uncounted.
        cmake_arguments.append("-DCMAKE_CXX_FLAGS=-DPy_DEBUG")
    pybind11_dir = subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"], check=True, capture_output=True, text=True
    ).stdout.strip()
    subprocess.run(
        [
            str(tools / "cmake"),
            "-S",
            str(ROOT),
            "-B",
            str(options.build),
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}",
            f"-DPython_EXECUTABLE={options.python}",
            f"-Dpybind11_DIR={pybind11_dir}",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            *cmake_arguments,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run([str(tools / "cmake"), "--build", str(options.build)], check=True)

    package = options.out / "brenvo_utils"
    shutil.rmtree(package, ignore_errors=True)
    shutil.copytree(
        ROOT / "src" / "brenvo_utils", package, ignore=shutil.ignore_patterns("*.cpp", "*.so")
    )
    subprocess.run(
        [str(tools / "cmake"), "--install", str(options.build), "--prefix", str(options.out)],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    built = sorted(path.relative_to(options.out) for path in package.rglob("*.so"))
    print(f"{options.out}: " + ", ".join(str(path) for path in built))
    return 0


if __name__ == "__main__":
    sys.exit(main())
