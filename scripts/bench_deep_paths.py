#!/usr/bin/env python3
"""How long a request takes past its timeout on a change of many files deep in folders (a moved or vendored
tree in a large repository): every changed name is resolved on the file system, and a folder resolved once a
file (one system call per folder of the path) makes that work grow with files x depth.

Usage: scripts/bench_deep_paths.py [--files N] [--depth D] [--timeout T] [--rounds N] [--cores N] [--road ROAD]...
  --files     changed files (default 20000), spread over 100 folders at the bottom of the tree
  --depth     folders above each file (default 150)
  --timeout   the requests' timeout in seconds (default 2)
  --rounds    runs of each road (default 3); the median and the worst are shown
  --cores     pin every run to N cores (default 2; 0: every core this process may use)
  --road      context (the commit that adds the tree), cached (the staged change of every file), impact
              (the commit), hook (the post event of `git diff --cached`, whose budget is 30 s whatever the
              timeout); repeatable, default all four
The module is imported from PYTHONPATH (a release build). Every run is a fresh process. The repository is
built once under ~/.cache/quarvel-bench/deep-paths/. Goal: every road returns within T + 0.25 s (the hook within
its budget), and says "deadline" when it was cut short (the hook: a partial review, or silence).

Figures (the address-sanitized module, all 8 cores of a loaded shared machine, one run each, so rough):
  20,000 files 150 deep, timeout=2   before a folder was resolved once: context 13.4 s, cached 16.5 s, impact 8.7 s
                                     after: context 5.5 s, cached 11.0 s, impact 10.2 s (a build ran beside it)
  3,000 files 150 deep, timeout=1    before: context 1.6 s, cached 3.2 s, impact 1.8 s
                                     after: context 2.7 s, cached 2.3 s, impact 1.7 s (a build ran beside it)
Figures (a release build, 2 cores of a loaded shared machine; worst of the runs):
  20,000 files 150 deep, timeout=2   before the ignore check, the candidate listing and the change's reading
                                     looked at the run (1 run): context 2.50 s, cached 2.79 s, impact 2.23 s,
                                     hook 22.8 s (its budget is 30 s)
                                     after (5 runs, the hook 2): context median 2.04 s, worst 2.56 s; cached
                                     2.07 s, 2.11 s; impact 2.04 s, 2.05 s; hook 21.7 s, 22.0 s
  20,000 files 150 deep, timeout=2   after the hunks of a run found past its deadline late were cut to the
                                     first files, the names compared and made relative without taking them
                                     apart on the heap, a folder's files looked up in the folder (10 runs,
                                     the hook 2): context median 2.21 s, worst 2.27 s; cached 2.08 s, 2.10 s;
                                     impact 2.24 s, 2.31 s; hook 21.0 s, 21.0 s
The medians rose because fewer runs now meet their deadline while they wait for git (which ends at once): the
change is read sooner, and the deadline comes while its files are scored.
  20,000 files 150 deep, timeout=2   after a reader past its deadline stopped copying the whole kept patch (it
                                     takes the sections of the first 2,048 files) and a question asked ahead
                                     stopped copying its answer (10 runs each, the build before alike, beside a
                                     compile on two other cores): context median 2.18 s, worst 2.28 s (before
                                     2.20 s, 2.41 s); cached 2.08 s, 2.10 s (2.08 s, 2.09 s); impact 2.20 s,
                                     2.27 s (2.20 s, 2.25 s)
  20,000 files 150 deep, timeout=2   after a run that stops while the change is read stopped going through
                                     every changed name (the listing taken no further than the names kept,
                                     the names cut again before each is judged, the read-ahead polled while
                                     it chooses, the change cut to the files kept before they are noted; 10
                                     runs each on the same two cores of an idle machine, the build before
                                     alike): context median 2.13 s, worst 2.16 s (before 2.27 s, 2.39 s);
                                     cached 2.07 s, 2.09 s (2.07 s, 2.09 s); impact 2.14 s, 2.21 s (2.24 s,
                                     2.36 s); the hook 21.0 s, 21.1 s (21.0 s, 21.1 s; 2 runs)
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

CACHE = pathlib.Path(os.environ.get("QV_BENCH_CACHE", pathlib.Path.home() / ".cache" / "quarvel-bench")) / "deep-paths"

# The hook's event has this long, whatever the timeout.
HOOK_BUDGET_SECS = 30

CHILD = """
import json, os, sys, time
road, root, timeout, cores = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
timeout = int(timeout) if timeout.is_integer() else timeout
if cores:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
import _quarvel as q
started = time.monotonic()
if road == "impact":
    report = json.loads(q.build_impact(root, "HEAD~1..HEAD", timeout=timeout))
    reasons = report.get("limits", [])
elif road == "hook":
    # The agent looked at the staged change: the post event reviews it, in a state folder of its own.
    event = json.dumps({"session_id": "bench", "cwd": root, "tool_name": "Bash",
                        "tool_input": {"command": "git diff --cached"}})
    answer = q.hook_respond("posttooluse", event)
    log = open(os.path.join(os.environ["QUARVEL_CACHE_DIR"], "quarvel", "hook.log")).read().splitlines()
    reasons = [log[-1].split(" ")[5]] + (["partial"] if answer and "partial" in answer else [])
else:
    result = q.build_diff_context(root, "HEAD~1..HEAD" if road == "context" else "--cached", timeout=timeout)
    reasons = result.get("coverage", {}).get("limit_reasons", [])
print(json.dumps({"secs": time.monotonic() - started, "reasons": reasons}))
"""


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@example.com",
               GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@example.com")
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, env=env)


def deep_repo(files, depth):
    """A repository whose last commit adds `files` Python files `depth` folders deep, with a change of each
    staged; built once."""
    path = CACHE / f"{files}-{depth}"
    marker = path / ".git" / "quarvel-bench-complete"
    if marker.exists():
        return path
    subprocess.run(["rm", "-rf", str(path)], check=True)
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", "main")
    (path / "README").write_text("deep\n")
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "base")
    chain = path.joinpath(*[f"d{i}" for i in range(depth - 2)])
    per_folder = max(1, files // 100)
    written = []
    for n in range(files):
        folder = chain / f"a{n // per_folder // 10}" / f"b{n // per_folder % 10}"
        folder.mkdir(parents=True, exist_ok=True)
        p = folder / f"m{n}.py"
        p.write_text(f"def f{n}(x):\n    return x + 1\n")
        written.append(p)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "vendor")
    for p in written:
        p.write_text(p.read_text().replace(" + ", " - "))
    git(path, "add", "-A")
    marker.write_text("")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--depth", type=int, default=150)
    ap.add_argument("--timeout", type=float, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--road", action="append", choices=["context", "cached", "impact", "hook"])
    args = ap.parse_args()
    repo = deep_repo(args.files, args.depth)
    print(f"{args.files} files {args.depth} folders deep, timeout={args.timeout:g}, {args.cores or 'all'} cores")
    for road in args.road or ["context", "cached", "impact", "hook"]:
        runs = []
        for _ in range(args.rounds):
            with tempfile.TemporaryDirectory() as state:
                out = subprocess.run([sys.executable, "-c", CHILD, road, str(repo), str(args.timeout), str(args.cores)],
                                     capture_output=True, text=True, check=True,
                                     env=dict(os.environ, QUARVEL_CACHE_DIR=state) if road == "hook" else None)
            runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
        secs = [r["secs"] for r in runs]
        budget = HOOK_BUDGET_SECS if road == "hook" else args.timeout
        reasons = sorted({x for r in runs for x in r["reasons"]})
        print(f"  {road:8s} median {statistics.median(secs):6.2f} s  worst {max(secs):6.2f} s  "
              f"past the budget {max(secs) - budget:+6.2f} s  reasons {','.join(reasons) or '-'}")


if __name__ == "__main__":
    main()
