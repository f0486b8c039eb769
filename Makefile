# Set-up commands: `make run` (the simulator's default scenario) and `make test` (the whole
# suite in the normal, the ASan+UBSan and the TSan builds).
JOBS ?= $(shell nproc)
# The tests spend most of their time waiting on the platform's clock, so more of them run at
# once than there are cores.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
GEN := -G Ninja
BUILD_TYPE := RelWithDebInfo

.PHONY: all run test test-normal test-asan test-tsan bench bench-long format clean

all: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS)

build/normal/build.ninja:
	cmake -S . -B build/normal $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=none
build/asan/build.ninja:
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=address
build/tsan/build.ninja:
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLYN_SANITIZE=thread

run: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS) --target lynsim
	./build/normal/bin/lynsim

test: test-normal test-asan test-tsan
	@echo "all three builds passed"

test-normal: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS)
	ctest --test-dir build/normal --output-on-failure -j $(CTEST_JOBS)

test-asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(CTEST_JOBS)

test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 \
	  ctest --test-dir build/tsan --output-on-failure -j $(CTEST_JOBS)

# Every benchmark's short run; bench-long runs them with LYN_BENCH_LONG=1 (bench_lyncom then
# measures each figure for longer).
bench: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS)
	@for b in build/normal/bin/bench_*; do echo "== $$b"; $$b || exit 1; done

bench-long: build/normal/build.ninja
	cmake --build build/normal -j $(JOBS)
	@for b in build/normal/bin/bench_*; do echo "== $$b (long)"; LYN_BENCH_LONG=1 $$b || exit 1; done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
