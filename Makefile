# The commands of README.md and cmake/README.md: `make run`, `make test`, `make soak` and the rest.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Two trees: the Release tree (g++) and the sanitizer tree (clang 14), where the test suite runs
# with AddressSanitizer and UndefinedBehaviorSanitizer and the fuzz targets are linked against
# the same libraries. ThreadSanitizer has a tree of its own.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
CHECK_DIR ?= build-check
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
# How long `make test` runs each fuzz target.
FUZZ_SHORT_SECONDS ?= 5
# Extra ctest arguments of the sanitizer runs; `-LE peer` leaves out the peer tests, which
# drive the built program with outside programs.
SANITIZER_CTEST_FLAGS ?=
# How long `make soak` keeps the node under load.
MINUTES ?= 3
# How many times `make test-2core` runs the suite.
RUNS ?= 1

CTEST = ctest --output-on-failure --timeout 600
SANITIZER_TREE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DFUZZ=ON -DSANITIZE=address,undefined \
	-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
	-DBUILD_BENCHMARKS=OFF -DBUILD_SOAK=OFF

.PHONY: all deps build run test test-2core soak soak-turn bench clean sanitizer-tree sanitizer-build fuzz-targets test-asan \
	test-asan-2core test-tsan fuzz sim check-headers

all: build

# Installs the Debian packages the build and the tests need (quick when nothing is missing).
deps:
	@scripts/install-deps

# Each tree is configured at every use (a second when nothing changed), so that the settings
# here always hold.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DFUZZ_TREE=$(abspath $(ASAN_DIR)) \
		-DFUZZ_SHORT_SECONDS=$(FUZZ_SHORT_SECONDS) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	$(BUILD_DIR)/synchronizer-node/synchronizer-node start

# The suite of the Release tree and a short run of every fuzz target of the sanitizer tree.
test: build fuzz-targets
	cd $(BUILD_DIR) && $(CTEST) -j$(JOBS)

# The suites on two cores (0 and 1, or CORES=...), RUNS times each: what a 2-core CI machine
# sees. Only the tests are pinned, not the build. Every run is made; the status says whether
# any failed.
CORES ?= 0,1
REPEAT_CTEST = failed=0; for run in $$(seq $(RUNS)); do \
		echo "=== run $$run of $(RUNS) on cores $(CORES)"; \
		taskset -c $(CORES) $(CTEST) -j2 $(1) || failed=$$((failed + 1)); \
	done; echo "=== $$failed of $(RUNS) runs failed"; [ $$failed -eq 0 ]

test-2core: build fuzz-targets
	cd $(BUILD_DIR) && $(call REPEAT_CTEST,)

test-asan-2core: sanitizer-build
	cd $(ASAN_DIR) && $(call REPEAT_CTEST,$(SANITIZER_CTEST_FLAGS))

soak: build
	cmake --build $(BUILD_DIR) -j$(JOBS) --target soak-quic-client
	/usr/bin/python3 soak/soak.py --node $(BUILD_DIR)/synchronizer-node/synchronizer-node \
		--quic-client $(BUILD_DIR)/soak/soak-quic-client --minutes $(MINUTES)
	# The validator chain's peer test, longer: 2000 blocks and five restarts of one validator.
	/usr/bin/python3 networking/tests/validator_chain_test.py $(BUILD_DIR)/networking \
		--blocks 2000 --restarts 5

# The TURN/STUN relay's own short soak: rounds of 300 allocations made, refreshed, carrying
# traffic and ended (about 20 s a round).
TURN_ROUNDS ?= 4
soak-turn: build
	/usr/bin/python3 soak/turn_soak.py --server $(BUILD_DIR)/networking/turn-test-server --rounds $(TURN_ROUNDS)

bench: build
	cmake --build $(BUILD_DIR) -j$(JOBS) --target benchmarks
	@echo "benchmarks are in $(BUILD_DIR)/bench/"

# Long runs of the consensus simulation: every fault at 4, 7 and 21 validators, 10,000 blocks,
# 50 seeds, JOBS runs at a time; prints the table and each failure's replay command.
sim: build
	cmake --build $(BUILD_DIR) -j$(JOBS) --target consensus_sim
	$(BUILD_DIR)/bench/consensus_sim --table --blocks 10000 --seeds 50 --jobs $(JOBS)

sanitizer-tree: deps
	cmake -S . -B $(ASAN_DIR) $(SANITIZER_TREE_FLAGS) $(CMAKE_FLAGS)

# The fuzz targets of the sanitizer tree and the libraries they link.
fuzz-targets: sanitizer-tree
	cmake --build $(ASAN_DIR) -j$(JOBS) --target fuzz_targets

# Everything of the sanitizer tree: the test suite and the fuzz targets.
sanitizer-build: sanitizer-tree
	cmake --build $(ASAN_DIR) -j$(JOBS)

# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer (clang).
test-asan: sanitizer-build
	cd $(ASAN_DIR) && $(CTEST) -j$(JOBS) $(SANITIZER_CTEST_FLAGS)

# The test suite built with ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Release -DSANITIZE=thread \
		-DBUILD_BENCHMARKS=OFF -DBUILD_SOAK=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j$(JOBS)
	cd $(TSAN_DIR) && $(CTEST) -j$(JOBS) $(SANITIZER_CTEST_FLAGS)

# Every fuzz target for FUZZ_SECONDS, FUZZ_JOBS at a time (the sanitizer tree's targets).
fuzz: fuzz-targets
	scripts/run-fuzzers $(ASAN_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Every source and header compiled on its own, syntax only (scripts/check-includes): the unity
# batches and precompiled headers of the other trees can hide an include a file forgot, and the
# benchmarks and the soak's programs are built only on demand. clang, as it checks syntax in
# three quarters of g++'s time; the tree builds only the generated protobuf headers.
check-headers: deps
	cmake -S . -B $(CHECK_DIR) -DCMAKE_BUILD_TYPE=Release -DUNITY_BUILD=OFF -DPRECOMPILE_HEADERS=OFF \
		-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 $(CMAKE_FLAGS)
	cmake --build $(CHECK_DIR) -j$(JOBS) --target libp2p_proto
	scripts/check-includes $(CHECK_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(CHECK_DIR)
