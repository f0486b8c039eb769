# Set-up commands: `make run` (the simulator's default scenario) and `make test` (the whole
# suite in the normal, the ASan+UBSan and the TSan builds, a short run of each fuzz target, and
# the device build's check).
JOBS ?= $(shell nproc)
# The tests spend most of their time waiting on the platform's clock, so more of them run at
# once than there are cores.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
GEN := -G Ninja
BUILD_TYPE := RelWithDebInfo

# Seconds each fuzz target runs in `make fuzz`, and in `make test`.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 3

.PHONY: all run test test-normal test-asan test-tsan test-fuzz test-device build-normal build-asan \
  build-tsan check-normal check-asan check-tsan fuzz-step-build fuzz-step-run device device-check fuzz fuzz-build \
  bench bench-long soak soak-normal soak-asan soak-tsan format clean

all: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS)

# make test stops on any compiler warning (LYN_WERROR); make, make run and a user's own cmake
# build only show them. A build made first without it gets it when make test reaches it.
TEST_WERROR = -DLYN_WERROR=ON
werror = { test ! -f $(1)/CMakeCache.txt || grep -qx 'LYN_WERROR:BOOL=ON' $(1)/CMakeCache.txt || \
  cmake $(1) $(TEST_WERROR) >/dev/null; }

build/normal/build.ninja:
	cmake -S . -B build/normal $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=none $(WERROR)
build/asan/build.ninja:
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=address $(WERROR)
build/tsan/build.ninja:
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=thread $(WERROR)
# libFuzzer comes with clang; only the fuzz targets and what they reach are built there.
FUZZ_CXX := clang++
FUZZ_PACKAGES := clang, libclang-rt-14-dev
build/fuzz/build.ninja:
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=fuzzer \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) $(WERROR)

# The device build: the deliverables as 32-bit x86 PE files, cross-compiled with Debian's
# g++-mingw-w64-i686 (cmake/device/).
DEVICE_CXX := i686-w64-mingw32-g++
DEVICE_PACKAGE := g++-mingw-w64-i686
build/device/build.ninja:
	cmake -S . -B build/device $(GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/device/toolchain-i686-w64-mingw32.cmake $(WERROR)

run: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS) --target lynsim
	./build/normal/bin/lynsim

# Each build's tests wait mostly on the platform's clock, so they run while the next build
# compiles (the suites are made to pass on a loaded machine); on two cores that is what keeps
# make test within its ten minutes.
test:
	@$(MAKE) --no-print-directory build-normal
	@$(MAKE) --no-print-directory -j2 --output-sync=target check-normal build-asan
	@$(MAKE) --no-print-directory -j2 --output-sync=target check-asan build-tsan
	@$(MAKE) --no-print-directory -j2 --output-sync=target check-tsan fuzz-step-build
	@$(MAKE) --no-print-directory -j2 --output-sync=target fuzz-step-run test-device
	@echo "all three builds, the fuzz targets and the device check passed"

test-normal test-asan test-tsan: test-%:
	@$(MAKE) --no-print-directory build-$*
	@$(MAKE) --no-print-directory check-$*

build-normal build-asan build-tsan: WERROR := $(TEST_WERROR)
build-normal build-asan build-tsan: build-%: build/%/build.ninja
	@$(call werror,build/$*)
	cmake --build build/$* -j $(JOBS)

check-normal:
	ctest --test-dir build/normal --output-on-failure -j $(CTEST_JOBS)
check-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(CTEST_JOBS)
check-tsan:
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 \
	  ctest --test-dir build/tsan --output-on-failure -j $(CTEST_JOBS)

# lynusb.dll, lyncom.dll and lyncfg.exe under build/device/.
device: build/device/build.ninja
	cmake --build build/device -j $(JOBS)

# Each module's imports and exports against the lists, the program's resources against the host's.
device-check: device
	python3 cmake/device/device_check.py build/device .

# make test runs the device check where the cross compiler is installed, and says so where not.
test-device:
	@if command -v $(DEVICE_CXX) >/dev/null 2>&1; then \
	  $(call werror,build/device) && \
	  $(MAKE) --no-print-directory device-check WERROR=$(TEST_WERROR); \
	else \
	  echo "device check skipped: $(DEVICE_CXX) is missing (Debian package $(DEVICE_PACKAGE))"; \
	fi

# Whether $(FUZZ_CXX) links a fuzz target: clang and its libFuzzer runtime are there.
have_fuzzer = t=$$(mktemp -d) && \
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >$$t/probe.cpp && $(FUZZ_CXX) -fsanitize=fuzzer $$t/probe.cpp -o $$t/probe >/dev/null 2>&1; \
  rc=$$?; rm -rf $$t; test $$rc -eq 0
no_fuzzer = "fuzz targets skipped: $(FUZZ_CXX) with libFuzzer is missing (Debian packages $(FUZZ_PACKAGES))"

fuzz-build: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)

# Keeps the targets built and alive: a few seconds each, on their seed corpora. make test runs
# them where clang and its libFuzzer are installed, and says so where not; it builds them while
# the TSan build's tests run.
test-fuzz:
	@$(MAKE) --no-print-directory fuzz-step-build
	@$(MAKE) --no-print-directory fuzz-step-run

fuzz-step-build:
	@if $(have_fuzzer); then \
	  $(call werror,build/fuzz) && \
	  $(MAKE) --no-print-directory fuzz-build WERROR=$(TEST_WERROR); \
	fi

fuzz-step-run:
	@if $(have_fuzzer); then \
	  FUZZ_JOBS=$(JOBS) fuzz/run.sh build/fuzz $(FUZZ_TEST_SECONDS); \
	else \
	  echo $(no_fuzzer); \
	fi

# Each target for FUZZ_SECONDS on a copy of its seed corpus; figures per target.
fuzz: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# Every benchmark's short run; bench-long runs them with LYN_BENCH_LONG=1 (bench_lyncom then
# measures each figure for longer).
bench: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS) --target all benchmarks
	@for b in build/normal/bin/bench_*; do echo "== $$b"; $$b || exit 1; done

bench-long: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS) --target all benchmarks
	@for b in build/normal/bin/bench_*; do echo "== $$b (long)"; LYN_BENCH_LONG=1 $$b || exit 1; done

# The reliability tests run longer: removal trials, the flow-control soak (bytes per case, five
# cases) and line faults, in each build; the builds run side by side, each printing its figures.
SOAK_TRIALS ?= 1000
SOAK_FLOW_BYTES ?= 20971520
SOAK_SAN_FLOW_BYTES ?= 2097152
SOAK_FAULTS ?= 1000
SOAK_SAN_FAULTS ?= 200
SOAK_RUN = start=$$(date +%s); LYN_SOAK_TRIALS=$(SOAK_TRIALS)
SOAK_END = && echo "$@: passed in $$(( $$(date +%s) - start )) s"

soak:
	@$(MAKE) --no-print-directory -j3 --output-sync=target soak-normal soak-asan soak-tsan
	@echo "soak passed in all three builds"

soak-normal: build/normal/build.ninja
	@cmake --build build/normal -j $(JOBS) --target reliability_test
	@$(SOAK_RUN) LYN_SOAK_FLOW_BYTES=$(SOAK_FLOW_BYTES) LYN_SOAK_FAULTS=$(SOAK_FAULTS) \
	  ./build/normal/bin/reliability_test $(SOAK_END)

soak-asan: build/asan/build.ninja
	@cmake --build build/asan -j $(JOBS) --target reliability_test
	@$(SOAK_RUN) LYN_SOAK_FLOW_BYTES=$(SOAK_SAN_FLOW_BYTES) LYN_SOAK_FAULTS=$(SOAK_SAN_FAULTS) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./build/asan/bin/reliability_test $(SOAK_END)

soak-tsan: build/tsan/build.ninja
	@cmake --build build/tsan -j $(JOBS) --target reliability_test
	@$(SOAK_RUN) LYN_SOAK_FLOW_BYTES=$(SOAK_SAN_FLOW_BYTES) LYN_SOAK_FAULTS=$(SOAK_SAN_FAULTS) \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 \
	  ./build/tsan/bin/reliability_test $(SOAK_END)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
