# The commands of the README: `make run`, `make test` and `make soak`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The sanitizer builds of the test suite and the fuzz tree each have a directory of their own.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
# Extra ctest arguments of the sanitizer runs; `-LE peer` leaves out the peer tests, which
# drive the built program with outside programs.
SANITIZER_CTEST_FLAGS ?=
# How long `make soak` keeps the node under load.
MINUTES ?= 3

.PHONY: all deps build run test soak bench clean test-asan test-tsan fuzz sim

all: build

# Installs the Debian packages the build and the tests need (quick when nothing is missing).
deps:
	@scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	$(BUILD_DIR)/synchronizer-node/synchronizer-node start

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 600

soak: build
	/usr/bin/python3 soak/soak.py --node $(BUILD_DIR)/synchronizer-node/synchronizer-node \
		--quic-client $(BUILD_DIR)/soak/soak-quic-client --minutes $(MINUTES)

bench: build
	cmake --build $(BUILD_DIR) -j$(JOBS) --target all
	@echo "benchmarks are in $(BUILD_DIR)/bench/"

# Long runs of the consensus simulation: every fault at 4, 7 and 21 validators, 10,000 blocks,
# 50 seeds; prints the table and each failure's replay command.
sim: build
	cmake --build $(BUILD_DIR) -j$(JOBS) --target consensus_sim
	$(BUILD_DIR)/bench/consensus_sim --table --blocks 10000 --seeds 50

# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Release -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)

test-asan: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j$(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 600 $(SANITIZER_CTEST_FLAGS)

# The test suite built with ThreadSanitizer.
$(TSAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Release -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)

test-tsan: deps $(TSAN_DIR)/CMakeCache.txt
	cmake --build $(TSAN_DIR) -j$(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j$(JOBS) --timeout 600 $(SANITIZER_CTEST_FLAGS)

# Every fuzz target for FUZZ_SECONDS, FUZZ_JOBS at a time, in a clang tree of its own.
$(FUZZ_DIR)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_DIR) -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBUILD_BENCHMARKS=OFF

fuzz: deps $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
