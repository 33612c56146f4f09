"""A careless caller: a Python thread changes os.environ while requests run on other threads. Each request
reads the environment once, under the interpreter lock, and uses what it read for its knobs, its cache
folders and every git child, so the changes never reach a request half-way and never crash the process."""

import subprocess
import sys
import textwrap

import pytest

# The host: requests of several kinds on three threads, and a fourth thread that adds, changes and removes
# variables (growing the process environment, so that its table moves) until the time is up. Each road
# must answer what it answers in a calm process; the host prints how many requests it ran.
HOST = textwrap.dedent("""
    import os, sys, threading, time
    import _quarvel as q

    root, seconds = sys.argv[1], float(sys.argv[2])
    calm = {
        "diff": q.get_raw_diff_text(root, "HEAD~1..HEAD")[0],
        "context": q.build_diff_context(root, "HEAD~1..HEAD")["changed_files"],
    }
    stop = time.monotonic() + seconds
    failures, runs = [], [0]

    def hammer():
        i = 0
        while time.monotonic() < stop:
            os.environ["CHURN_%d" % (i % 97)] = "v" * (i % 61)
            if i % 3 == 0:
                os.environ.pop("CHURN_%d" % ((i * 7) % 97), None)
            os.environ["QUARVEL_OP_GRAPH_DEPTH"] = "2" if i % 2 else "3"
            i += 1

    def requests(kind):
        while time.monotonic() < stop:
            try:
                if kind == "diff":
                    got = q.get_raw_diff_text(root, "HEAD~1..HEAD")[0]
                elif kind == "context":
                    got = q.build_diff_context(root, "HEAD~1..HEAD")["changed_files"]
                else:
                    q.count_tokens("def f(x):\\n    return x\\n")
                    continue
                if got != calm[kind]:
                    failures.append((kind, got))
            except Exception as e:  # noqa: BLE001
                failures.append((kind, repr(e)))
            runs[0] += 1

    threads = [threading.Thread(target=hammer)]
    threads += [threading.Thread(target=requests, args=(k,)) for k in ("diff", "context", "tokens")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[:3]
    print(runs[0])
""")


@pytest.mark.parametrize("seconds", [6])
def test_changing_the_environment_while_requests_run_never_crashes(repo, python_env, seconds):
    # Before: the git runner walked the process environment with the interpreter released, and the host
    # died of a segmentation fault within a few seconds.
    repo.write("a.py", "def f(x):\n    return x\n")
    repo.write("b.py", "from a import f\n\nprint(f(1))\n")
    repo.commit()
    repo.write("a.py", "def f(x):\n    return x + 1\n")
    repo.commit()
    done = subprocess.run([sys.executable, "-c", HOST, repo.root, str(seconds)], env=python_env,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")[-3000:]
    assert int(done.stdout.split()[-1]) > 0
