"""Large changed files: a request whose syntax trees run out of memory answers, naming what it cut short, or
raises MemoryError, and never ends the process; files that wait for a core past the deadline do not keep the
request a whole parse each."""

import json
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


CHILD = textwrap.dedent("""
    import json, os, resource, sys
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import _quarvel as q
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        result = q.build_diff_context(sys.argv[1], "HEAD~1..HEAD", timeout=120)
        print("answered", json.dumps(result["coverage"]["limit_reasons"]))
    except MemoryError:
        print("MemoryError")
""")


@pytest.mark.skipif(sanitized_run.SANITIZED, reason="the address sanitizer cannot run under an address-space limit")
def test_a_request_under_an_address_space_limit_answers_or_raises(repo, tmp_path, python_env):
    # Eight changed files whose trees together need far more than the limit leaves the request.
    change_large_files(repo, 8, 2_400_000)
    done = subprocess.run([sys.executable, "-c", CHILD, repo.root, str(900 << 20)], capture_output=True, text=True,
                          env=dict(python_env, QUARVEL_CACHE_DIR=str(tmp_path / "cache")), timeout=600)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-2000:])
    assert done.stdout.startswith(("answered", "MemoryError")), (done.stdout, done.stderr[-2000:])
    assert "terminate" not in done.stderr and "Panic" not in done.stderr, done.stderr[-2000:]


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
