# The two commands a fresh Debian machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: deps run test fuzz bench release debug clean

deps:
	scripts/install-deps

# Debug build with AddressSanitizer and UBSan; the test seams are compiled in.
debug: deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVORLITH_SANITIZE=ON -DVORLITH_TEST_SEAMS=ON
	cmake --build build -j $(JOBS)

release: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVORLITH_BUILD_TESTS=OFF -DVORLITH_BUILD_BENCH=ON
	cmake --build build/release -j $(JOBS)

run: release
	mkdir -p build/demo/data/profile && build/release/bin/vorlith-demo build/release/bin/vorlith-host $(CURDIR)/build/demo/data/profile

test: debug
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build --output-on-failure -j $(JOBS)
	$(MAKE) fuzz

# Coverage-guided fuzzing of the frame and record readers, briefly, with clang.
FUZZ_SECONDS ?= 20
fuzz: deps
	CXX=clang++-16 cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLITH_BUILD_TESTS=OFF -DVORLITH_BUILD_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz-targets
	scripts/run-fuzzers build/fuzz/bin $(FUZZ_SECONDS)

bench: release
	scripts/run-benchmarks build/release/bin

clean:
	rm -rf build
