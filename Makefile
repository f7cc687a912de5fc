# The two commands a newcomer needs: `make demo` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build fuzz-build test demo clean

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

demo: build
	@bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
