"""A request under an address-space limit too tight to start the work pool's threads answers or raises
MemoryError: the pool runs on the threads it could start, and its thread library is never asked for a thread
it cannot start (a failure there ends the process)."""

import os
import subprocess
import sys
import textwrap

import pytest

import sanitized_run

# How it ended, under an address-space limit of the process's size (read once the module is imported) plus
# argv[3] bytes; the pool's threads are started by the request's first parallel work.
CHILD = textwrap.dedent("""
    import os, resource, sys
    road, root, extra = sys.argv[1], sys.argv[2], int(sys.argv[3])
    import _quarvel as q
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        if road == "impact":
            q.build_impact(root, "HEAD~1..HEAD", timeout=120)
        else:
            q.build_diff_context(root, "HEAD~1..HEAD", timeout=120)
        print("answered")
    except MemoryError:
        print("MemoryError")
    except q.GitError as e:
        print("GitError", str(e))
""")

# In MiB above the process's size: from where the request's first parallel work is met with room for a few
# of the threads' stacks or none, to where all of them fit but their allocator arenas do not.
LIMIT_STEPS_MIB = range(6, 41, 2)


@pytest.mark.skipif(sanitized_run.SANITIZED, reason="the address sanitizer's own allocator dies under an address-space "
                    "limit")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="on one core the pool starts no thread")
@pytest.mark.parametrize("road", ["impact", "context"])
def test_a_request_whose_pool_threads_do_not_fit_answers_or_raises(repo, tmp_path, python_env, road):
    # Forty files that call each other, ten of them changed: enough work to hand to the pool.
    for i in range(40):
        calls = "".join(f"def f{i}_{k}(x):\n    return g{(i + 1) % 40}_{k}(x) + {k}\n\n" for k in range(60))
        leaves = "".join(f"def g{i}_{k}(x):\n    return x * {k}\n\n" for k in range(60))
        repo.write(f"m{i}.py", calls + leaves)
    repo.commit("modules")
    for i in range(10):
        repo.write(f"m{i}.py", (repo.path / f"m{i}.py").read_text().replace("return x * 1\n", "return x * 2\n"))
    repo.commit("ten leaves change")
    for mib in LIMIT_STEPS_MIB:
        cache = tmp_path / f"cache-{road}-{mib}"
        env = dict(python_env, QUARVEL_CACHE_DIR=str(cache), QUARVEL_TOKEN_CACHE_DIR=str(cache / "tokens"))
        done = subprocess.run([sys.executable, "-c", CHILD, road, repo.root, str(mib << 20)], capture_output=True,
                              text=True, env=env, timeout=600)
        seen = (road, mib, done.returncode, done.stdout, done.stderr[-2000:])
        assert done.returncode == 0, seen
        assert done.stdout.startswith(("answered", "MemoryError", "GitError")), seen
        assert not any(word in done.stderr for word in ("terminate", "pthread_create", "Panic")), seen
