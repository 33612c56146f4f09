"""Large changed files: a request whose syntax trees run out of memory answers, naming what it cut short, or
raises MemoryError (a GitError when git cannot be started), and never ends the process; files that wait for a
core past the deadline do not keep the request a whole parse each."""

import concurrent.futures
import json
import os
import queue
import subprocess
import sys
import textwrap
import time

import pytest

import _quarvel as q
import sanitized_run

# Allowed past the timeout: the goal is 0.25 s (scripts/bench_deadlines.py measures it on the optimised module);
# this bounds a loaded test machine and the unoptimised sanitized module.
MARGIN_SECS = 2.0 * (4 if sanitized_run.SANITIZED else 1)
# A timeout that lets the request read the change and start parsing it (the sanitized module reads slower).
TIMEOUT_SECS = 8 if sanitized_run.SANITIZED else 3


def large_python(size, step=0):
    parts = [f"def target_fn(x):\n    return x + {step}\n\n"]
    total, i = len(parts[0]), 0
    while total < size:
        s = f"def f_{i}(x):\n    return x + {i}\n"
        parts.append(s)
        total += len(s)
        i += 1
    return "".join(parts)


def change_large_files(repo, count, size):
    """`count` files of the same text, then one line of each changed."""
    for step, message in ((0, "large files"), (1, "one line of each")):
        text = large_python(size, step)
        for k in range(count):
            repo.write(f"big{k}.py", text)
        repo.commit(message)


def test_a_tree_over_the_memory_budget_is_a_file_too_large_not_a_dead_process(repo, monkeypatch):
    change_large_files(repo, 1, 300_000)
    monkeypatch.setenv("QUARVEL_TEST_TREE_BUDGET", str(4 << 20))
    result = q.build_diff_context(repo.root, "HEAD~1..HEAD")
    coverage = result["coverage"]
    assert "file_too_large" in coverage["limit_reasons"], coverage
    assert {"path": "big0.py", "reason": "file_too_large"} in coverage["limited_files"], coverage
    # The change is still shown, cut from the text without its tree.
    assert "return x + 1" in json.dumps(result["fragments"]), result["fragments"][:3]


# Answers "answered", "MemoryError" or "GitError" (a git child that could not be started for want of memory)
# and the limit reasons or the message, on its own cores, under an address-space limit of its size plus the
# given bytes, set once the module is imported.
CHILD = textwrap.dedent("""
    import json, os, resource, sys
    os.sched_setaffinity(0, [int(c) for c in sys.argv[3].split(",")])
    import _quarvel as q
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        result = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", timeout=120)
        print("answered", json.dumps(result.get("coverage", {}).get("limit_reasons", [])))
    except MemoryError:
        print("MemoryError")
    except q.GitError as e:
        print("GitError", str(e))
""")

# Above the process's size, in MiB: where the trees, the threads' allocator arenas and the git children of the
# request meet the limit at every step of a request, from its first git questions to its last parse.
LIMIT_STEPS_MIB = range(300, 701, 25)


@pytest.mark.skipif(sanitized_run.SANITIZED, reason="the address sanitizer's own allocator dies under an address-space "
                    "limit, and the C library's allocator, whose failures are under test, is not the one in use")
def test_a_request_under_an_address_space_limit_answers_or_raises(repo, tmp_path, python_env):
    # Eight changed files whose trees together need far more than the limit leaves the request, asked on two
    # cores under every limit of the sweep; the points run side by side, each on its own two cores.
    change_large_files(repo, 8, 2_400_000)
    cores = sorted(os.sched_getaffinity(0))
    pairs = queue.SimpleQueue()
    for first in range(0, max(2, len(cores)) - 1, 2):
        pairs.put(",".join(str(cores[(first + k) % len(cores)]) for k in range(2)))

    def run(mib):
        own = pairs.get()
        try:
            # A cache of its own: no point reads the trees another one kept.
            cache = tmp_path / f"cache-{mib}"
            env = dict(python_env, QUARVEL_CACHE_DIR=str(cache), QUARVEL_TOKEN_CACHE_DIR=str(cache / "tokens"))
            return mib, subprocess.run([sys.executable, "-c", CHILD, repo.root, str(mib << 20), own],
                                       capture_output=True, text=True, env=env, timeout=600)
        finally:
            pairs.put(own)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(cores) // 2)) as workers:
        outcomes = list(workers.map(run, LIMIT_STEPS_MIB))
    for mib, done in outcomes:
        seen = (mib, done.returncode, done.stdout, done.stderr[-2000:])
        assert done.returncode == 0, seen
        assert done.stdout.startswith(("answered", "MemoryError", "GitError io error:")), seen
        assert not any(word in done.stderr for word in ("terminate", "Panic", "ABORT")), seen


DEADLINE_CHILD = textwrap.dedent("""
    import json, os, sys, time
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import _quarvel as q
    started = time.monotonic()
    result = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", timeout=int(sys.argv[2]))
    print(json.dumps({"elapsed": time.monotonic() - started, "reasons": result["coverage"]["limit_reasons"]}))
""")


def test_changed_files_that_wait_for_a_core_past_the_deadline_are_not_parsed_whole(repo, tmp_path, python_env):
    # Twenty-four changed files of 2.4 MB on two cores: most of them are still waiting at the deadline.
    change_large_files(repo, 24, 2_400_000)
    done = subprocess.run([sys.executable, "-c", DEADLINE_CHILD, repo.root, str(TIMEOUT_SECS)], capture_output=True,
                          text=True, env=dict(python_env, QUARVEL_CACHE_DIR=str(tmp_path / "cache")), timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["elapsed"] < TIMEOUT_SECS + MARGIN_SECS, out["elapsed"]
    assert "deadline" in out["reasons"], out["reasons"]
