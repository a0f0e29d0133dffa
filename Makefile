# The front door. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bench deps configure

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Until the terminal client exists, `make run` starts the daemon on the
# directory make was started from; ARGS replaces the arguments.
ARGS ?= daemon --workspace $(CURDIR)

run: deps build
	@$(BUILD)/moxel $(ARGS)

test: deps build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps bench
	@$(MAKE) --no-print-directory build
	@cmake --build $(BUILD) --target benches -j $(JOBS)
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done
