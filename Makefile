# Entry points. Each installs what it needs (scripts/install-deps.sh) first.
JOBS ?= $(shell nproc)

.PHONY: deps sim demo test target clean

deps:
	@./scripts/install-deps.sh

sim: deps
	@cmake -S . -B build/sim -G Ninja -DKELMORA_TESTS=OFF >/dev/null
	@cmake --build build/sim -j $(JOBS)

demo: sim
	@./scripts/demo.sh build/sim/bin

test: deps
	@cmake -S . -B build/test -G Ninja -DKELMORA_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	cd build/test && ctest -j $(JOBS) --output-on-failure

target: deps
	@cmake -S . -B build/target -G Ninja --toolchain cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build build/target -j $(JOBS)

clean:
	rm -rf build
