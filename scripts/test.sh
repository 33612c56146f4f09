#!/usr/bin/env bash
# Sets up a machine and runs every test: the C++ suite and pytest against the module under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the C++ tests that run work on other threads again
# under ThreadSanitizer. The benchmark programs (bench/) are compiled in the thread tree, neither linked nor
# run, so that a change of the engine's interfaces that breaks one fails here (QV_SKIP_BENCH_BUILD=1 leaves
# them out).
# Ends with pytest's summary (its parts' counts added up). Fails when any stage fails or a part of pytest
# collects nothing.
#
# There is no release tree: pytest runs against the sanitized module, which checks more than a release
# build of the same code does, and an engine built at -O2 was a third of a cold run's compile time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$(date +%s)
step() { echo "== $* (at $(( $(date +%s) - started )) s)"; }
# The interpreter that the module is built for and pytest runs in (bootstrap.sh prints it).
step "setting up"
python=$("$root/scripts/bootstrap.sh")

jobs=${QV_JOBS:-$(nproc)}
# The compiler cache lives outside the clone (scripts/compiler_cache.sh).
. "$root/scripts/compiler_cache.sh"
build=${QV_BUILD_ROOT:-$root/build}
mkdir -p "$build"

# The stages overlap so that no core waits: the thread-sanitized oneTBB (a download, then a short compile,
# both cached) is prepared while the address tree compiles, and the address tree's suites (C++, then
# pytest) run while the thread tree compiles. The suites are taken from one queue by lanes: the address
# lane starts when its tree is built (its C++ suite, then the parts of pytest no other lane took), the thread
# lanes when theirs is (the parts of pytest not taken, then parts of the thread suite, which the address lane
# also takes once it is done), so that the suites run no more processes at once than there are jobs (one
# more on one or two cores) and the last part finishes soon after the others: pytest in one piece was a
# run's longest stretch. Compiles run at a lower priority than the suites, whose timeouts allow for a
# loaded machine but not for one where a compiler takes the core away. Each suite's output is printed whole
# after the last build, pytest's last: the run ends with pytest's summary and fails when any suite failed.
nice -n 10 "$root/scripts/build_tsan_tbb.sh" >"$build/tsan_tbb.out" 2>"$build/tsan_tbb.log" &
tbb_job=$!
compile() { nice -n 10 ninja -C "$1" -j "$jobs" "${@:2}"; }
suite_jobs=()
run_suite() { # log command... : runs one suite in the foreground, its output and exit status beside it
  local log=$1; shift
  local begun=$(date +%s)
  "$@" >"$log" 2>&1 && echo 0 >"$log.status" || echo $? >"$log.status"
  echo "$(( $(date +%s) - begun )) s, ended at $(( $(date +%s) - started )) s" >"$log.time"
}
# The thread suite's parts: each lane takes the next part not yet taken (mkdir is atomic) and runs it.
# A part is a set of whole test suites named by a filter (split_thread_suite), not one of gtest's shards:
# the shard variables would reach the tests that run the binary again as a helper process, whose filter
# would then pick nothing in most shards.
thread_parts=$(( jobs < 4 ? 8 : 2 * jobs ))
thread_queue=$build/tsan/parts
split_thread_suite() { # binary : writes each part's filter to $thread_queue/<part>.filter
  local listed name n=0 part
  listed=$("$1" --gtest_list_tests) || return 1
  while read -r name _; do
    [[ "$name" == *. ]] || continue
    part=$(( n++ % thread_parts ))
    printf '%s*:' "$name" >>"$thread_queue/$part.filter"
  done < <(grep -v '^ ' <<<"$listed")
  [ "$n" -gt 0 ]
}
take_thread_parts() { # command... : runs parts of the thread suite until none is left
  local part
  for ((part = 0; part < thread_parts; part++)); do
    [ -f "$thread_queue/$part.filter" ] || continue
    mkdir "$thread_queue/$part.taken" 2>/dev/null || continue
    run_suite "$build/tsan/tests.$part.log" "$@" "--gtest_filter=$(sed 's/:$//' "$thread_queue/$part.filter")"
  done
}
report_suites() { # prints every started suite's output, pytest last; fails when one failed
  local failed=0 entry name log pid status ordered=() pytest_logs=()
  for entry in "${suite_jobs[@]}"; do [[ "$entry" == "Python tests"* ]] || ordered+=("$entry"); done
  for entry in "${suite_jobs[@]}"; do [[ "$entry" == "Python tests"* ]] && ordered+=("$entry"); done
  for entry in "${ordered[@]}"; do
    IFS=: read -r name log pid <<<"$entry"
    wait "$pid" 2>/dev/null || true
    echo "== $name ($(cat "$log.time" 2>/dev/null || echo "not run"))"
    cat "$log" 2>/dev/null || true
    status=$(cat "$log.status" 2>/dev/null || echo 1)
    [[ "$name" == "Python tests"* ]] && pytest_logs+=("$log")
    # pytest exits 5 when it collected no tests: a broken collection, not a pass.
    [ "$status" = 5 ] && [[ "$name" == "Python tests"* ]] && echo "test: pytest collected no tests" >&2
    [ "$status" = 0 ] || { echo "test: $name failed" >&2; failed=1; }
  done
  suite_jobs=()
  [ ${#pytest_logs[@]} -gt 0 ] && pytest_summary "${pytest_logs[@]}"
  return "$failed"
}
pytest_summary() { # log... : the counts of the parts' closing lines ("3 failed, 890 passed, 3 skipped in 90.1s"), added up
  tail -q -n 1 "$@" 2>/dev/null | grep -oE '[0-9]+ (passed|failed|skipped|xfailed|xpassed|errors?|warnings?|deselected)' |
    awk -v parts=$# '{ n[$2] += $1; if (!($2 in seen)) { seen[$2] = 1; order[++k] = $2 } }
         END { line = ""; for (i = 1; i <= k; i++) line = line (i > 1 ? ", " : "") n[order[i]] " " order[i]
               print "== pytest, its " parts " parts: " (k ? line : "no summary") }'
}

# The sanitizer trees keep line tables only (-g1: reports still name file and line) and build at -Og: full
# debug information and -O2 made these two trees most of a cold run's compile time. At -O0 the address
# tree's suites spent most of their time in unoptimised code (its C++ suite takes half as long at -Og); -O1
# doubled that tree's compile time where -Og adds a fifth to it, and takes the thread tree a quarter longer
# to compile than -Og for a sixth off its suite. The test files are built alike: the inline code that they
# and the engine share is linked from either's objects.
# Of the undefined-behaviour checks, those of alignment and of null pointers are left out: checking every
# load and store, they made the address tree's objects two fifths larger and took a sixth to a fifth of its
# compile time (the largest part of a cold run), and the address checks already stop a run at a read or
# write through a null pointer. The machines the engine is built for (x86-64, arm64) load and store at any alignment.
# The benchmark programs are compiled in the thread tree, whose objects take half as long as the address
# tree's.
bench_build=ON
[ "${QV_SKIP_BENCH_BUILD:-0}" = 1 ] && bench_build=OFF
step "configuring (address, undefined)"
cmake -G Ninja -S "$root" -B "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=address,undefined \
  -DQUARVEL_SANITIZE_EXCEPT=alignment,null -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DQUARVEL_LINKER=mold \
  -DQUARVEL_BUILD_MODULE=ON -DQUARVEL_BUILD_TESTS=ON -DQUARVEL_BUILD_BENCH=OFF \
  -DPython_EXECUTABLE="$python" >/dev/null
step "building (address, undefined)"
compile "$build/asan" quarvel_tests _quarvel _argprobe
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
thread_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
thread_suite=(env "${thread_env[@]}" "$build/tsan/quarvel_tests_threaded" --gtest_brief=1)
rm -rf "$thread_queue" "$build"/tsan/tests.*.log* && mkdir -p "$thread_queue"
# A run that stops before the thread tree is built tells the lane waiting for it.
trap '[ -f "$thread_queue/built" ] || touch "$thread_queue/failed"' EXIT
# The sanitized module in an interpreter that is not: the sanitizer's runtime is preloaded (with the C++
# library, whose exceptions it intercepts and which the interpreter does not load itself), and Python
# allocates every object with malloc so that a reference-counting fault shows as a use after free or a
# leak. The interpreter is started directly (not through a wrapper script, which would run under the
# preload too). After the C++ suite in the same lane while the thread tree compiles (two suites beside a
# compile would starve each other on two cores), or in a thread lane once nothing compiles any more.
asan_preload="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
rm -rf "$build"/asan/tests.log.* "$build"/asan/pytest.* "$build"/tsan/bench.log*
# pytest's parts: its test files, largest first, each dealt to the part with the fewest bytes so far, so that
# the parts take about as long. Each part is a pytest process of its own, with a temporary folder of its own
# outside the clone (tests make folders that must not lie inside a git repository). As pytest does with its
# own, the folders are left for a while after the run (removing them took a two-core run 25 s): those of
# runs that began more than a day ago are removed here, beside the compiles.
python_parts=$(( jobs < 4 ? 6 : 2 * jobs ))
python_tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-pytest.XXXXXX")
nice -n 10 find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'quarvel-pytest.*' -user "$(id -u)" -mmin +1440 \
  -exec rm -rf {} + >/dev/null 2>&1 &
tmp_cleanup_job=$!
split_python_suite() { # writes each part's test files to $thread_queue/py.<part>.files
  local size file part i bytes=()
  for ((i = 0; i < python_parts; i++)); do bytes+=(0); done
  while read -r size file; do
    part=0
    for ((i = 1; i < python_parts; i++)); do (( bytes[i] < bytes[part] )) && part=$i; done
    bytes[part]=$(( bytes[part] + size ))
    echo "$file" >>"$thread_queue/py.$part.files"
  done < <(find "$root/tests/python" -maxdepth 1 -name 'test_*.py' -printf '%s %p\n' | sort -rn)
  [ -f "$thread_queue/py.0.files" ]
}
take_python_parts() { # runs the parts of the Python suite that no other lane took
  local part files
  for ((part = 0; part < python_parts; part++)); do
    [ -f "$thread_queue/py.$part.files" ] || continue
    mkdir "$thread_queue/py.$part.taken" 2>/dev/null || continue
    mapfile -t files <"$thread_queue/py.$part.files"
    run_suite "$build/asan/pytest.$part.log" env "${sanitizer_env[@]}" LD_PRELOAD="$asan_preload" PYTHONMALLOC=malloc \
      PYTHONPATH="$build/asan${PYTHONPATH:+:$PYTHONPATH}" "$python" -m pytest -q -p no:cacheprovider \
      --basetemp="$python_tmp/$part" "${files[@]}"
  done
}
split_python_suite || { echo "test: no test files under tests/python" >&2; exit 1; }
(run_suite "$build/asan/tests.log" env "${sanitizer_env[@]}" "$build/asan/quarvel_tests" --gtest_brief=1
 take_python_parts
 while [ ! -f "$thread_queue/built" ]; do
   [ -f "$thread_queue/failed" ] && exit 0
   sleep 1
 done
 take_thread_parts "${thread_suite[@]}") &
address_lane=$!
suite_jobs+=("C++ tests (address, undefined):$build/asan/tests.log:$address_lane")
for ((part = 0; part < python_parts; part++)); do
  [ -f "$thread_queue/py.$part.files" ] || continue
  suite_jobs+=("Python tests (address, undefined, part $((part + 1)) of $python_parts):$build/asan/pytest.$part.log:$address_lane")
done

step "configuring (thread), once the thread-sanitized oneTBB is built"
# ThreadSanitizer sees the ordering that TBB's scheduler provides only when TBB itself is instrumented:
# the build links a oneTBB built from the system package's sources with -fsanitize=thread.
if ! wait "$tbb_job"; then
  cat "$build/tsan_tbb.log" >&2
  echo "test: building the thread-sanitized oneTBB failed" >&2
  exit 1
fi
tbb_tsan=$(tail -n 1 "$build/tsan_tbb.out")
cmake -G Ninja -S "$root" -B "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DQUARVEL_LINKER=mold \
  -DQUARVEL_BUILD_MODULE=OFF -DQUARVEL_BUILD_TESTS=ON -DQUARVEL_BUILD_BENCH=$bench_build -DQUARVEL_TBB_ROOT="$tbb_tsan" >/dev/null
# Only the test files whose tests run work on other threads (tests/cpp/threaded_tests.txt): the address
# tree's suite fails any other test that starts a thread or hands work to the pool.
step "building (thread)"
compile "$build/tsan" quarvel_tests_threaded
split_thread_suite "$build/tsan/quarvel_tests_threaded" || { echo "test: listing the thread suite failed" >&2; exit 1; }
# Thread suite lanes beside the address suites' lane: one job is left to that lane. On one or two cores
# there is a lane more than cores: the suites spend a fifth of their time waiting (for git children, for
# deadlines), which a third lane fills.
thread_lanes=$(( jobs > 2 ? jobs - 1 : jobs ))
thread_lanes=$(( thread_lanes > 4 ? 4 : thread_lanes ))
lane_pids=()
for ((lane = 0; lane < thread_lanes; lane++)); do
  (take_python_parts; take_thread_parts "${thread_suite[@]}") &
  lane_pids+=("$!")
done
touch "$thread_queue/built"
step "running the thread suite in $thread_parts parts"
# The benchmark programs' objects (ninja's "source^" names the object a source compiles to), beside the
# suites at the compiles' low priority, reported with them.
if [ "$bench_build" = ON ]; then
  bench_objects=()
  for src in "$root"/bench/*.cpp; do bench_objects+=("$src^"); done
  run_suite "$build/tsan/bench.log" compile "$build/tsan" -k 0 "${bench_objects[@]}" &
  suite_jobs+=("Benchmark programs compiled (thread):$build/tsan/bench.log:$!")
fi
wait "${lane_pids[@]}"
for ((part = 0; part < thread_parts; part++)); do
  [ -f "$thread_queue/$part.filter" ] || continue
  suite_jobs+=("C++ tests (thread, part $((part + 1)) of $thread_parts):$build/tsan/tests.$part.log:$address_lane")
done

wait "$tmp_cleanup_job" 2>/dev/null || true
step "reporting the suites"
report_suites
