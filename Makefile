# Drives the CMake builds: release (build/release), tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), the concurrency suites with ThreadSanitizer (build/tsan).
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
MAKEFLAGS += --no-print-directory

.PHONY: all deps release test test-asan test-tsan bench demo clean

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

# The concurrency suites under ThreadSanitizer first, then every suite under ASan/UBSan;
# ctest's summary of the full run is the last thing printed.
test: test-tsan test-asan

bench: release
	@for b in build/release/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$(basename $$b)"; "$$b" || exit 1; fi; \
	done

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
