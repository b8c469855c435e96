# `make test` sets everything up and runs every C++ and Python test; `make
# demo` sets up, installs the package and runs the quickstart.
PYTHON ?= python3
# A distribution's own python3 (Debian, Ubuntu) refuses pip installs into
# itself. From such a PYTHON, `make deps` makes a virtual environment in VENV,
# inside the checkout (ignored by git), and installs there what the build,
# the tests and the demo need; every Python step below then runs that
# environment's python (PY), with its bin/ first on PATH as if activated. Any
# other PYTHON is used as it is.
VENV ?= .venv
ifeq ($(shell bash scripts/externally-managed.sh $(PYTHON) && echo yes),yes)
export VIRTUAL_ENV := $(abspath $(VENV))
export PATH := $(VIRTUAL_ENV)/bin:$(PATH)
PY := $(VIRTUAL_ENV)/bin/python
else
PY := $(PYTHON)
endif
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The build type CMAKE_FLAGS names, which the Python package is built with too.
BUILD_TYPE = $(or $(patsubst -DCMAKE_BUILD_TYPE=%,%,$(lastword $(filter -DCMAKE_BUILD_TYPE=%,$(CMAKE_FLAGS)))),RelWithDebInfo)
# The project's own builds stop on any warning; a plain cmake or pip install
# does not (ZORBET_WERROR is off by default).
WERROR ?= ON
# `make test` compiles the libraries in batches (ZORBET_UNITY_BUILD): the same
# code, built in about half the time, as `make demo` and a plain `pip install
# .` do too. The other builds compile file by file.
UNITY ?= OFF

.PHONY: all deps configure build test test-cpp test-python test-unsanitized python demo asan asan-python tsan release fuzz damage-sweep commit-sweep encode-sweep random-ops oom-trials check-format check-includes clean

all: build

deps:
	@PYTHON=$(PYTHON) VENV=$(abspath $(VENV)) bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DZORBET_WERROR=$(WERROR) -DZORBET_UNITY_BUILD=$(UNITY)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The package is built in $(BUILD) with that build's own settings; pip
# compiles the extension and the test-only module _native_test (never
# installed), which tests/python/conftest.py finds in the build tree, and
# nothing else.
python: configure
	$(PY) -m pip install -v --no-build-isolation -Cbuild-dir=$(BUILD) -Ccmake.build-type=$(BUILD_TYPE) \
	  -Ccmake.define.ZORBET_BUILD_TESTS=ON -Ccmake.define.ZORBET_BUILD_BENCH=ON -Ccmake.define.ZORBET_WERROR=$(WERROR) \
	  -Ccmake.define.ZORBET_UNITY_BUILD=$(UNITY) \
	  -Ccmake.define.ZORBET_PYTHON_TEST_MODULE=ON '-Cbuild.targets=_native;_native_test' .

# The tests write their stores of records with the benchmark's store tool,
# built beside the package.
test-python: python
	cmake --build $(BUILD) -j $(JOBS) --target store_search_tool
	ZORBET_STORE_SEARCH_TOOL=$(abspath $(BUILD))/bench/store_search_tool $(PY) -m pytest -q tests/python

# The test files whose cases change under the sanitizers, from $(BUILD) (two
# shards side by side), and the recall harness, whose encodings and searches
# take minutes under the sanitizers.
test-unsanitized: configure
	cmake --build $(BUILD) -j $(JOBS) --target zorbet_unsanitized_tests vector_recall_tool
	cd $(BUILD)/tests && export ZORBET_SOURCE_DIR=$(CURDIR) GTEST_TOTAL_SHARDS=2 && \
	  { GTEST_SHARD_INDEX=0 ./zorbet_unsanitized_tests --gtest_brief=1 & } && \
	  GTEST_SHARD_INDEX=1 ./zorbet_unsanitized_tests --gtest_brief=1; second=$$?; \
	  wait $$!; first=$$?; [ $$first -eq 0 ] && [ $$second -eq 0 ]
	ctest --test-dir $(BUILD) -R '^vector_recall\.' --output-on-failure

# Every test once, each where it tells most: the Python tests on the
# optimised package, the C++ tests under the sanitizers, and the test files
# whose cases change there again without them.
test: ASAN_CTEST_ARGS = -E '^vector_recall\.'
test: UNITY = ON
test: test-python test-unsanitized asan

# The quickstart over the whole WordNet corpus: the package built (engine and
# extension only, no tests, compiled in batches as a plain `pip install .`
# is; pip's -v shows the compile's [n/N] lines) and installed, the corpus
# built once into its cache outside the tree, then examples/quickstart.py on
# a store file in the demo's build directory. A second `make demo` reopens
# that store and only searches; DEMO_ARGS=--rebuild starts it over.
DEMO_BUILD ?= build-demo
demo: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation -Cbuild-dir=$(DEMO_BUILD) \
	  -Ccmake.define.ZORBET_WERROR=$(WERROR) .
	$(PY) examples/wordnet_corpus.py
	$(PY) examples/quickstart.py --store $(DEMO_BUILD)/quickstart.zbs $(DEMO_ARGS)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# clang builds them (the other builds are g++'s), so that both compilers see
# every file; it compiles this build in half g++'s time. The same build makes
# the fuzz targets (`make fuzz FUZZ_BUILD=build-asan` runs them), and line
# tables are all the debug information the sanitizers' reports need.
asan: deps
	CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORBET_SANITIZE=ON \
	  -DZORBET_BUILD_FUZZ=ON '-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only' \
	  -DZORBET_BUILD_BENCH=ON -DZORBET_WERROR=$(WERROR) -DZORBET_UNITY_BUILD=$(UNITY)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure $(ASAN_CTEST_ARGS)

# The Python tests against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang). The interpreter is not instrumented,
# so the sanitizers' shared runtime is preloaded into it, and into the
# processes the tests start, which inherit the environment (the store tool
# links that same runtime); PYTHONMALLOC=malloc hands Python's own
# allocations to it too. Leaks are not reported: the interpreter keeps much
# of what it allocates until exit. The package is put together in the build
# tree, so nothing is installed. Not part of .ci/run.
ASAN_PYTHON_BUILD ?= build-asan-python
asan-python: deps
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_PYTHON_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORBET_SANITIZE=ON \
	  '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only' -DCMAKE_EXE_LINKER_FLAGS=-shared-libasan \
	  -DZORBET_BUILD_TESTS=OFF -DZORBET_BUILD_BENCH=ON -DZORBET_BUILD_PYTHON=ON -DZORBET_PYTHON_TEST_MODULE=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PY)) -DZORBET_WERROR=$(WERROR)
	cmake --build $(ASAN_PYTHON_BUILD) -j $(JOBS) --target _native _native_test store_search_tool
	rm -rf $(ASAN_PYTHON_BUILD)/package && mkdir -p $(ASAN_PYTHON_BUILD)/package
	cp -r python/zorbet $(ASAN_PYTHON_BUILD)/package/
	ln -s $(abspath $(ASAN_PYTHON_BUILD))/bindings/python/_native.*so $(ASAN_PYTHON_BUILD)/package/zorbet/
	LD_PRELOAD=$$(clang -print-file-name=libclang_rt.asan-x86_64.so) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(ASAN_PYTHON_BUILD))/package \
	  ZORBET_TEST_MODULE_DIR=$(abspath $(ASAN_PYTHON_BUILD))/bindings/python \
	  ZORBET_STORE_SEARCH_TOOL=$(abspath $(ASAN_PYTHON_BUILD))/bench/store_search_tool \
	  $(PY) -m pytest -q tests/python

# The threaded C++ tests under ThreadSanitizer (clang). oneTBB is not
# instrumented, so under the sanitizer the worker pool runs its pieces on
# threads of its own (src/base/worker_pool.h); scripts/tsan.supp lists the
# third-party reports left, each with its reason. Not part of .ci/run.
TSAN_TESTS ?= WorkerPool.*:CompactThreads.*:CompactConcurrency.*:ReadsUnderWrites.*:TwoStores.*:StoreShared.*:StoreWriterSlot.*:GroupSync.*:VectorSearchConcurrency.*:EngineReuse.*:VerifiedSegments.*
tsan: deps
	CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBET_TSAN=ON \
	  -DZORBET_BUILD_BENCH=OFF -DZORBET_WERROR=$(WERROR)
	cmake --build build-tsan -j $(JOBS) --target zorbet_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	  build-tsan/tests/zorbet_tests --gtest_filter='$(TSAN_TESTS)'

# The C++ tests (and benchmarks) again as an optimised Release build, whose
# -O3 inlining brings warnings of its own.
release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORBET_WERROR=$(WERROR)
	cmake --build build-release -j $(JOBS)
	ctest --test-dir build-release -j $(JOBS) --output-on-failure

# Every fuzz target for FUZZ_SECONDS each, from a build of its own, or from
# FUZZ_BUILD when given (a sanitizer build made with ZORBET_BUILD_FUZZ).
FUZZ_SECONDS ?= 60
fuzz: deps
	ZORBET_WERROR=$(WERROR) FUZZ_BUILD=$(FUZZ_BUILD) bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The damage sweep over every offset and flip mask of every generation (ctest
# runs a sample of it).
damage-sweep: build
	ZORBET_DAMAGE_SWEEP=full $(BUILD)/tests/zorbet_tests --gtest_filter='DamageSweep.*'

# The crash and power-loss sweeps over every cut of every script commit in
# every durability mode (ctest runs a sample of them).
commit-sweep: build
	ZORBET_COMMIT_SWEEP=full $(BUILD)/tests/zorbet_tests --gtest_filter='Commit*Sweep.*'

# Both codecs' encoders against the reference encoder over 1,000,000 random
# vectors per codec (ctest runs a sample).
encode-sweep: build
	ZORBET_ENCODE_SWEEP=full $(BUILD)/tests/zorbet_tests --gtest_filter='EncoderGolden.*'

# SEEDS seeded random sequences of writes, commits, closes, drops, reopens
# and compactions through one or two Stores of a file, from seed FIRST_SEED,
# each step's reads checked against a model of the README's rules (pytest
# runs a sample); a failing seed is printed shrunk, ready to replay.
SEEDS ?= 2000
FIRST_SEED ?= 0
random-ops: python
	$(PY) tests/python/test_random_ops.py --seeds $(SEEDS) --first $(FIRST_SEED) --jobs $(JOBS)

# OOM_TRIALS trials of puts, put_many and calibrating commits in child
# processes whose address space is limited a few MB above their size, each
# followed by the limit lifted, a commit and a check of every record in a
# fresh process; prints what went wrong (ended processes, exceptions other
# than MemoryError, torn records, extra live vectors and frames). Not part
# of `make test` nor CI. OOM_ARGS passes more options (--seed, --margins).
OOM_TRIALS ?= 200
OOM_JOBS ?= 3
oom-trials: python
	$(PY) bench/oom_trials.py --trials $(OOM_TRIALS) -j $(OOM_JOBS) $(OOM_ARGS)

# clang-format over the files changed since BASE (default: the last commit).
check-format: deps
	bash scripts/check-format.sh $(BASE)

# No file includes a header of a higher layer.
check-includes:
	bash scripts/check-includes.sh

clean:
	rm -rf $(BUILD) build-asan build-asan-python build-tsan build-release build-fuzz $(DEMO_BUILD)
