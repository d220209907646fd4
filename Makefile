# Drives the CMake builds: release (build/release), tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), the concurrency suites with ThreadSanitizer (build/tsan).
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
MAKEFLAGS += --no-print-directory

.PHONY: all deps release test test-asan test-tsan test-fuzz fuzz fuzz-build fuzz-deps bench demo clean

all: release

# What the build needs from the system, installed once on a fresh machine (as root, or
# through sudo): each package only when its header or program is missing.
DEPS = /usr/include/CLI/CLI.hpp:libcli11-dev \
       /usr/include/nlohmann/json.hpp:nlohmann-json3-dev \
       /usr/include/gtest/gtest.h:libgtest-dev \
       /usr/include/benchmark/benchmark.h:libbenchmark-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

deps:
	@missing=""; \
	for d in $(DEPS); do [ -e "$${d%%:*}" ] || missing="$$missing $${d#*:}"; done; \
	command -v $(CMAKE) >/dev/null || missing="$$missing cmake"; \
	command -v g++ >/dev/null || missing="$$missing g++"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

release: deps
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVYK_BENCH=ON >/dev/null
	$(CMAKE) --build build/release -j $(JOBS)

build/asan/CMakeCache.txt: | deps
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVYK_TESTS=ON -DVYK_SANITIZE=asan >/dev/null

build/tsan/CMakeCache.txt: | deps
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYK_TESTS=ON -DVYK_SANITIZE=tsan >/dev/null

test-asan: deps build/asan/CMakeCache.txt
	$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ctest $(CTEST_FLAGS)

test-tsan: deps build/tsan/CMakeCache.txt
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest $(CTEST_FLAGS) --no-tests=ignore

# The fuzz target (tests/fuzz): clang with libFuzzer, ASan/UBSan and the platform's checks.
# The compiler and the fuzzer runtime are installed with apt-get when they are missing.
FUZZ_CXX ?= $(shell command -v clang++-14 || command -v clang++)
FUZZ_SECONDS ?= 60
FUZZ_BIN = build/fuzz/tests/fuzz/control_fuzz
FUZZ_PROBE = extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }

fuzz-deps: deps
	@if ! echo '$(FUZZ_PROBE)' | $(or $(FUZZ_CXX),clang++) -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then \
	  echo "installing: clang-14 libclang-rt-14-dev (the fuzz target)"; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null; \
	fi

build/fuzz/CMakeCache.txt: | fuzz-deps
	$(CMAKE) -S . -B build/fuzz -DCMAKE_CXX_COMPILER=$$(command -v clang++-14 || command -v clang++) \
	  -DCMAKE_BUILD_TYPE=Debug -DVYK_FUZZ=ON -DVYK_SANITIZE=asan >/dev/null

fuzz-build: fuzz-deps build/fuzz/CMakeCache.txt
	$(CMAKE) --build build/fuzz --target control_fuzz -j $(JOBS)

# A short, bounded run from the checked-in corpus (one seed per command family).
FUZZ_TEST_RUNS ?= 2000
test-fuzz: fuzz-build
	@rm -rf build/fuzz/test-corpus && mkdir -p build/fuzz/test-corpus
	@if $(FUZZ_BIN) -artifact_prefix=build/fuzz/ -seed=1 -runs=$(FUZZ_TEST_RUNS) -max_total_time=15 -timeout=30 build/fuzz/test-corpus tests/fuzz/corpus \
	    >build/fuzz/test.log 2>&1; then \
	  echo "fuzz: control device: $$(grep -E '^Done ' build/fuzz/test.log | tail -1)," \
	    "$$(grep -oE 'cov: [0-9]+ ft: [0-9]+' build/fuzz/test.log | tail -1)"; \
	else \
	  tail -60 build/fuzz/test.log; echo "fuzz: control device: FAILED (build/fuzz/test.log)"; exit 1; \
	fi

# Fuzzes for FUZZ_SECONDS, keeping what it finds in build/fuzz/corpus.
fuzz: fuzz-build
	@mkdir -p build/fuzz/corpus
	$(FUZZ_BIN) -artifact_prefix=build/fuzz/ -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 build/fuzz/corpus tests/fuzz/corpus

# The concurrency suites under ThreadSanitizer first, then the short fuzz run, then every
# suite under ASan/UBSan; ctest's summary of the full run is the last thing printed.
test: test-tsan test-fuzz test-asan

# Every benchmark in turn, its details as it runs, then the table of figures: each line
# says what it measured, on how many cores, its target and whether it is met.
bench: release
	@rm -f build/bench.log
	@for b in build/release/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$(basename $$b)"; "$$b" | tee -a build/bench.log || exit 1; fi; \
	done
	@echo "== figures"
	@sed -n 's/^figure: //p' build/bench.log

# vyk through its FUSE export beside the peer's image fleecing, the same fio jobs on the same
# machine in one run, one table of ratios (bench/peer/bench-peer.sh; REPS, QD, PEER, SKIP_PEER).
# The peer's tools and fio are installed once when missing.
PEER_TOOLS := qemu-storage-daemon:qemu-system-common qemu-img:qemu-utils fio:fio jq:jq fusermount3:fuse3
.PHONY: bench-peer bench-peer-deps
bench-peer-deps:
	@missing=""; for t in $(PEER_TOOLS); do \
	  command -v $${t%%:*} >/dev/null || missing="$$missing $${t#*:}"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(FUSE_SUDO) apt-get update -qq && \
	  $(FUSE_SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi
bench-peer: release bench-peer-deps
	bash bench/peer/bench-peer.sh

# The main job: builds the release tool and runs the demo (arguments through DEMO_ARGS).
demo: release
	build/release/tools/vyk/vyk demo $(DEMO_ARGS)

clean:
	rm -rf build

# The stress suites for as long as asked, e.g. `make stress SECONDS=600`: the fault-free run
# takes that long, each case of the fault matrix a third of it.
SECONDS ?= 60
.PHONY: stress
stress: build/asan/CMakeCache.txt
	$(CMAKE) --build build/asan -j $(JOBS)
	@for t in build/asan/tests/*stress_mt_test; do \
	  echo "== $$(basename $$t)"; VYK_STRESS_SECONDS=$(SECONDS) "$$t" || exit 1; \
	done

# libfuse3 and the fuse3 tools for the block-device export, installed once when missing
# (the export and its tests are left out of a build configured without them).
FUSE_SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
.PHONY: fuse-deps
fuse-deps:
	@if [ ! -e /usr/include/fuse3/fuse.h ] || ! command -v fusermount3 >/dev/null; then \
	  echo "installing: libfuse3-dev fuse3"; \
	  $(FUSE_SUDO) apt-get update -qq && \
	  $(FUSE_SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libfuse3-dev fuse3 >/dev/null; \
	fi
release test-asan test-tsan: fuse-deps
build/asan/CMakeCache.txt build/tsan/CMakeCache.txt: | fuse-deps
