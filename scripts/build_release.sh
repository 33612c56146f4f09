#!/usr/bin/env bash
# Builds the optimised tree the benchmarks use, build/release of this clone (QV_BUILD_ROOT: another folder
# for build/), after the set-up of scripts/bootstrap.sh:
#   scripts/build_release.sh                      the module _quarvel, which the Python benchmarks
#                                                 (scripts/bench_*.py) import from build/release
#   scripts/build_release.sh --bench [TARGET...]  the module and the engine benchmarks (bench/*.cpp, each a
#                                                 program build/release/TARGET; every one when none is named)
# Compiles on QV_JOBS cores (default: all), through the compiler cache of scripts/test.sh. Prints the tree's
# folder on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
want_bench=0
if [ "${1:-}" = --bench ]; then
  want_bench=1
  shift
fi
if [ $# -gt 0 ] && { [ "$want_bench" = 0 ] || [[ "$1" == -* ]]; }; then
  echo "usage: $0 [--bench [TARGET...]]" >&2
  exit 2
fi
# The interpreter the module is built for: the set-up's (bootstrap.sh prints it).
python=$("$root/scripts/bootstrap.sh")
. "$root/scripts/compiler_cache.sh"
tree=${QV_BUILD_ROOT:-$root/build}/release
# A tree configured with the benchmarks keeps them.
bench=OFF
{ [ "$want_bench" = 1 ] || grep -q '^QUARVEL_BUILD_BENCH:BOOL=ON' "$tree/CMakeCache.txt" 2>/dev/null; } && bench=ON
cmake -G Ninja -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_LINKER=mold \
  -DQUARVEL_BUILD_MODULE=ON -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=$bench \
  -DPython_EXECUTABLE="$python" >&2
targets=(_quarvel)
if [ "$want_bench" = 1 ] && [ $# -gt 0 ]; then
  targets+=("$@")
elif [ "$want_bench" = 1 ]; then
  for src in "$root"/bench/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
ninja -C "$tree" -j "${QV_JOBS:-$(nproc)}" "${targets[@]}" >&2
echo "$tree"
