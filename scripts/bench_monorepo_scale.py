#!/usr/bin/env python3
"""Requests at monorepo scale: the kernel case doubled (its folders copied once more in one repository), a
commit that vendors a tree, deadlines on large changes, and the whole-repository project graph.

The repository (built on first use into the benchmark cache, never committed): a clone of the kernel case
(scripts/make_kernel_bench_repo.sh) sharing its objects, with a commit on top of its older release that adds a
copy of every folder of it under `vendor/kernel-copy/`, so that HEAD is the doubled tree (about 157,000
files) and HEAD~1..HEAD is a vendoring commit of about 78,600 new files; the working tree holds one changed
file (`mm/hugetlb.c`), as the kernel case does.

Cases (each request in a new process pinned to --cores, its address space capped at --cap-gb; peak RSS is
the child's high-water mark):
  vendoring   context and locate of HEAD~1..HEAD at timeout 60 and 300: wall time, peak RSS, the reasons,
              how many changed files the answer names and how many files it parsed;
  deadlines   timeout=10: locate of the kernel's release diff (older..newer), context of the doubled working
              tree, locate of the vendoring commit: wall time past the timeout;
  graph       build_project_graph of the kernel case: time, peak RSS, counts, the file-level export sizes, the
              time to drop the graph; then a cancel after --cancel-after seconds: seconds from cancel() to the
              call's end.
Not run in CI. On a shared machine hold its lock for heavy runs around it (`flock LOCK scripts/...`).

Usage: scripts/bench_monorepo_scale.py [--cores SPEC] [--cap-gb N] [--cases vendoring,deadlines,graph]

Figures (6 of 8 cores, 10 GB cap, a machine shared with compiles at a load of 25 to 50, after a change of more
than 1,000 files was cut before it is read; before it the context road ended in MemoryError at 8 to 9 GB):
  vendoring commit, 78,646 new files   context timeout=60  60.70 s, 1.12 GB; locate 60.64 s, 1.13 GB (deadline)
                                       context timeout=300 114.6 s, 1.90 GB; locate 105.9 s, 1.92 GB (complete)
                                       each names candidate_limit and answers from the first 1,000 files
  timeout=10                           kernel release diff locate 10.99 s; doubled working tree context 10.08 s;
                                       vendoring commit locate 10.39 s
  project graph of the kernel case     2,083,375 fragments, 12,856,725 edges, built in 90 s at a peak of 8.99 GB
                                       (the build before: 114 s, 9.04 GB, at a load of 10 to 20); file-level JSON
                                       620.5 MB in 27 s (before: MemoryError), GraphML 575.9 MB in 29 s (before:
                                       MemoryError under the cap, the graph still holding its texts); dropping it
                                       0.0 s (before: 3 to 4 s); a cancel after 20, 45 and 70 s returned in 0.32,
                                       0.78 and 0.90 s (before the builders polled and freed off the road: 0.35 s
                                       after 20 s, 5.2 s after 150 s)
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402
from bench_kernel_context import default_repo  # noqa: E402

COPY_PREFIX = "vendor/kernel-copy/"

# One call in this process under an address-space cap, then one JSON line.
CHILD = r"""
import json, resource, sys, threading, time
req = json.loads(sys.argv[1])
cap = int(req["cap_gb"] * (1 << 30))
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
import _quarvel as q

def peak_rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0

row = {}
t0 = time.perf_counter()
try:
    if req["call"] == "context":
        r = q.build_diff_context(req["repo"], req["range"], timeout=req["timeout"])
        cov = r.get("coverage") or {}
        row.update(reasons=cov.get("limit_reasons", []), capped=cov.get("capped", []),
                   changed=len(r.get("changed_files") or []), fragments=len(r.get("fragments") or []),
                   parsed=(cov.get("resources") or {}).get("parsed_files"))
    elif req["call"] == "locate":
        r = json.loads(q.build_locate(req["repo"], req["range"], timeout=req["timeout"]))
        cov = r.get("coverage") or {}
        row.update(reasons=cov.get("limit_reasons", []), capped=cov.get("capped", []),
                   items=len(r.get("items") or []), parsed=(cov.get("resources") or {}).get("parsed_files"))
    elif req["call"] == "graph":
        pg = q.build_project_graph(req["repo"])
        row["build_s"] = time.perf_counter() - t0
        row.update(fragments=pg.fragment_count, nodes=pg.node_count, edges=pg.edge_count)
        row["peak_after_build"] = peak_rss()
        for level in ("file",):
            t = time.perf_counter()
            row[f"json_{level}_bytes"] = len(q.graph_to_json_string(pg, level).encode())
            row[f"json_{level}_s"] = time.perf_counter() - t
            row[f"json_{level}_peak"] = peak_rss()
            t = time.perf_counter()
            row[f"graphml_{level}_bytes"] = len(q.graph_to_graphml_string(pg, level).encode())
            row[f"graphml_{level}_s"] = time.perf_counter() - t
            row[f"graphml_{level}_peak"] = peak_rss()
        t = time.perf_counter()
        del pg
        row["drop_s"] = time.perf_counter() - t
    elif req["call"] == "graph_cancel":
        token = q.CancelToken()
        box = {}
        def work():
            try:
                token.scope(lambda: q.build_project_graph(req["repo"]))
            except Exception as exc:
                box["error"] = str(exc)
            box["end"] = time.monotonic()
        worker = threading.Thread(target=work)
        worker.start()
        worker.join(req["cancel_after"])
        at = time.monotonic()
        token.cancel()
        worker.join()
        row.update(cancel_s=box["end"] - at, error=box.get("error"))
except MemoryError:
    row["error"] = "MemoryError"
row["wall_s"] = time.perf_counter() - t0
row["peak_rss"] = peak_rss()
print(json.dumps(row))
"""


def vendored_repo(kernel):
    """The doubled kernel case with its vendoring commit (built once, under the corpus lock's care of the
    caller), at HEAD with the kernel case's working-tree change."""
    dest = os.path.join(os.path.dirname(kernel), "kernel-2x")
    done = os.path.join(dest, ".git", "quarvel-bench-complete")
    if os.path.exists(done):
        return dest
    subprocess.run(["rm", "-rf", dest], check=True)
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", kernel, dest], check=True)
    base = bs.git(kernel, "rev-parse", "older").strip()
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(dest, ".git", "vendor-index"))
    run = lambda *a: subprocess.run(["git", "-C", dest, *a], check=True, env=env, capture_output=True,  # noqa: E731
                                    text=True).stdout.strip()
    run("read-tree", base)
    run("read-tree", f"--prefix={COPY_PREFIX}", base)
    tree = run("write-tree")
    os.remove(env["GIT_INDEX_FILE"])
    who = dict(env, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@example.com", GIT_COMMITTER_NAME="bench",
               GIT_COMMITTER_EMAIL="bench@example.com", GIT_AUTHOR_DATE="1700000000 +0000",
               GIT_COMMITTER_DATE="1700000000 +0000")
    commit = subprocess.run(["git", "-C", dest, "commit-tree", tree, "-p", base, "-m", "vendor a copy of the tree"],
                            check=True, env=who, capture_output=True, text=True).stdout.strip()
    bs.git(dest, "checkout", "-q", "-f", "--detach", commit)
    # The kernel case's working-tree change, in both copies' original.
    changed = bs.git(kernel, "diff", "--name-only").split()
    for name in changed:
        with open(os.path.join(kernel, name), "rb") as src, open(os.path.join(dest, name), "wb") as out:
            out.write(src.read())
    open(done, "w").close()
    return dest


def child(req, cores, cap_gb):
    cache = bs.CacheFolder()
    try:
        req = dict(req, cap_gb=cap_gb)
        proc = subprocess.run(["taskset", "-c", cores, sys.executable, "-c", CHILD, json.dumps(req)],
                              env=cache.env(), capture_output=True, text=True)
    finally:
        cache.remove()
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"error": f"exit {proc.returncode}: {proc.stderr.strip()[-500:]}"}
    return json.loads(lines[-1])


def gb(n):
    return "-" if not n else f"{n / (1 << 30):.2f} GB"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cores", default="0-5")
    ap.add_argument("--cap-gb", type=float, default=10.0)
    ap.add_argument("--cases", default="vendoring,deadlines,graph")
    ap.add_argument("--cancel-after", type=float, default=20.0)
    args = ap.parse_args()
    cases = set(args.cases.split(","))
    kernel = os.path.realpath(default_repo())
    doubled = vendored_repo(kernel)
    bs.pin_cores(args.cores)
    print(f"kernel {kernel}; doubled {doubled}; address space capped at {args.cap_gb} GB; {bs.machine_line()}",
          flush=True)

    def show(label, row):
        print(f"{label:<44} {row.get('wall_s', 0):7.2f} s  peak {gb(row.get('peak_rss'))}  "
              + json.dumps({k: v for k, v in row.items() if k not in ("wall_s", "peak_rss")}), flush=True)

    if "vendoring" in cases:
        for timeout in (60, 300):
            for call in ("context", "locate"):
                row = child({"call": call, "repo": doubled, "range": "HEAD~1..HEAD", "timeout": timeout},
                            args.cores, args.cap_gb)
                show(f"vendoring commit {call} timeout={timeout}", row)
    if "deadlines" in cases:
        for label, req in (("kernel release diff locate", {"call": "locate", "repo": kernel,
                                                            "range": "older..newer"}),
                           ("doubled working tree context", {"call": "context", "repo": doubled, "range": ""}),
                           ("vendoring commit locate", {"call": "locate", "repo": doubled,
                                                         "range": "HEAD~1..HEAD"})):
            row = child(dict(req, timeout=10), args.cores, args.cap_gb)
            row["past_timeout_s"] = round(row.get("wall_s", 0) - 10, 3)
            show(f"{label} timeout=10", row)
    if "graph" in cases:
        row = child({"call": "graph", "repo": kernel}, args.cores, args.cap_gb)
        show("project graph of the kernel case", row)
        row = child({"call": "graph_cancel", "repo": kernel, "cancel_after": args.cancel_after}, args.cores,
                    args.cap_gb)
        show(f"project graph cancelled after {args.cancel_after:.0f} s", row)


if __name__ == "__main__":
    main()
