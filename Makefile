# The commands a newcomer needs: `make run` and `make test`. Everything else is a step of those.
.PHONY: build run test bench soak fuzz package clean

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

build:
	scripts/install-deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target programs

# Benchmarks: see docs/PERFORMANCE.md for what each measures.
bench:
	scripts/install-deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

# Fault and load tests, long form (about 8 minutes); figures in docs/RELIABILITY.md.
soak:
	scripts/install-deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target programs relay_load
	tests/soak/run build

# Fuzzing: each fuzz target for FUZZ_SECONDS (default 60); see docs/FUZZING.md.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps
	scripts/fuzz run $(FUZZ_SECONDS)

# Debian packages of quarnell-relay (a systemd service) and quarnell-desk, in build/packages/;
# docs/OPERATIONS.md installs the relay.
package:
	scripts/install-deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target programs
	rm -rf build/packages
	cd build && cpack -B packages
	rm -rf build/packages/_CPack_Packages
	@ls -1 build/packages/*.deb

run: build
	scripts/run-desk

test:
	scripts/install-deps
	scripts/test-all

clean:
	rm -rf build build-asan build-tsan build-mingw build-wine build-fuzz build-fuzz-replay
