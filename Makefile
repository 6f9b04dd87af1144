# Every target creates .venv with the machine's Python 3.11 when it is missing and installs
# the package (built from this tree) into it.
PYTHON ?= $(shell command -v python3.11 || command -v python3)
VENV   := .venv
BIN    := $(VENV)/bin
PIP    := $(BIN)/python -m pip
WERROR := $(if $(filter true,$(CI)),ON,OFF)
BUILD_DEPS := scikit-build-core==1.1.2 pybind11==3.1.0 cmake==4.4.4 ninja==1.13.2 setuptools==80.9.0 wheel==0.45.1

.PHONY: demo test test-fast bench lint format install clean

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

# The estimation benchmark sets NannyML's CBPE beside the module: NannyML lives in a venv of its
# own (its pins never touch .venv), and its wheel carries the census data the benchmark reads.
NANNYML_VENV := .venv-nannyml
BENCH_DATA   := build/bench-data
NANNYML_WHEEL := $(BENCH_DATA)/nannyml-0.13.1-py3-none-any.whl

$(NANNYML_VENV)/bin/python: bench/nannyml-constraints.txt
	rm -rf $(NANNYML_VENV)
	$(PYTHON) -m venv $(NANNYML_VENV)
	$(NANNYML_VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
		-c bench/nannyml-constraints.txt nannyml statsmodels

$(NANNYML_WHEEL):
	$(PIP) download --quiet --disable-pip-version-check --no-deps -d $(BENCH_DATA) nannyml==0.13.1

bench: install $(NANNYML_VENV)/bin/python $(NANNYML_WHEEL)
	$(BIN)/python bench/run.py $(BENCH_ARGS)

lint: install
	$(BIN)/clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .

format: install
	$(BIN)/clang-format -i $$(git ls-files '*.cpp' '*.hpp')
	$(BIN)/ruff format .

clean:
	rm -rf build dist $(NANNYML_VENV)
