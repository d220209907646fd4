# Drives the CMake builds: release (build/release), tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), the concurrency suites with ThreadSanitizer (build/tsan).
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
MAKEFLAGS += --no-print-directory

.PHONY: all release test test-asan test-tsan bench clean

all: release

release:
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVYK_BENCH=ON >/dev/null
	$(CMAKE) --build build/release -j $(JOBS)

build/asan/CMakeCache.txt:
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVYK_TESTS=ON -DVYK_SANITIZE=asan >/dev/null

build/tsan/CMakeCache.txt:
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYK_TESTS=ON -DVYK_SANITIZE=tsan >/dev/null

test-asan: build/asan/CMakeCache.txt
	$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ctest $(CTEST_FLAGS)

test-tsan: build/tsan/CMakeCache.txt
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest $(CTEST_FLAGS) --no-tests=ignore

# The concurrency suites under ThreadSanitizer first, then every suite under ASan/UBSan;
# ctest's summary of the full run is the last thing printed.
test: test-tsan test-asan

bench: release
	@for b in build/release/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$(basename $$b)"; "$$b" || exit 1; fi; \
	done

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
