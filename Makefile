# The two commands a newcomer needs: `make demo` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
SANITIZE_JOBS ?= $(shell nproc)

.PHONY: all deps configure build fuzz-build test test-sanitize demo bench bench-db clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD)

# libFuzzer targets need clang: they get a build tree of their own inside $(BUILD).
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DNUVSEC_FUZZ=ON > /dev/null
	@cmake --build $(BUILD)/fuzz --target fuzz_all

test: build fuzz-build
	@bash scripts/run-tests.sh $(BUILD)

# The whole suite twice more: under AddressSanitizer + UBSan (build-asan) and under
# ThreadSanitizer (build-tsan). Any report, also one from an executable a test starts, fails
# its test; the sanitized executables run in the end-to-end tests. ASAN_PROGRAMS and
# TSAN_PROGRAMS narrow a tree to the named test programs (CMake targets; what they start is
# built with them); empty means every program.
ASAN_PROGRAMS ?=
TSAN_PROGRAMS ?=
empty :=
space := $(empty) $(empty)
labels = $(if $(1),^($(subst $(space),|,$(strip $(1))))$$)
test-sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DNUVSEC_SANITIZE=ON > /dev/null
	@cmake --build build-asan -j $(SANITIZE_JOBS) $(if $(ASAN_PROGRAMS),--target $(ASAN_PROGRAMS))
	@ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  NUVSEC_TEST_LABELS='$(call labels,$(ASAN_PROGRAMS))' bash scripts/run-tests.sh build-asan
	@cmake -S . -B build-tsan -G Ninja -DNUVSEC_TSAN=ON > /dev/null
	@cmake --build build-tsan -j $(SANITIZE_JOBS) $(if $(TSAN_PROGRAMS),--target $(TSAN_PROGRAMS))
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitize/tsan.supp \
	  NUVSEC_TEST_LABELS='$(call labels,$(TSAN_PROGRAMS))' bash scripts/run-tests.sh build-tsan

# Builds only the service and its three tools, then runs the demo until Ctrl+C.
demo:
	@bash scripts/demo $(BUILD)

# Benchmarks, not part of `make test`: the sync of 10,000 and 50,000 cards against a Firebird
# server and the embedded engine next to its statement floor (medians of BENCH_REPEAT runs per
# case), the instructions of the sync of 10,000 cards against the floor's, then the card mapping.
BENCH_REPEAT ?= 5
bench: build
	@bash bench/sync_bench.sh --build $(BUILD) --repeat $(BENCH_REPEAT)
	@bash bench/sync_bench.sh --build $(BUILD) --instructions
	@$(BUILD)/bin/bench_card_mapping

# The access layer alone against its statement floor (inserts, updates, RETURNING, dataset
# posts and searches of 50,000 users).
bench-db: build
	@bash bench/db_access_bench.sh --build $(BUILD)

clean:
	rm -rf $(BUILD)
