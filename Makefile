# make test   install what is missing, build (the WebAssembly core too), run every
#             test (in CI: one clang build with sanitizers and the fuzzers' hooks,
#             whose fuzz targets then share FUZZ_TOTAL seconds, and a short run of
#             the WebAssembly frame benchmark); build/phases says where the time went
# make bench  build in Release and run the benchmarks
# make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS
# make run    install what is missing, build, and start korvan-server on its default data folder
# make release  build korvan-server and korvan-updater in Release without the tests and their checks (build/release), for the service;
#             RELEASE_KEY=<file> names the release public key that korvan-updater keygen printed (without it the updater installs nothing)
# make deb    the same with Korvan, packed as build/deb/korvan_<version>_amd64.deb (scripts/pack-deb)
# make web    build the page into build/web (web-test: its tests, web-lint: its dictionary and code checks)

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
FUZZ_TOTAL ?= 120
FUZZ_DIR ?= build/fuzz
BENCH_DIR ?= build/bench
RELEASE_DIR ?= build/release
RELEASE_KEY ?=

ifeq ($(CI),true)
BUILD_DIR ?= build/ci
# One instrumented build serves the tests and the fuzz targets; unity batches,
# light optimisation, -O0 tests and lld keep it inside CI's time on two cores.
CMAKE_FLAGS += -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKORVAN_SANITIZE=ON -DKORVAN_FUZZ=ON \
               -DKORVAN_BENCH=ON -DCMAKE_BUILD_TYPE=CI -DKORVAN_TEST_FLAGS=-O0 \
               -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
# Twice as many test suites at once as cores: much of their time is waiting
# on child programs, sound played in real time and servers' time-outs (on two
# cores 241 s at -j 4 where -j 2 took 336).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
else
BUILD_DIR ?= build/dev
TEST_JOBS ?= $(JOBS)
endif

.PHONY: all deps build test bench fuzz run release deb clean web web-packages web-test web-test-node web-test-browser web-lint wasm-deps wasm wasm-test

all: build

deps:
	scripts/timed deps scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	scripts/timed "native build" cmake --build $(BUILD_DIR) -j $(JOBS)

# The WebAssembly core is built beside the native build (much of its libraries'
# build is configure scripts, one process at a time) and comes before the tests:
# its tests here (interop, the link pipe, Chromium) then fail where it is missing
# instead of skipping. The web tests' packages (mostly downloading) are
# installed beside them.
test:
	@rm -f build/phases
	$(MAKE) -j3 build wasm-test web-packages
	KORVAN_REQUIRE_WASM=1 scripts/timed tests ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS) --timeout 600
	KORVAN_REQUIRE_WASM=1 scripts/timed "web tests" $(MAKE) web-lint web-test
# In CI the WebAssembly frame benchmark runs for a moment only to keep it
# working: the sanitizers slow its native half, and make bench measures.
ifeq ($(CI),true)
	scripts/timed fuzz scripts/run-fuzz $(BUILD_DIR) --total $(FUZZ_TOTAL)
	scripts/timed bench cmake --build $(BUILD_DIR) -j $(JOBS) --target bench-websession
	$(BUILD_DIR)/bench/bench-websession 100 1
endif
	@cat build/phases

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

# The key is given every time (none without RELEASE_KEY), so a build folder
# never keeps one that this command did not name.
release_configure = cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAN_TESTS=OFF \
	-DKORVAN_LOCK_CHECKS=OFF -DKORVAN_RELEASE_PUBLIC_KEY= \
	-DKORVAN_RELEASE_PUBLIC_KEY_FILE=$(if $(RELEASE_KEY),$(abspath $(RELEASE_KEY)))

release: deps
	$(release_configure)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target korvan-server-program korvan-updater

deb: deps
	$(release_configure)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target korvan-server-program korvan-updater Korvan
	scripts/pack-deb $(RELEASE_DIR) build/deb

# The browser client core in WebAssembly: its C libraries from Debian's sources
# (cached by their versions), the module, and its case table under node.
wasm-deps: deps
	JOBS=$(JOBS) scripts/timed "wasm deps" scripts/wasm-deps

wasm: wasm-deps
	JOBS=$(JOBS) scripts/wasm-build

wasm-test: wasm-deps
	JOBS=$(JOBS) scripts/timed "wasm build" scripts/wasm-build --test

web: deps
	node web/tools/build.mjs --out build/web

# playwright-core exactly as the lockfile pins it
web/node_modules/.package-lock.json: web/package-lock.json web/package.json
	cd web && npm ci --no-audit --no-fund

# the same, once npm is there (deps installs it where it is missing)
web-packages: deps
	$(MAKE) web/node_modules/.package-lock.json

# The browser tests (WebTransport, WebRTC) start korvan-server and its test hooks from BUILD_DIR.
# The node tests run beside them (every server port is the system's pick or
# in a namespace of the test's own): most of the browser tests' time is
# waiting on Chromium and the servers.
web-test: web web/node_modules/.package-lock.json
	$(MAKE) -j2 --output-sync=target web-test-node web-test-browser
# Node runs one file fewer than the cores at a time; the browser tests' files,
# which wait on Chromium and their servers, at least three at a time: on two
# cores in two thirds of the time that one at a time takes.
web_test_files_node := $(shell echo $$(( $(JOBS) > 2 ? $(JOBS) - 1 : 1 )))
web_test_files_browser := $(shell echo $$(( $(JOBS) > 4 ? $(JOBS) - 1 : 3 )))
# Files start in this order, so the longest (as two busy cores measured them)
# do not start last and hold the phase alone at its end.
web_test_first_browser := bossroom page call-screen bossroom-server main-browser webrtc browser-client browser-relay
web_test_order = $(patsubst web/%,%,$(foreach f,$(web_test_first_$*),web/tests/$*/$(f).test.mjs) \
                 $(filter-out $(foreach f,$(web_test_first_$*),web/tests/$*/$(f).test.mjs),$(sort $(wildcard web/tests/$*/*.test.mjs))))
web-test-node web-test-browser: web-test-%:
	cd web && KORVAN_BUILD=$(abspath $(BUILD_DIR)) node --test --test-concurrency=$(web_test_files_$*) $(web_test_order)

web-lint:
	node web/tools/lint.mjs

clean:
	rm -rf build
