# The whole set-up on a fresh Debian 12 machine:
#   make run    installs what building and running need, builds the two programs,
#               starts the companion
#   make test   installs what is missing (the test lab too), builds, runs every test
#   make deb    builds the Debian packages (in build-deb/packages)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD ?= build-deb
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps deps-run build-programs deb test-deb lint-deb build build-asan build-tsan build-fuzz run test check-layers check-format test-unit test-asan \
  test-tsan test-fuzz test-integration test-integration-asserts bench fuzz format clean

all: build

deps:
	@scripts/install-deps

deps-run:
	@scripts/install-deps run

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# Only the two programs. The build folder keeps whether it builds the tests (a folder
# that `make test` configured still has them; a fresh one on a machine without the test
# lab has not), and only the programs' targets are built either way.
build-programs: deps-run
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQUORVEL_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target quorvel-companion quorvel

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

run: build-programs
	scripts/run-companion $(BUILD)

# The Debian packages, built with Debian's hardening flags and without the tests.
# `make test-deb` installs them on a fresh Debian 12 root (scripts/test-deb; root and
# the Debian mirror needed), `make lint-deb` runs lintian on them.
deb:
	@scripts/install-deps run package
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/packages/*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	@ls -l $(DEB_BUILD)/packages/*.deb

lint-deb: deb
	lintian --fail-on error,warning --info $(DEB_BUILD)/packages/*.deb

test-deb: deb
	scripts/test-deb $(DEB_BUILD)/packages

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
