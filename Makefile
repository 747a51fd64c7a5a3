# Thin wrapper over the CMake presets; every target installs what it needs first.
.PHONY: all build run test bench fuzz install deb format clean

PREFIX ?= /usr/local

all: build

build:
	scripts/setup-deps.sh build
	cmake --preset dev
	cmake --build --preset dev

run: build
	build/bin/tapstash

test:
	scripts/setup-deps.sh build test
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev

bench:
	scripts/setup-deps.sh build bench
	cmake --preset release
	cmake --build --preset release
	build-release/bench/run-bench.sh

install:
	scripts/setup-deps.sh build
	cmake --preset release -DTAPSTASH_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build --preset release
	cmake --install build-release

# The Debian package, in build-release/tapstash_<version>_<arch>.deb.
deb:
	scripts/setup-deps.sh build package
	cmake --preset release -DTAPSTASH_BUILD_BENCH=OFF
	cmake --build --preset release
	cd build-release && cpack -G DEB

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-release
