"""The module leaves its host's standard streams alone: a request writes nothing to the standard output or
error of the process that loaded it, whatever number of cores the process may run on."""

import os
import subprocess
import sys

import pytest

import sanitized_run

# The child: runs on the cores its second argument lists (set before the module is loaded, as a host pinned
# to them would be), then makes a context and an impact request of the repository its first argument names.
CHILD = r"""
import ctypes, os, sys
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
import _quarvel as q
q.build_diff_context(sys.argv[1], "", timeout=60)
q.build_impact(sys.argv[1], "", timeout=60)
if sys.argv[3] == "sanitized":
    # As the test session itself does: leaks are checked while the pool's workers are idle, not as they exit.
    ctypes.CDLL(None).__lsan_do_leak_check()
"""


@pytest.mark.parametrize("cores", ["one", "all"])
def test_a_request_writes_nothing_to_the_hosts_streams(repo, tmp_path, python_env, cores):
    repo.write("pkg/util.py", "def helper(x):\n    return x + 1\n")
    repo.write("pkg/main.py", "from pkg.util import helper\n\n\ndef run():\n    return helper(2)\n")
    repo.commit("base")
    repo.write("pkg/util.py", "def helper(x):\n    return x + 2\n")
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed[:1] if cores == "one" else allowed
    env = dict(python_env, QUARVEL_TOKEN_CACHE_DIR=str(tmp_path / "cache"))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, repo.root, ",".join(map(str, chosen)),
         "sanitized" if sanitized_run.SANITIZED else "plain"],
        env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert done.stderr == ""
