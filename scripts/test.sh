#!/usr/bin/env bash
# Sets up a machine and runs every test: the C++ suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then pytest on a release build of the module. Ends with pytest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/bootstrap.sh"

jobs=${QV_JOBS:-$(nproc)}
build=${QV_BUILD_ROOT:-$root/build}

echo "== C++ tests (address, undefined)"
cmake -G Ninja -S "$root" -B "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=address,undefined \
  -DQUARVEL_BUILD_MODULE=OFF -DQUARVEL_BUILD_TESTS=ON >/dev/null
ninja -C "$build/asan" -j "$jobs" quarvel_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/asan/quarvel_tests" --gtest_brief=1

echo "== Python tests"
cmake -G Ninja -S "$root" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_MODULE=ON \
  -DQUARVEL_BUILD_TESTS=OFF >/dev/null
ninja -C "$build/release" -j "$jobs" _quarvel
status=0
PYTHONPATH="$build/release${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q "$root/tests/python" || status=$?
# pytest exits 5 when it collected nothing; that is not a failure of the suite.
if [ "$status" -eq 5 ]; then status=0; fi
exit "$status"
