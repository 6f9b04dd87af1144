# An environment is a constraints set (ENV: constraints/$(ENV).txt) on one CPython (PY). Each
# pair has its own virtual environment, created when missing: .venv for newest on 3.11 (what
# `make test` and `make demo` use), .venv-$(ENV) for another set on 3.11, .venv-$(ENV)-$(PY)
# on another Python. Every target installs the package, built from this tree, into it first.
#
#   make test                                   newest on 3.11
#   make test ENV=lowest                        lowest on 3.11, in .venv-lowest
#   make test ENV=newest PY=3.12                in .venv-newest-3.12
ENV ?= newest
PY  ?= 3.11
PYTHON ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/$(PY).*/bin/python$(PY)) \
                      $(shell command -v python$(PY)))
CONSTRAINTS := constraints/$(ENV).txt
VENV ?= $(if $(filter 3.11,$(PY)),$(if $(filter newest,$(ENV)),.venv,.venv-$(ENV)),.venv-$(ENV)-$(PY))
BIN  := $(VENV)/bin
PIP  := $(BIN)/python -m pip --disable-pip-version-check
WERROR := $(if $(filter true,$(CI)),ON,OFF)
# What the no-isolation build needs; versions come from the constraints.
BUILD_DEPS  := scikit-build-core pybind11 cmake ninja setuptools wheel
EXTRAS := spark,test,demo,bench,lint
# Tests the ordinary run selects.
TEST_MARKS ?= not wheel

.PHONY: demo test test-fast bench lint format install clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

# The build tools again whenever the constraints change.
$(VENV)/.build-deps: $(CONSTRAINTS) | $(BIN)/python
	$(PIP) install --quiet -c $(CONSTRAINTS) $(BUILD_DEPS)
	touch $@

# Rebuilds only what changed: CMake keeps its build tree under build/. pip moves every
# installed distribution to the version that the constraints pin.
install: $(VENV)/.build-deps
	$(PIP) install --quiet -c $(CONSTRAINTS) --no-build-isolation \
		-Ccmake.define.BRENVO_WERROR=$(WERROR) '.[$(EXTRAS)]'

demo: install
	$(BIN)/python examples/demo.py $(DEMO_ARGS)

test: install
	$(BIN)/python -m pytest -m "$(TEST_MARKS)" $(PYTEST_ARGS)

test-fast: install
	$(BIN)/python -m pytest -m "not slow and not cluster and not wheel" $(PYTEST_ARGS)

bench: install
	$(BIN)/python bench/run.py $(BENCH_ARGS)

lint: install
	$(BIN)/clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .

format: install
	$(BIN)/clang-format -i $$(git ls-files '*.cpp' '*.hpp')
	$(BIN)/ruff format .

clean:
	rm -rf build dist
