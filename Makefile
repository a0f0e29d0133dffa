# The front door. `make build`, `make run` and `make test` install what is
# missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bench deps configure

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: $(BUILD)/build.ninja

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS)

# `make run` opens the terminal client on a scratch workspace inside the
# checkout (git-ignored, made on first run), never on the source tree; the
# client starts the workspace's daemon. WS=dir names another workspace; ARGS
# replaces the arguments.
WS ?= workspace
ARGS ?= tui --workspace $(abspath $(WS))

# Builds only the program, not the tests.
run: deps configure
	@cmake --build $(BUILD) -j $(JOBS) --target moxel
	@mkdir -p $(WS)
	@$(BUILD)/moxel $(ARGS)

test: deps build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps bench
	@$(MAKE) --no-print-directory build
	@cmake --build $(BUILD) --target benches -j $(JOBS)
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done
