# make demo   set up, build, run tarnex on the built-in simulated PC
# make test   set up, build, run the test suite, then again under ASan+UBSan
# make bench  real cost of the simulator's accesses
# make fuzz   build the libFuzzer harnesses (clang, ASan+UBSan) and run each for FUZZ_SECONDS

BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# developers and CI build with warnings as errors; a plain cmake build does not
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEX_WERROR=ON

.PHONY: all deps build build-asan demo test test-asan bench clean deps-fuzz fuzz

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DTARNEX_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

demo: build
	@sh tools/demo.sh $(BUILD)

test: build build-asan
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	@cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

bench: build
	@$(BUILD)/tarnex-bench

deps-fuzz:
	@sh tools/install-deps.sh fuzz

fuzz: deps-fuzz
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTARNEX_WERROR=ON -DTARNEX_FUZZ=ON -DTARNEX_SANITIZE=ON -DTARNEX_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	@sh fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

# --- vm tests ---
# make test-vm   boot QEMU's emulated ATI cards in throwaway VMs and run tarnex's
#                Linux backend against them (tests/vm; the kernel is cached in
#                $(BUILD)/vm)
.PHONY: test-vm
test-vm: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vm-programs
	@sh tests/vm/run.sh $(BUILD)
# --- end vm tests ---

# --- package ---
# make package   a Release build in $(BUILD_PKG) and a Debian package of it
#                ($(BUILD_PKG)/tarnex_<version>_<arch>.deb), then its checks
#                (tests/install/check_package.sh; lintian among them when it is
#                installed: tools/install-deps.sh package)
BUILD_PKG ?= build-pkg
.PHONY: package clean-package
package: deps
	@cmake -S . -B $(BUILD_PKG) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEX_WERROR=ON -DTARNEX_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_PKG) -j $(JOBS)
	@cd $(BUILD_PKG) && cpack -G DEB >/dev/null
	@ls $(BUILD_PKG)/*.deb
	@sh tests/install/check_package.sh $(BUILD_PKG)
clean: clean-package
clean-package:
	rm -rf $(BUILD_PKG)
# --- end package ---
