#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for N seconds
# (default 60): scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORBET_BUILD_FUZZ=ON -DZORBET_BUILD_TESTS=OFF -DZORBET_BUILD_BENCH=OFF -DZORBET_WERROR="${ZORBET_WERROR:-OFF}" \
  -DCMAKE_CXX_FLAGS='-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all' >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
mkdir -p fuzz-work
for t in "${targets[@]}"; do
  corpus=fuzz-work/$t
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$t" ] && seeds+=("tests/fuzz/corpus/$t")
  [ -d "tests/fuzz/regressions/$t" ] && seeds+=("tests/fuzz/regressions/$t")
  echo "fuzz: $t for ${seconds}s"
  log=fuzz-work/$t.log
  if ! (cd fuzz-work && "../$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 "$t" ${seeds[@]/#/../}) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $t failed (see $log and fuzz-work/crash-*)"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" || true
done
echo "fuzz: all targets ran clean"
