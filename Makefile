# make demo: build everything and run the benchmark report. make test: build everything
# and run every test suite (C++ and Python). Both set up a fresh machine.

PYTHON   ?= python3
VENV     := .venv
PY       := $(VENV)/bin/python
BUILD    := build/dev
SYS_PKGS := build-essential libopenblas-dev libgtest-dev libbenchmark-dev

# The developer build: the module installed into the venv, with the C++ tests
# and benchmarks built in the same tree.
PIP_BUILD := $(PY) -m pip install --no-build-isolation --no-deps \
	-C build-dir=$(BUILD) \
	-C cmake.define.LUMO_BUILD_TESTS=ON \
	-C cmake.define.LUMO_BUILD_BENCHMARKS=ON

.PHONY: all sysdeps venv build test test-cpp test-python demo bench bench-peers clean

all: build

# Debian packages the build needs; installed when missing and run as root.
sysdeps:
	@missing=""; \
	for p in $(SYS_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing Debian packages:$$missing (install them, or run make as root)" >&2; exit 1; \
	  fi; \
	fi

$(VENV)/.installed: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.installed

build: sysdeps venv
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PIP_BUILD) .

test: build
	@status=0; \
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir $(BUILD) --output-on-failure -j2 || status=1; \
	$(PY) -m pytest -q || status=1; \
	exit $$status

# The report's own packages stay out of requirements-dev.txt so that make test
# installs only what the tests need.
$(VENV)/.report-deps: $(VENV)/.installed
	$(PY) -m pip install -q tqdm matplotlib
	touch $@

# Peer libraries for the side-by-side run, from PyPI.
$(VENV)/.peer-deps: $(VENV)/.report-deps
	$(PY) -m pip install -q faiss-cpu hnswlib
	touch $@

# The quickstart first (a second), then every index kind on the MNIST sample.
demo: build $(VENV)/.report-deps
	$(PY) examples/quickstart.py
	$(PY) benchmarks/report.py

bench-peers: build $(VENV)/.peer-deps
	$(PY) benchmarks/report.py --peers

bench: build
	$(BUILD)/tessel_bench --benchmark_min_time=0.2

clean:
	rm -rf build $(VENV)
