# Entry points; each runs the setup first so a fresh machine just works.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup setup-host ui configure build build-off build-asan build-tsan test run fuzz sanitize clean

setup:
	bash scripts/setup

setup-host:
	bash scripts/setup --host

# The web UI is built first: the desktop program carries ui/dist.
ui: setup
	cd ui && npm run build --silent

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja

# Everything, also in a tree that a first `make run` configured for the
# host alone.
configure: setup ui
	$(CONFIGURE) -DBC_DESKTOP=ON -DBC_TESTS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The headless host built with the event-loop shortcuts off
# (BC_LOOP_SHORTCUTS=OFF) in a tree of its own, for bench/proxy_bench's
# bramblecot-off beside the default build (see the README's Benchmark).
BUILD_OFF ?= build-off
build-off: setup-host
	cmake -S . -B $(BUILD_OFF) -G Ninja -DBC_LOOP_SHORTCUTS=OFF -DBC_DESKTOP=OFF -DBC_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_OFF) -j $(JOBS) --target bramblecotd

# The headless host built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of its own, which the test suite runs
# the proxy's fault tests on (scripts/sanitized_host_tests), and beside it
# the name resolver's test program alone (scripts/sanitized_unit_tests),
# which needs the test libraries: the full setup.
BUILD_ASAN ?= build-asan
build-asan: setup
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_SANITIZE=ON -DBC_WERROR=OFF -DBC_DESKTOP=OFF -DBC_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target bramblecotd test_name_resolver

# The name resolver's and the lingering close's test programs alone built
# with ThreadSanitizer in a tree of their own, which the test suite runs
# (scripts/sanitized_unit_tests tsan): they link only the network and util
# areas, so the tree adds about a minute and a half to a build from nothing
# with JOBS=3, and its tests a few seconds. Needs the test libraries: the
# full setup.
BUILD_TSAN ?= build-tsan
build-tsan: setup
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_SANITIZE_THREAD=ON -DBC_WERROR=OFF -DBC_DESKTOP=OFF -DBC_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target test_name_resolver test_lingering_close

# The proxy's fault tests run the hosts of build-off and build-asan as well;
# the sanitizers' unit tests the programs of build-asan and build-tsan.
test: build build-off build-asan build-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The host carries no page and no test: a first start installs what the
# host needs and builds bramblecotd and what it links, nothing else. A tree
# configured before (by `make build`, say) keeps its targets.
run: setup-host
	$(CONFIGURE) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBC_DESKTOP=OFF -DBC_TESTS=OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target bramblecotd
	$(BUILD)/daemon/bramblecotd

# Fuzz targets are built with clang and its sanitizers in their own tree;
# FUZZ_SECONDS bounds each run.
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/fuzz $(FUZZ_SECONDS)

# The suite built with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize and run there (not part of `make test`); it fails on any
# report of any program the tests start.
sanitize: ui
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/sanitize

clean:
	rm -rf $(BUILD) $(BUILD_OFF) $(BUILD_ASAN) $(BUILD_TSAN) build-fuzz build-sanitize
