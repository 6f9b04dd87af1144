# Every target creates .venv with the machine's Python 3.11 when it is missing and installs
# the package (built from this tree) into it.
PYTHON ?= $(shell command -v python3.11 || command -v python3)
VENV   := .venv
BIN    := $(VENV)/bin
PIP    := $(BIN)/python -m pip
WERROR := $(if $(filter true,$(CI)),ON,OFF)
BUILD_DEPS := scikit-build-core==1.1.2 pybind11==3.1.0 cmake==4.4.4 ninja==1.13.2 setuptools==80.9.0 wheel==0.45.1

SANITIZE_BUILD := build/sanitize
REFLEAK_BUILD  := build/refleak
DEBUG_PYTHON   ?= /usr/bin/python3.11-dbg

.PHONY: demo test test-fast bench lint format install clean sanitize refleak

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --disable-pip-version-check $(BUILD_DEPS)

# Rebuilds only what changed: CMake keeps its build tree under build/.
install: $(BIN)/python
	$(PIP) install --quiet --disable-pip-version-check --no-build-isolation \
		-Ccmake.define.BRENVO_WERROR=$(WERROR) '.[test,demo,bench,lint]'

demo: install
	$(BIN)/python examples/demo.py $(DEMO_ARGS)

test: install
	$(BIN)/python -m pytest $(PYTEST_ARGS)

test-fast: install
	$(BIN)/python -m pytest -m "not slow and not cluster" $(PYTEST_ARGS)

bench: install
	$(BIN)/python bench/run.py $(BENCH_ARGS)

# The modules built with AddressSanitizer and UndefinedBehaviorSanitizer, every test but the
# slow and cluster ones run on them (Spark's JVM runs without the sanitizer); any report fails.
sanitize: install
	$(BIN)/python tools/native_overlay.py --python $(BIN)/python --build $(SANITIZE_BUILD) \
		--out $(SANITIZE_BUILD)/site-overlay -DBRENVO_SANITIZE=ON -DBRENVO_WERROR=$(WERROR)
	PYTHONPATH=$(SANITIZE_BUILD)/site-overlay PYTHONMALLOC=malloc \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=1:malloc_context_size=3 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
		$(BIN)/python -m pytest -p no:cacheprovider -m "not slow and not cluster" \
		--ignore=tests/test_packaging.py $(PYTEST_ARGS)

# References kept per call, counted by a debug interpreter (Debian's python3.11-dbg).
refleak: install
	@test -x $(DEBUG_PYTHON) || { echo "refleak needs $(DEBUG_PYTHON): apt-get install python3.11-dbg"; exit 1; }
	$(BIN)/python tools/native_overlay.py --python $(DEBUG_PYTHON) --build $(REFLEAK_BUILD) \
		--out $(REFLEAK_BUILD)/site-overlay
	PYTHONPATH=$(REFLEAK_BUILD)/site-overlay:$$($(BIN)/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))') \
		$(DEBUG_PYTHON) bench/refleak.py

lint: install
	$(BIN)/clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .

format: install
	$(BIN)/clang-format -i $$(git ls-files '*.cpp' '*.hpp')
	$(BIN)/ruff format .

clean:
	rm -rf build dist
