#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for N seconds
# (default 60), as many at once as there are cores:
# scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
# FUZZ_BUILD names a build configured already with ZORBET_BUILD_FUZZ and the
# sanitizers (`make asan` makes one); otherwise the script configures its own.
build=${FUZZ_BUILD:-}
if [ -z "$build" ]; then
  build=build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORBET_BUILD_FUZZ=ON -DZORBET_BUILD_TESTS=OFF -DZORBET_BUILD_BENCH=OFF -DZORBET_WERROR="${ZORBET_WERROR:-OFF}" \
    -DCMAKE_CXX_FLAGS='-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all' >/dev/null
elif [ ! -d "$build/tests/fuzz" ]; then
  echo "fuzz: $build was not configured with ZORBET_BUILD_FUZZ=ON"
  exit 1
fi
# The build's output is kept quiet, but a failing build shows why.
if ! cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
  grep -E -A6 'FAILED:|error:' "$build/build.log" | head -n 80 || true
  echo "fuzz: the build failed (see $build/build.log)"
  exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
mkdir -p fuzz-work

# One target: its own corpus directory, log and status file; a failure
# prints the log's tail.
run_target() {
  local t=$1 corpus=fuzz-work/$1 log=fuzz-work/$1.log seeds=()
  mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$t" ] && seeds+=("tests/fuzz/corpus/$t")
  [ -d "tests/fuzz/regressions/$t" ] && seeds+=("tests/fuzz/regressions/$t")
  if ! (cd fuzz-work && "../$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 "$t" ${seeds[@]/#/../}) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $t failed (see $log and fuzz-work/crash-*)"
    echo failed >"fuzz-work/$t.status"
    return
  fi
  echo "fuzz: $t for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no stats')"
  echo ok >"fuzz-work/$t.status"
}

# Each target runs on one thread, so the cores run several side by side; the
# time each one gets stays the same.
slots=$(nproc)
for t in "${targets[@]}"; do
  rm -f "fuzz-work/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do sleep 0.2; done
  run_target "$t" &
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "fuzz-work/$t.status" 2>/dev/null)" != ok ]; then
    echo "fuzz: $t did not run clean"
    exit 1
  fi
done
echo "fuzz: all targets ran clean"
