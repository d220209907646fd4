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
