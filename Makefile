# The commands of the README: `make run`, `make test` and `make soak`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# How long `make soak` keeps the node under load.
MINUTES ?= 3

.PHONY: all deps build run test soak bench clean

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

clean:
	rm -rf $(BUILD_DIR)
