# Thin driver over CMake. Release build in build/, sanitizer build in build-asan/, fuzz build in
# build-fuzz/. Each target first installs the Debian packages it needs (scripts/deps.sh), so
# `make build`, `make run` and `make install` never pull in the test or fuzz tool chains.
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     ?= build
ASAN      ?= build-asan
FUZZBUILD ?= build-fuzz
PREFIX    ?= /usr/local
WERROR    ?= ON
CMAKE_FLAGS ?=
# The interpreter the Python package is built for and tested with (it needs numpy and pytest):
# Debian's, where a python3 earlier on PATH (a pyenv one, say) may lack them.
PYTHON    ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

# The first configuration of build/ leaves the tests out (no GoogleTest needed); the test and
# benchmark targets turn them on, with warnings as errors.
# Every build reads netCDF grids (scripts/deps.sh installs the library's development package):
# -DGRID_NETCDF=ON makes one that cannot find it fail, rather than build without the reader.
configure-release = [ -f $(BUILD)/CMakeCache.txt ] || \
  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DGRID_NETCDF=ON \
  $(CMAKE_FLAGS)
# The test profile installs GDAL too, so the test builds read GeoTIFF grids (-DGRID_GEOTIFF=ON
# also turns the reader on in a build/ first configured before GDAL was there).
configure-tests = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DGRID_NETCDF=ON -DGRID_GEOTIFF=ON -DGRID_WERROR=$(WERROR) $(CMAKE_FLAGS)
configure-asan = cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DGRID_SANITIZE=ON -DGRID_NETCDF=ON -DGRID_GEOTIFF=ON -DGRID_WERROR=$(WERROR) $(CMAKE_FLAGS)
# The Python package in build/ (it stays on once turned on).
python-flags = -DGRID_PYTHON=ON -DPython3_EXECUTABLE=$(PYTHON)
configure-fuzz = cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRID_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)

.PHONY: all deps build run install deb python test test-release test-asan test-python bench fuzz \
        stress clean

all: build

deps:
	@scripts/deps.sh build

build:
	@scripts/deps.sh build
	@$(configure-release)
	cmake --build $(BUILD) -j $(JOBS)

# The build's own output goes to a log, shown only when it fails.
run:
	@scripts/deps.sh build
	@mkdir -p $(BUILD)
	@if ! { $(configure-release) && cmake --build $(BUILD) -j $(JOBS); } \
	     >$(BUILD)/make-run.log 2>&1; then \
	  cat $(BUILD)/make-run.log; \
	  echo "make run: the build failed (log: $(BUILD)/make-run.log)" >&2; exit 1; \
	fi
	@examples/run.sh $(BUILD)/bin

# The programs, the libraries with their headers and the CMake package, under PREFIX
# (DESTDIR is honoured too).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package $(BUILD)/gridspline_<version>_<arch>.deb of the Release build (what
# `make install` installs, under /usr; cmake/GridsplinePackage.cmake).
deb: build
	@scripts/deps.sh build deb
	cd $(BUILD) && cpack -G DEB

# The Python package gridspline in $(BUILD)/python (PYTHONPATH=$(BUILD)/python $(PYTHON)).
python:
	@scripts/deps.sh build python
	@$(configure-release)
	cmake -S . -B $(BUILD) $(python-flags) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target gridspline_python

# `make test` runs the three suites below one after another, whatever the earlier ones gave, then
# prints a line of counts per suite and a total; it fails when any suite failed. Each build's
# output goes to a log that is shown only when the build fails, and each test run shows only the
# failed tests, each with its output. One suite alone (`make test-asan`) ends with its own line.
SUITE       = scripts/test-suite.sh
SUMMARIES   = $(BUILD)/test-summary
SUITE_TOTAL ?= yes
suites      = Release ASan+UBSan pytest
# $(call quiet-build,SUITE,LOG,COMMANDS)
quiet-build = mkdir -p $(dir $(2)) && echo "$(1): building (log: $(2))" && \
  { { $(3); } >$(2) 2>&1 || $(SUITE) failed-build $(1) $(SUMMARIES)/$(1).txt $(2); }
suite-total = $(if $(filter yes,$(SUITE_TOTAL)),$(SUITE) total $(SUMMARIES) $(1),:)

test-release:
	@scripts/deps.sh build test
	@scripts/openblas.sh $(BUILD)/openblas
	@$(call quiet-build,Release,$(BUILD)/make-test.log,\
	  $(configure-tests) && cmake --build $(BUILD) -j $(JOBS))
	@$(SUITE) ctest Release $(SUMMARIES)/Release.txt $(BUILD) -- -j $(JOBS) -LE stress \
	  || { $(call suite-total,Release); exit 1; }
	@$(call suite-total,Release)

test-asan:
	@scripts/deps.sh build test
	@$(call quiet-build,ASan+UBSan,$(ASAN)/make-test.log,\
	  $(configure-asan) && cmake --build $(ASAN) -j $(JOBS))
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(SUITE) ctest ASan+UBSan $(SUMMARIES)/ASan+UBSan.txt $(ASAN) -- -j $(JOBS) -LE stress \
	  || { $(call suite-total,ASan+UBSan); exit 1; }
	@$(call suite-total,ASan+UBSan)

# The pytest suite, against the programs of the same build.
test-python:
	@scripts/deps.sh build test python
	@$(call quiet-build,pytest,$(BUILD)/make-test-python.log,\
	  $(configure-tests) $(python-flags) && cmake --build $(BUILD) -j $(JOBS))
	@PYTHONPATH=$(BUILD)/python GRIDSPLINE_BIN=$(BUILD)/bin \
	  $(SUITE) pytest pytest $(SUMMARIES)/pytest.txt $(BUILD)/pytest-results.xml -- \
	  $(PYTHON) -m pytest -q python/tests || { $(call suite-total,pytest); exit 1; }
	@$(call suite-total,pytest)

test:
	@rm -rf $(SUMMARIES)
	@status=0; \
	for suite in test-release test-asan test-python; do \
	  $(MAKE) --no-print-directory $$suite SUITE_TOTAL=no || status=1; \
	done; \
	$(SUITE) total $(SUMMARIES) $(suites) || status=1; \
	exit $$status

bench:
	@scripts/deps.sh build test bench python
	$(configure-tests) $(python-flags)
	cmake --build $(BUILD) -j $(JOBS)
	@bench/run.sh $(BUILD)/bin
	@PYTHONPATH=$(BUILD)/python $(PYTHON) bench/python_bench.py --bin $(BUILD)/bin

fuzz:
	@scripts/deps.sh build fuzz
	$(configure-fuzz)
	cmake --build $(FUZZBUILD) -j $(JOBS)
	@fuzz/run.sh $(FUZZBUILD)/bin $${FUZZ_SECONDS:-60}

stress: fuzz
	@scripts/deps.sh build test
	$(configure-tests)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -V -L stress

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZBUILD)
