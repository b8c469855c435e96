#!/usr/bin/env bash
# Benchmarks of frame reads in one run (bench/frame_read_tool.cc): random
# frame_payload beside SQLite point reads by rowid, the metadata walk beside
# its floor, and reads from 8 threads beside one. Installs SQLite's
# development files when they are missing (only this script does), builds
# the tool in a Release tree and runs it on cores 2-7 (CORES=0-7 for all of
# a quiet machine's). The stores and the SQLite file are cached in the build
# tree, outside git.
#
# usage: [CORES=LIST] bench/frame_reads_vs_sqlite.sh [BUILD_DIR] [-- TOOL_ARGS...]
#   e.g. CORES=0-7 bench/frame_reads_vs_sqlite.sh build-release -- --threads 2,4,6,8
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
shift $(( $# > 0 ? 1 : 0 ))
[ "${1:-}" = "--" ] && shift

if [ ! -f /usr/include/sqlite3.h ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y libsqlite3-dev
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORBET_BUILD_TESTS=OFF -DZORBET_BUILD_BENCH=ON \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
cores=${CORES:-2-7}
taskset -c "$cores" cmake --build "$build" -j 4 --target frame_read_tool
exec taskset -c "$cores" "$build/bench/frame_read_tool" --cache "$build/bench-cache" "$@"
