# Thin driver over CMake. Release build in build/, sanitizer build in build-asan/.
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     ?= build
ASAN      ?= build-asan
FUZZBUILD ?= build-fuzz
CMAKE_FLAGS ?=
# The interpreter the Python module is built for and tested with (it needs numpy and pytest).
PYTHON    ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

.PHONY: all deps build asan python run test test-release test-asan test-python bench fuzz stress \
        clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRID_SANITIZE=ON $(CMAKE_FLAGS)

asan: deps $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

# The Python package in $(BUILD)/python (`make build` builds it too).
python: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target gridspline_python

run: build
	@examples/run.sh $(BUILD)/bin

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE stress

test-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) -LE stress

test-python: build
	PYTHONPATH=$(BUILD)/python GRIDSPLINE_BIN=$(BUILD)/bin $(PYTHON) -m pytest -q python/tests

test: test-release test-asan test-python

bench: build
	@bench/run.sh $(BUILD)/bin
	@PYTHONPATH=$(BUILD)/python $(PYTHON) bench/python_bench.py --bin $(BUILD)/bin

$(FUZZBUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRID_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)

fuzz: deps $(FUZZBUILD)/CMakeCache.txt
	cmake --build $(FUZZBUILD) -j $(JOBS)
	@fuzz/run.sh $(FUZZBUILD)/bin $${FUZZ_SECONDS:-60}

stress: build fuzz
	ctest --test-dir $(BUILD) --output-on-failure -V -L stress

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZBUILD)
