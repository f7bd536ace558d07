# make test   install what is missing, build (the WebAssembly core too), run every
#             test (in CI: with sanitizers, then each fuzz target for FUZZ_SECONDS
#             and a short run of the WebAssembly frame benchmark)
# make bench  build in Release and run the benchmarks
# make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS
# make run    install what is missing, build, and start korvan-server on its default data folder
# make release  build korvan-server in Release without the tests and their checks (build/release), for the service
# make web    build the page into build/web (web-test: its tests, web-lint: its dictionary and code checks)

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
FUZZ_DIR ?= build/fuzz
BENCH_DIR ?= build/bench
RELEASE_DIR ?= build/release

ifeq ($(CI),true)
BUILD_DIR ?= build/ci
CMAKE_FLAGS += -DKORVAN_SANITIZE=ON -DKORVAN_BENCH=ON
else
BUILD_DIR ?= build/dev
endif

.PHONY: all deps build test bench fuzz run release clean web web-test web-lint wasm-deps wasm wasm-test

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The WebAssembly core comes first: its tests here (interop, the link pipe,
# Chromium) then fail where it is missing instead of skipping.
test: build wasm-test
	KORVAN_REQUIRE_WASM=1 ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600
	KORVAN_REQUIRE_WASM=1 $(MAKE) web-lint web-test
# In CI the WebAssembly frame benchmark runs for a moment only to keep it
# working: the sanitizers slow its native half, and make bench measures.
ifeq ($(CI),true)
	$(MAKE) fuzz
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench-websession
	$(BUILD_DIR)/bench/bench-websession 100 1
endif

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAN_BENCH=ON -DKORVAN_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-bench $(BENCH_DIR)

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

run: build
	$(BUILD_DIR)/apps/korvan-server/korvan-server $(RUN_ARGS)

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAN_TESTS=OFF -DKORVAN_LOCK_CHECKS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target korvan-server-program

# The browser client core in WebAssembly: its C libraries from Debian's sources
# (cached by their versions), the module, and its case table under node.
wasm-deps: deps
	JOBS=$(JOBS) scripts/wasm-deps

wasm: wasm-deps
	JOBS=$(JOBS) scripts/wasm-build

wasm-test: wasm-deps
	JOBS=$(JOBS) scripts/wasm-build --test

web: deps
	node web/tools/build.mjs --out build/web

# playwright-core exactly as the lockfile pins it
web/node_modules/.package-lock.json: web/package-lock.json web/package.json
	cd web && npm ci --no-audit --no-fund

# The browser tests (WebTransport, WebRTC) start korvan-server and its test hooks from BUILD_DIR.
web-test: web web/node_modules/.package-lock.json
	cd web && KORVAN_BUILD=$(abspath $(BUILD_DIR)) node --test tests/node/*.test.mjs tests/browser/*.test.mjs

web-lint:
	node web/tools/lint.mjs

clean:
	rm -rf build
