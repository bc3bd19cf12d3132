# The two everyday commands: `make serve` and `make test`. Everything they need is installed by
# scripts/install-deps.sh (only what is missing).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# The one clang-format the tree is formatted with (Debian bookworm's default, 14): another
# version formats some constructs differently, so the check would flag code that is not wrong.
CLANG_FORMAT := clang-format-14

.PHONY: all deps build serve test test-asan test-tsan format format-check bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

# `serve` and `test` share one build tree and differ only in TW_BUILD_TESTS, which changes no
# compile flag: each configures the tree for what it needs (a configure that changes nothing
# rebuilds nothing), so `make serve` compiles only the two programs and their libraries, and a
# later `make test` adds the tests to them.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTW_WERROR=ON -DTW_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The default chat and embedding models are fetched first, each only when missing; a hub that
# cannot be reached is a warning and the server starts all the same.
serve: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./$(BUILD_DIR)/tw-fetch-models
	./$(BUILD_DIR)/tw-server

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_WERROR=ON

test-asan: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer: the same suite, the servers the integration tests start included (they run
# the tw-server of the build tree under test). tests/tsan.supp names the reports that come from
# code built without instrumentation.
$(TSAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTW_TSAN=ON -DTW_WERROR=ON

test-tsan: deps $(TSAN_DIR)/CMakeCache.txt
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && \
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS)

# The C++ sources under version control against .clang-format: `format-check` fails listing
# every line that would change; `format` rewrites the files in place.
TW_CXX_SOURCES = git ls-files -z '*.cpp' '*.h'

format-check: deps
	$(TW_CXX_SOURCES) | xargs -0 $(CLANG_FORMAT) --dry-run -Werror

format: deps
	$(TW_CXX_SOURCES) | xargs -0 $(CLANG_FORMAT) -i

# nginx (the reference) and perf are installed only here, not for build or test.
bench: build
	@bash bench/install-deps.sh
	@bash bench/run.sh

# Coverage-guided fuzzing: builds the libFuzzer targets with clang in their own tree and runs
# each for FUZZ_SECONDS (all targets, or those named in FUZZ_TARGETS), one process at a time.
$(FUZZ_DIR)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
		-DTW_FUZZ=ON

fuzz:
	@bash scripts/install-deps.sh --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) --target tw_fuzz_all -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
