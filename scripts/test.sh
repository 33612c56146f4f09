#!/usr/bin/env bash
# Sets up a machine and runs every test: the C++ suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the whole C++ suite again under ThreadSanitizer, then pytest on a release
# build of the module. Ends with pytest's summary. Fails when any stage fails or pytest collects nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/bootstrap.sh"

jobs=${QV_JOBS:-$(nproc)}
# The compiler cache lives outside the clone, one per compiler (like the grammar library, which is keyed
# by the compiler that built it), so an upgraded compiler starts a fresh cache instead of leaving the old
# one to age out. Paths are taken relative to the source root and the working directory is not hashed, so
# every checkout of the project (and its build trees inside it) shares the hits. Three build trees
# (address, thread, release) of the current engine take about 1 GB; the cap leaves room for several
# revisions of them.
cxx_key=$(c++ -dumpmachine)-$(c++ -dumpfullversion -dumpversion)
export CCACHE_DIR=${QV_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-ccache/$cxx_key}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
build=${QV_BUILD_ROOT:-$root/build}

# The sanitizer trees keep line tables only (-g1: reports still name file and line) and the thread tree
# builds at -O1: full debug information and -O2 made these two trees most of a cold run's compile time.
echo "== C++ tests (address, undefined)"
cmake -G Ninja -S "$root" -B "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUARVEL_BUILD_MODULE=OFF -DQUARVEL_BUILD_TESTS=ON >/dev/null
ninja -C "$build/asan" -j "$jobs" quarvel_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/asan/quarvel_tests" --gtest_brief=1

echo "== C++ tests (thread)"
# ThreadSanitizer sees the ordering that TBB's scheduler provides only when TBB itself is instrumented:
# the build links a oneTBB built from the system package's sources with -fsanitize=thread.
tbb_tsan=$("$root/scripts/build_tsan_tbb.sh")
cmake -G Ninja -S "$root" -B "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DQUARVEL_BUILD_MODULE=OFF -DQUARVEL_BUILD_TESTS=ON -DQUARVEL_TBB_ROOT="$tbb_tsan" >/dev/null
ninja -C "$build/tsan" -j "$jobs" quarvel_tests
# The whole suite, so that every test that runs work on more than one thread is checked without being
# listed anywhere (about half a minute on two cores).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$build/tsan/quarvel_tests" --gtest_brief=1

echo "== Python tests"
cmake -G Ninja -S "$root" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_MODULE=ON \
  -DQUARVEL_BUILD_TESTS=OFF >/dev/null
ninja -C "$build/release" -j "$jobs" _quarvel
status=0
PYTHONPATH="$build/release${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q "$root/tests/python" || status=$?
# pytest exits 5 when it collected no tests: a broken collection, not a pass.
if [ "$status" -eq 5 ]; then echo "test: pytest collected no tests" >&2; fi
exit "$status"
