"""Running one request in a fresh interpreter, for tests of what one process keeps for the next: the child
builds the context of a repository's working-tree change with a given cache folder, and the answer comes back
in the form the tests compare (the latency figures, which differ from run to run, left out)."""

import json
import subprocess
import sys

# The child: builds the context of the repository named by its argument and prints it without latencies.
CHILD = r"""
import json, sys
import _quarvel as q
result = q.build_diff_context(sys.argv[1], "")
result.pop("latency", None)
print(json.dumps(result, sort_keys=True, default=str))
"""


def comparable(result):
    """The result as the child prints it: without latencies, through JSON."""
    result = dict(result)
    result.pop("latency", None)
    return json.loads(json.dumps(result, sort_keys=True, default=str))


def child_result(root, cache_dir, python_env):
    """The context of ROOT's change built by a new interpreter that keeps its caches in CACHE_DIR."""
    env = dict(python_env, QUARVEL_TOKEN_CACHE_DIR=str(cache_dir))
    done = subprocess.run([sys.executable, "-c", CHILD, root], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)
