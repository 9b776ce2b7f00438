# The two commands that matter: `make demo` and `make test`. Both set everything up first.
SHELL := /bin/bash
# Absolute paths throughout, so a command works whatever directory it runs in (ctest runs in the build tree).
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
# One compiler job per core, but no more than available memory allows (a binding unit needs ~1 GiB).
JOBS ?= $(shell c=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 1048576)}' /proc/meminfo); \
	j=$$(( m < c ? m : c )); echo $$(( j < 1 ? 1 : j )))
BUILD ?= build
ASAN_BUILD ?= build-asan
override BUILD := $(abspath $(BUILD))
override ASAN_BUILD := $(abspath $(ASAN_BUILD))
PYPATH = $(CURDIR)/python:$(1)
# ccache when installed; the build does not need it.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

CONFIGURE = $(CMAKE) -S $(CURDIR) -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja \
	-DPython_EXECUTABLE=$(PY) \
	-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	$(LAUNCHER) -DQUORVANE_BUILD_TESTS=ON $(2)

.PHONY: setup build demo test bench test-asan clean

setup:
	@bash $(CURDIR)/scripts/setup.sh

build: setup
	@[ -f $(BUILD)/build.ninja ] || $(call CONFIGURE,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

demo: build
	@PYTHONPATH=$(call PYPATH,$(BUILD)) $(PY) $(CURDIR)/examples/demo.py

test: build
	@cd $(BUILD) && $(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	@PYTHONPATH=$(call PYPATH,$(BUILD)) $(PY) -m pytest -q $(CURDIR)/tests/python

# Run by hand only: writes a file of n^2/16 bytes (and as much again for its dd peer).
MANUAL_BENCHES := $(CURDIR)/bench/sprinkle_huge.py

bench: build
	@for b in $(filter-out $(MANUAL_BENCHES),$(wildcard $(CURDIR)/bench/*.py)); do echo "== $$b"; PYTHONPATH=$(call PYPATH,$(BUILD)) $(PY) $$b || exit 1; done
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; $$b || exit 1; done

# Sanitizer build: the pytest run preloads the ASan runtime because the interpreter itself is not instrumented.
# -O1 with line tables only: about half the compile work of -O2 -g, and still file:line in every report.
# ASAN_PYTESTS narrows the Python part for a quicker local run (CI runs it whole).
ASAN_PYTESTS ?= $(CURDIR)/tests/python
test-asan: setup
	@[ -f $(ASAN_BUILD)/build.ninja ] || $(call CONFIGURE,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
	@$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 $(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	@PYTHONPATH=$(call PYPATH,$(ASAN_BUILD)) ASAN_OPTIONS=detect_leaks=0 \
		LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
		$(PY) -m pytest -q -p no:cacheprovider $(ASAN_PYTESTS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
