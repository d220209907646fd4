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

# Every benchmark in turn, its details as it runs, then the table of figures: each line
# says what it measured, on how many cores, its target and whether it is met.
bench: release
	@rm -f build/bench.log
	@for b in build/release/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$(basename $$b)"; "$$b" | tee -a build/bench.log || exit 1; fi; \
	done
	@echo "== figures"
	@sed -n 's/^figure: //p' build/bench.log

clean:
	rm -rf build
