#!/usr/bin/env python3
"""Requests at monorepo scale: the kernel case doubled and made fourfold (its folders copied once and three
times more in one repository), a commit that vendors a tree, deadlines on large changes, and the
whole-repository project graph with its exports.

The repositories (built on first use into the benchmark cache, never committed): clones of the kernel case
(scripts/make_kernel_bench_repo.sh) sharing its objects, each with a commit on top of its older release that adds
copies of every folder of it under `vendor/kernel-copy/` (and `vendor/kernel-copy-2/`, `-3/` for the fourfold
tree), so that HEAD is the doubled tree (about 157,000 files, kernel-2x) or the fourfold one (about 314,600 files,
kernel-4x) and HEAD~1..HEAD is a vendoring commit of about 78,600 or 236,000 new files; the working tree holds
one changed file (`mm/hugetlb.c`), as the kernel case does. A tree is built only when the disk holds its checkout
(about 2.9 and 5.8 GB) with 20 GB to spare.

Cases (each request in a new process pinned to --cores, its address space capped at --cap-gb; peak RSS is
the child's high-water mark), on the trees --scales names:
  vendoring   context and locate of HEAD~1..HEAD at timeout 60 and 300: wall time, peak RSS, the reasons,
              how many changed files the answer names and how many files it parsed;
  deadlines   timeout=10: locate of the kernel's release diff (older..newer), context and locate of the
              working tree, locate of the vendoring commit: wall time past the timeout;
  graph       build_project_graph of the kernel case: time, peak RSS, counts; each export (JSON and GraphML at
              the fragment, file and directory levels): its size, its time and its own peak over the memory held
              before it; the time to drop the graph; then a cancel after each of the --cancel-after seconds (a
              new build each): seconds from cancel() to the call's end.
Not run in CI. On a shared machine hold its lock for heavy runs around it (`flock LOCK scripts/...`).

Usage: scripts/bench_monorepo_scale.py [--cores SPEC] [--cap-gb N] [--cases vendoring,deadlines,graph]
                                       [--scales 2,4] [--cancel-after S,S,...]

Figures (6 of 8 cores, 10 GB cap, a machine shared with compiles at a load of 15 to 50; the deadline and
vendoring figures after a change of more than 1,000 files was cut before it is read; before it the context road
ended in MemoryError at 8 to 9 GB):
  vendoring commit, 2x: 78,646 new     context timeout=60  60.70 s, 1.12 GB; locate 60.64 s, 1.13 GB (deadline)
                                       context timeout=300 114.6 s, 1.90 GB; locate 105.9 s, 1.92 GB (complete)
                                       each names candidate_limit and answers from the first 1,000 files
  vendoring commit, 4x: 235,938 new    context timeout=60  60.21 s, 2.06 GB; locate 60.45 s, 2.01 GB (deadline)
                                       context timeout=300 84.9 s, 2.81 GB; locate 87.4 s, 2.65 GB (complete)
  timeout=10, two rounds each, load 20 (before: the build without the post-deadline parse window, the lazy
  limits filter and the readers ended side by side, in the same runs)
                                       kernel release diff locate 10.20, 10.46 s (before 10.61, 10.67 s)
                                       2x working tree context 10.08, 10.07 s; locate 10.17, 10.15 s
                                       2x vendoring commit locate 10.30, 10.43 s (before 10.40, 10.35 s)
                                       4x working tree context 10.10, 10.12 s; locate 10.09, 10.21 s
                                       4x vendoring commit locate 10.32, 10.42 s (before 10.61 s)
  project graph of the kernel case     2,083,375 fragments, 12,856,725 edges, built in 85 to 150 s at a peak of
                                       9.3 to 9.4 GB, holding 8.6 to 8.8 GB after; dropping it 0.0 s (before: 3 to 4
                                       s); a cancel after 20, 45 and 70 s returned in 0.32, 0.78 and 0.90 s
  its exports (size; time; own peak over the graph's memory, and that over the size)
                                       fragment JSON 4.04 GB; 73 s; 4.14 GB, 1.03x (before: MemoryError)
                                       fragment GraphML 3.46 GB; 67 s; 3.56 GB, 1.03x (before: MemoryError)
                                       file JSON 620.5 MB; 16.3 s; 1.13 GB, 1.82x
                                       file GraphML 575.9 MB; 16.7 s; 1.07 GB, 1.86x
                                       directory JSON 73.5 MB; 3.9 s; 158 MB, 2.15x (before the quotient's map
                                       of every fragment's group went: 291 MB, 3.96x)
                                       directory GraphML 67.4 MB; 3.9 s; 128 MB, 1.90x (before: 276 MB, 4.09x)
"""
import argparse
import json
import os
import shutil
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

def status_bytes(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
    return 0

def peak_rss():
    return status_bytes("VmHWM:")

def reset_peak():
    # The high-water mark starts again from the present size (Linux's clear_refs 5).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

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
        # Each export: its size, its time and its own peak over the memory held before it (the graph's).
        for level in ("fragment", "file", "directory"):
            for form, export in (("json", q.graph_to_json_string), ("graphml", q.graph_to_graphml_string)):
                reset_peak()
                before = status_bytes("VmRSS:")
                t = time.perf_counter()
                try:
                    text = export(pg, level)
                    row[f"{form}_{level}_bytes"] = len(text)  # the text is ASCII unless a name is not
                    del text
                except MemoryError:
                    row[f"{form}_{level}_error"] = "MemoryError"
                row[f"{form}_{level}_s"] = round(time.perf_counter() - t, 2)
                row[f"{form}_{level}_increment"] = peak_rss() - before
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


def copy_prefixes(copies):
    return [COPY_PREFIX] + [f"{COPY_PREFIX.rstrip('/')}-{i}/" for i in range(2, copies + 1)]


def working_tree_bytes(repo):
    total = 0
    for top, dirs, files in os.walk(repo):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_blocks * 512
            except OSError:
                pass
    return total


def vendored_repo(kernel, copies=1):
    """The kernel case with `copies` copies of its folders vendored in one commit (built once, under the corpus
    lock's care of the caller), at HEAD with the kernel case's working-tree change: 1 copy is the doubled tree
    (kernel-2x), 3 copies the fourfold one (kernel-4x). None when the disk cannot hold the new checkout with
    room to spare."""
    dest = os.path.join(os.path.dirname(kernel), f"kernel-{copies + 1}x")
    done = os.path.join(dest, ".git", "quarvel-bench-complete")
    if os.path.exists(done):
        return dest
    need = working_tree_bytes(kernel) * (copies + 1)
    free = shutil.disk_usage(os.path.dirname(kernel)).free
    if free < need + (20 << 30):
        print(f"kernel-{copies + 1}x not built: it needs {gb(need)} and {gb(free)} are free (20 GB kept spare)",
              flush=True)
        return None
    subprocess.run(["rm", "-rf", dest], check=True)
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", kernel, dest], check=True)
    base = bs.git(kernel, "rev-parse", "older").strip()
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(dest, ".git", "vendor-index"))
    run = lambda *a: subprocess.run(["git", "-C", dest, *a], check=True, env=env, capture_output=True,  # noqa: E731
                                    text=True).stdout.strip()
    run("read-tree", base)
    for prefix in copy_prefixes(copies):
        run("read-tree", f"--prefix={prefix}", base)
    tree = run("write-tree")
    os.remove(env["GIT_INDEX_FILE"])
    who = dict(env, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@example.com", GIT_COMMITTER_NAME="bench",
               GIT_COMMITTER_EMAIL="bench@example.com", GIT_AUTHOR_DATE="1700000000 +0000",
               GIT_COMMITTER_DATE="1700000000 +0000")
    commit = subprocess.run(["git", "-C", dest, "commit-tree", tree, "-p", base, "-m", "vendor copies of the tree"],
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
    ap.add_argument("--scales", default="2", help="the trees the vendoring and deadline cases use: 2, 4 or 2,4")
    ap.add_argument("--cancel-after", default="20",
                    help="seconds after which the graph build is cancelled; several, comma-separated, one run each")
    args = ap.parse_args()
    cases = set(args.cases.split(","))
    kernel = os.path.realpath(default_repo())
    trees = {}
    for scale in sorted({int(x) for x in args.scales.split(",")}):
        tree = vendored_repo(kernel, scale - 1)
        if tree:
            trees[scale] = tree
    bs.pin_cores(args.cores)
    print(f"kernel {kernel}; trees {trees}; address space capped at {args.cap_gb} GB; {bs.machine_line()}",
          flush=True)

    def show(label, row):
        print(f"{label:<48} {row.get('wall_s', 0):7.2f} s  peak {gb(row.get('peak_rss'))}  "
              + json.dumps({k: v for k, v in row.items() if k not in ("wall_s", "peak_rss")}), flush=True)

    if "vendoring" in cases:
        for scale, tree in trees.items():
            for timeout in (60, 300):
                for call in ("context", "locate"):
                    row = child({"call": call, "repo": tree, "range": "HEAD~1..HEAD", "timeout": timeout},
                                args.cores, args.cap_gb)
                    show(f"{scale}x vendoring commit {call} timeout={timeout}", row)
    if "deadlines" in cases:
        runs = [("kernel release diff locate", {"call": "locate", "repo": kernel, "range": "older..newer"})]
        for scale, tree in trees.items():
            runs += [(f"{scale}x working tree context", {"call": "context", "repo": tree, "range": ""}),
                     (f"{scale}x working tree locate", {"call": "locate", "repo": tree, "range": ""}),
                     (f"{scale}x vendoring commit locate", {"call": "locate", "repo": tree, "range": "HEAD~1..HEAD"})]
        for label, req in runs:
            row = child(dict(req, timeout=10), args.cores, args.cap_gb)
            row["past_timeout_s"] = round(row.get("wall_s", 0) - 10, 3)
            show(f"{label} timeout=10", row)
    if "graph" in cases:
        row = child({"call": "graph", "repo": kernel}, args.cores, args.cap_gb)
        show("project graph of the kernel case", row)
        for after in (float(x) for x in args.cancel_after.split(",")):
            row = child({"call": "graph_cancel", "repo": kernel, "cancel_after": after}, args.cores, args.cap_gb)
            show(f"project graph cancelled after {after:.0f} s", row)


if __name__ == "__main__":
    main()
