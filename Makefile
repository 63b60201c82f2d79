# The commands a fresh Debian machine needs: `make run`, `make test`, `make tsan`.
# Each build tree is a sibling under build/: debug, release, tsan.
JOBS ?= $(shell nproc)
# Most tests wait on hosts, tmux, git and timers rather than compute, and the
# suite holds at twice the cores: the test runs use that many.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
GENERATOR := -G Ninja
# The test trees carry line tables and function names only: every sanitizer
# report and a debugger's backtrace still name their lines, and the trees
# compile about a sixth faster than with full debug information.
# DEBUG_INFO=-g brings the variables back for a session in a debugger.
DEBUG_INFO ?= -g1
# Every tree compiles its batches at twice CMake's default size. At -O0 much
# of a batch's time is the templates its sources share, and twice the size
# took a tenth to a sixth less CPU time on the Debug+ASan tree at 13 jobs (a
# two-core build and the TSan and fuzz trees showed no change either way).
# The Release tree, built at once beside the same tree at the default size,
# took a twentieth less CPU time; with its folders in the order the top
# CMakeLists.txt gives, a cold `make run` at 6 jobs ended 4 to 6% sooner.
UNITY_BYTES ?= 160000

.PHONY: deps run test fuzz bench release release-tree release-test release-test-tree debug tsan tsan-tree clean

deps:
	scripts/install-deps

# Debug build with AddressSanitizer and UBSan, compiled with clang: at -O0 it
# compiles the tree in about three quarters of g++'s CPU time, and it builds
# the libFuzzer targets beside the tests, so the product compiles once for
# both. The test seams are compiled in and warnings are errors. Every tree
# compiles its components in batches, which takes well under half a cold
# build's CPU time.
debug: deps
	CXX=clang++-16 cmake -S . -B build/debug $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(DEBUG_INFO)" -DVORLITH_SANITIZE=address \
	  -DVORLITH_BUILD_FUZZ=ON -DVORLITH_TEST_SEAMS=ON -DVORLITH_WERROR=ON -DVORLITH_UNITY=ON -DVORLITH_UNITY_BYTES=$(UNITY_BYTES)
	cmake --build build/debug -j $(JOBS)

# The Release tree serves `make run` (the host and the demo only) and
# `make bench` (everything, the seam tree of the benchmarks included).
release-tree: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVORLITH_BUILD_TESTS=OFF -DVORLITH_BUILD_BENCH=ON \
	  -DVORLITH_BUILD_JOBS=$(JOBS) -DVORLITH_UNITY=ON -DVORLITH_UNITY_BYTES=$(UNITY_BYTES)

# The pinned Codex CLI the demo's supervised run needs is installed into the
# tree beside the compiles (once: its stamp keeps it until package.json,
# its lock or the install script change).
release: release-tree
	cmake --build build/release -j $(JOBS) --target vorlith-host-bin vorlith-demo vorlith-codex-cli

# Each run starts from a new demo profile and repository. FRAMES=1 prints
# every frame besides the demo's lines.
FRAMES ?=
run: release
	rm -rf build/release/demo
	mkdir -p build/release/demo/profile
	build/release/bin/vorlith-demo $(if $(filter-out 0,$(FRAMES)),--frames) build/release/bin/vorlith-host \
	  $(CURDIR)/build/release/demo/profile

test: debug
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/debug --output-on-failure -j $(TEST_JOBS)
	scripts/run-fuzzers build/debug/bin $(FUZZ_SECONDS)

# ThreadSanitizer over the tests that run threads: the tree compiles every
# test source but those marked on their first line as running on one thread
# (see cmake/VorlithComponent.cmake), and the Debug tree fails a test of a
# marked source that starts a thread. The end-to-end tests start
# build/tsan/bin/vorlith-host, so the host runs under TSan too.
# The first report stops the program (exit 66), which fails its test. The
# tree compiles with clang, like the Debug tree: in about three quarters of
# g++'s CPU time, which is what keeps a cold CI run on two cores within its
# budget. Release builds, and so what ships, stay on g++.
tsan: tsan-tree
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j $(TEST_JOBS) \
	  -L '^(platform|vorlith-.+)$$'

tsan-tree: deps
	CXX=clang++-16 cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(DEBUG_INFO)" -DVORLITH_SANITIZE=thread \
	  -DVORLITH_TEST_SEAMS=ON -DVORLITH_WERROR=ON -DVORLITH_UNITY=ON -DVORLITH_UNITY_BYTES=$(UNITY_BYTES)
	cmake --build build/tsan -j $(JOBS) --target vorlith-component-tests

# The end-to-end suites of native execution, the machine service and
# supervised runs, built as the Release tree is (g++ at -O2) with the test
# seams those suites drive: a fault only the optimised build shows fails
# them, the machine service's included, since the host they start runs it.
# Its host has the seams, so it is not the one that ships; `make run` plays
# that one. The tree compiles only the test sources of those suites, and
# the units that depend on no seam it takes from ccache, as the shipped tree
# compiled them (see cmake/VorlithSeams.cmake).
RELEASE_TEST_SOURCES ?= /vorlith-host/tests/(native_|supervised_|claude_code_terminal_run_|pty_detach_supervised_)
empty :=
space := $(empty) $(empty)
RELEASE_TESTS ?= NativeDispatchHost NativeExecutionCrash NativeExecutionHost NativeRestartStory NativeServiceProcess RealCodex SupervisedTerminalRun ClaudeCodeTerminalRun DetachAllWhileSupervised
release-test: release-test-tree
	ctest --test-dir build/release-tests --output-on-failure -j $(TEST_JOBS) \
	  -R '^([A-Za-z]+/)?($(subst $(space),|,$(strip $(RELEASE_TESTS))))\.'

release-test-tree: deps
	cmake -S . -B build/release-tests $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVORLITH_TEST_SEAMS=ON \
	  -DVORLITH_TEST_SOURCES='$(RELEASE_TEST_SOURCES)' -DVORLITH_UNITY=ON -DVORLITH_UNITY_BYTES=$(UNITY_BYTES)
	cmake --build build/release-tests -j $(JOBS) --target vorlith-host-tests

# Coverage-guided fuzzing of the frame and record readers, briefly: the
# fuzzers are built in the Debug tree.
FUZZ_SECONDS ?= 20
fuzz: debug
	scripts/run-fuzzers build/debug/bin $(FUZZ_SECONDS)

# The seam tree first, on its own, so no more than $(JOBS) compile at once.
bench: release-tree
	cmake --build build/release -j $(JOBS) --target vorlith-host-bench
	cmake --build build/release -j $(JOBS)
	scripts/run-benchmarks build/release/bin

clean:
	rm -rf build
