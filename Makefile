# Thin wrapper over the CMake presets; every target installs what it needs first.
.PHONY: all build run test bench fuzz install-build install uninstall deb format clean

PREFIX ?= /usr/local

all: build

build:
	scripts/setup-deps.sh build
	cmake --preset dev
	cmake --build --preset dev

run: build
	build/bin/tapstash

# Seconds each fuzz target runs: short in `make test`, longer in `make fuzz`.
FUZZ_TEST_SECONDS ?= 15
FUZZ_SECONDS ?= 60

# The format check first, so that a slip fails at once; then the suite, then
# again under AddressSanitizer and UndefinedBehaviorSanitizer (all but the kill
# and power-cut loops, label crashloop, which the dev run has), then a short run
# of each fuzz target. Warnings are errors in all three builds. CTest runs as
# many tests at once as the run has CPUs (nproc follows taskset).
test:
	scripts/setup-deps.sh build test fuzz format
	scripts/format.sh check
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev --parallel $$(nproc)
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan --parallel $$(nproc)
	cmake --preset fuzz
	cmake --build --preset fuzz
	tests/fuzz/run-fuzzers.sh build-fuzz $(FUZZ_TEST_SECONDS)

fuzz:
	scripts/setup-deps.sh build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	tests/fuzz/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench:
	scripts/setup-deps.sh build bench
	cmake --preset release
	cmake --build --preset release
	build-release/bench/run-bench.sh

# Builds as the calling user; install and uninstall then need root for a
# system prefix. Root does not build in another user's tree: `sudo make
# install` installs a build that is up to date, or says to run install-build.
install-build:
	@scripts/install-tree.sh may-build || { echo "make install-build: this tree belongs to \
	$$(stat -c %U .); build it as that user, then install as root (sudo make install)" >&2; exit 1; }
	scripts/setup-deps.sh build
	cmake --preset release -DTAPSTASH_BUILD_BENCH=OFF
	cmake --build --preset release

install:
	@if scripts/install-tree.sh may-build; then $(MAKE) --no-print-directory install-build; fi
	scripts/install-tree.sh install build-release $(PREFIX)

uninstall:
	scripts/install-tree.sh uninstall $(PREFIX)

# The Debian package, in build-release/tapstash_<version>_<arch>.deb.
deb:
	scripts/setup-deps.sh build package
	cmake --preset release -DTAPSTASH_BUILD_BENCH=OFF
	cmake --build --preset release
	cd build-release && cpack -G DEB

format:
	scripts/setup-deps.sh format
	scripts/format.sh fix

clean:
	rm -rf build build-asan build-fuzz build-release
