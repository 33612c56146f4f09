#!/usr/bin/env python3
"""Shared parts of the Python benchmark scripts: corpora, cores and load, cache folders, measured requests in
child processes, and the figures drawn from them.

Every measured request runs in a child process started by `run_requests`, so that a cold request really is
the first of its process and its peak resident set is its own. The child is this file run as a script: it
reads a JSON list of requests, makes them in order in one process and prints one JSON line per request.
"""
import atexit
import json
import math
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
# The module is imported from PYTHONPATH; without one, from this checkout's release tree.
DEFAULT_MODULE_DIR = os.path.join(os.path.dirname(SCRIPTS), "build", "release")


# ---- figures ----

def percentile(values, p):
    """Nearest-rank percentile (p in 0..100): the smallest value with at least p% of the values at or below
    it. p95 of five values is their maximum; p50 of an even count is the lower middle value."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[min(rank, len(ordered)) - 1]


def spread(values):
    """p50, p95 and max of a list (None for an empty list)."""
    return {"p50": percentile(values, 50), "p95": percentile(values, 95), "max": max(values) if values else None}


def fmt_ms(value):
    return "-" if value is None else f"{value:.0f}"


# ---- the machine ----

def pin_cores(spec):
    """Restricts this process (and so its children) to the cores of SPEC ("0,1", "2-3,6"); returns the cores
    usable afterwards. An empty SPEC leaves the affinity as it is."""
    if spec:
        cores = set()
        for part in spec.split(","):
            lo, _, hi = part.partition("-")
            cores.update(range(int(lo), int(hi or lo) + 1))
        os.sched_setaffinity(0, cores)
    return sorted(os.sched_getaffinity(0))


def machine_line():
    cores = sorted(os.sched_getaffinity(0))
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"cores usable: {len(cores)} ({','.join(map(str, cores))}) of {os.cpu_count()}; load average {load}"


def load_line():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


# ---- corpora ----

def bench_repo(name):
    """A repository path, or a profile of scripts/make_bench_repo.sh (built on first use, then cached)."""
    if os.path.isdir(name):
        return os.path.realpath(name)
    env = dict(os.environ, QV_BENCH_PROFILE=name)
    out = subprocess.run(["bash", os.path.join(SCRIPTS, "make_bench_repo.sh")], env=env, check=True,
                         capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def git_stand_in(folder, log=None, delay=0.0):
    """Writes into FOLDER a `git` that appends its arguments to LOG (when given), sleeps DELAY seconds (a git
    that answers late: a cold disk, a network file system, a very large repository) and runs the real git;
    returns FOLDER, to be put first on PATH."""
    real = None
    for d in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        candidate = os.path.join(d or ".", "git")
        if os.path.isabs(candidate) and os.access(candidate, os.X_OK):
            real = candidate
            break
    if real is None:
        raise SystemExit("git is not on PATH")
    lines = ["#!/bin/sh"]
    if log:
        lines.append(f"printf '%s\\n' \"$*\" >> '{log}'")
    if delay:
        lines.append(f"sleep {delay}")
    lines.append(f"exec '{real}' \"$@\"")
    path = os.path.join(folder, "git")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o700)
    return folder


def git(repo, *args, text=True):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=text).stdout


def one_commit_ranges(repo):
    """(parent, commit, subject) of every commit of HEAD's first-parent history that has a parent, oldest
    first."""
    rows = []
    for line in git(repo, "log", "--first-parent", "--reverse", "--format=%H %P%x00%s", "HEAD").splitlines():
        head, _, subject = line.partition("\0")
        ids = head.split()
        if len(ids) >= 2:
            rows.append((ids[1], ids[0], subject))
    return rows


def scratch_clone(repo, rev, parent_dir):
    """A throw-away clone of REPO (objects shared, never written) checked out at REV, inside PARENT_DIR."""
    dest = tempfile.mkdtemp(prefix="clone-", dir=parent_dir)
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", repo, dest], check=True)
    git(dest, "checkout", "-q", "-f", "--detach", rev)
    return dest


def reset_clone(clone, rev):
    git(clone, "checkout", "-q", "-f", "--detach", rev)
    git(clone, "clean", "-q", "-f", "-d", "-x")


# ---- measured requests ----

class CacheFolder:
    """A fresh, empty folder for every cache the engine keeps (token corpus, engine cache, hook state)."""

    def __init__(self, parent=None):
        self.path = tempfile.mkdtemp(prefix="quarvel-bench-cache-", dir=parent)
        os.chmod(self.path, 0o700)

    def env(self, extra=None):
        env = dict(os.environ, XDG_CACHE_HOME=self.path, QUARVEL_CACHE_DIR=self.path,
                   QUARVEL_TOKEN_CACHE_DIR=os.path.join(self.path, "tokens"))
        if not env.get("PYTHONPATH"):
            env["PYTHONPATH"] = DEFAULT_MODULE_DIR
        env.update(extra or {})
        return env

    def remove(self):
        """Removes the folder when the benchmark ends: a large repository's token cache holds many files, and
        deleting them while the next request is measured would take its cores and slow its own cache writes."""
        _LEFT_OVER.append(self.path)


# Cache folders the benchmark is done with, removed at its end, outside every measurement.
_LEFT_OVER = []


@atexit.register
def _remove_left_over():
    for path in _LEFT_OVER:
        shutil.rmtree(path, ignore_errors=True)


def run_requests(requests, env):
    """Makes REQUESTS in order in one new process; returns one dict per request (see `_make_request`).
    A request is a dict: call ("context", "impact" or "hook"), repo, range, and optional budget, mode, timeout
    (a hook request answers a commit command of the working tree: optional command; an impact request with
    document set keeps its whole answer)."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], input=json.dumps(requests),
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"benchmark child failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def selected_files(result):
    """The distinct paths of a context result's fragments, in the result's order."""
    seen = []
    for fragment in result.get("fragments") or []:
        path = fragment.get("path")
        if path and path not in seen:
            seen.append(path)
    return seen


def edge_figures(latency):
    """'edges FINAL (builders RAW)': the graph's edges and the contributions the builders emitted."""
    latency = latency or {}
    raw = sum(c.get("raw", 0) for c in (latency.get("edge_emissions_by_category") or {}).values())
    return f"edges {latency.get('edge_count', '-')} (builders {raw})"


def _cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _make_request(q, req):
    kwargs = {"scoring_mode": req.get("mode", "ego"), "timeout": int(req.get("timeout", 300))}
    cpu0 = _cpu_seconds()
    t0 = time.perf_counter()
    if req.get("call") == "hook":
        # The agent hook's answer to a commit of the working tree: a review of the pending change.
        event = json.dumps({"session_id": "bench", "cwd": req["repo"], "tool_name": "Bash",
                            "tool_input": {"command": req.get("command", "git commit -a -m bench")}})
        answer = q.hook_respond("pretooluse", event, True)
        wall = (time.perf_counter() - t0) * 1000.0
        text = answer or ""
        row = {"hook": {"answered": answer is not None, "chars": len(text),
                        "cancelled": "cancelled" in text, "partial": "partial" in text}}
    elif req.get("call", "context") == "impact":
        if req.get("budget") is not None:
            kwargs["budget"] = int(req["budget"])
        text = q.build_impact(req["repo"], req["range"], **kwargs)
        wall = (time.perf_counter() - t0) * 1000.0
        doc = json.loads(text)
        row = {"impact": {k: (len(v) if isinstance(v, (list, dict)) else v) for k, v in doc.items()
                          if k != "schema"}}
        if req.get("document"):
            row["document"] = doc  # the whole answer, to compare two builds' results
    else:
        if req.get("budget") is not None:
            kwargs["budget_tokens"] = int(req["budget"])
        result = q.build_diff_context(req["repo"], req["range"], **kwargs)
        wall = (time.perf_counter() - t0) * 1000.0
        per_file = {}
        for fragment in result.get("fragments") or []:
            per_file[fragment.get("path")] = per_file.get(fragment.get("path"), 0) + 1
        row = {"changed_files": len(result.get("changed_files") or []),
               "fragments": len(result.get("fragments") or []),
               "files": selected_files(result),
               "fragments_per_file": per_file,
               # What was selected, to compare two builds' selections request by request.
               "selection": [[f.get("path"), f.get("lines"), f.get("kind"), f.get("symbol")]
                             for f in result.get("fragments") or []],
               "latency": result.get("latency"),
               "coverage": result.get("coverage")}
    row["wall_ms"] = round(wall, 1)
    # The process's CPU time over the request, every thread, user and system: steadier than the wall time
    # when the machine is shared.
    row["cpu_ms"] = round((_cpu_seconds() - cpu0) * 1000.0, 1)
    row["peak_rss_mib"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, 1)
    return row


def _child():
    try:
        import _quarvel as q
    except ImportError as e:
        sys.exit(f"the _quarvel module cannot be imported from PYTHONPATH ({e}); the benchmarks use "
                 f"{DEFAULT_MODULE_DIR} unless PYTHONPATH names another tree: make it with scripts/build_release.sh")

    for req in json.load(sys.stdin):
        print(json.dumps(_make_request(q, req)), flush=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        _child()
    else:
        sys.exit("bench_support.py is a library of the benchmark scripts")
