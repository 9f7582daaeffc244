# The whole set-up on a fresh Debian 12 machine:
#   make run    installs what is missing, builds, starts the companion
#   make test   installs what is missing, builds, runs every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps build build-asan build-tsan build-fuzz run test check-layers check-format test-unit test-asan \
  test-tsan test-fuzz test-integration test-integration-asserts bench fuzz format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQUORVEL_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_WERROR=ON \
	  -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer needs only the unit programs; -O1 keeps it quick, assertions stay on.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DQUORVEL_TSAN=ON -DQUORVEL_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_FUZZ=ON -DCMAKE_C_FLAGS="-fsanitize=address,fuzzer-no-link" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,fuzzer-no-link"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

run: build
	scripts/run-companion $(BUILD)

# The house rules first (seconds), then the builds, then every suite. The integration
# suite runs twice: from the optimised build, as shipped, and from the AddressSanitizer
# build, which is a Debug build, so every assertion (queue ownership above all) is on
# under the real services.
test: deps
	$(MAKE) --no-print-directory check-layers check-format
	$(MAKE) --no-print-directory build build-asan build-tsan build-fuzz
	$(MAKE) --no-print-directory test-unit test-asan test-tsan test-fuzz test-integration test-integration-asserts

check-layers:
	scripts/check-layers

check-format:
	scripts/check-format

test-unit:
	$(CTEST) --test-dir $(BUILD) -L unit

test-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir $(ASAN_BUILD) -L unit

test-tsan:
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  $(CTEST) --test-dir $(TSAN_BUILD) -L unit

test-fuzz:
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

test-integration:
	scripts/test-env $(CTEST) --test-dir $(BUILD) -L integration

# The integration suite again, from the sanitizer build: its assertions are on and ASan
# still stops at any memory error. Leaks are judged by the unit suite above: here the
# real desktop libraries (SDL's and Qt's dlopened plugins, the X and D-Bus clients) keep
# allocations to the end of the process that are not ours to free. Mismatched frees
# (malloc against delete, new against free) stay checked.
test-integration-asserts:
	ASAN_OPTIONS=detect_leaks=0:alloc_dealloc_mismatch=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/test-env $(CTEST) --test-dir $(ASAN_BUILD) -L integration

bench: build
	scripts/run-benchmarks $(BUILD)

fuzz: build-fuzz
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
