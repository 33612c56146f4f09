#!/usr/bin/env python3
"""Latency and peak memory of working-tree build_diff_context and build_impact requests on a large repository,
and the files the context selected.

Usage: scripts/bench_kernel_context.py [REPO] [--warm N] [--warm-new N] [--mode MODE] [--timeout SECS]
                                       [--cores LIST] [--no-impact] [--no-hook] [--files N] [--json OUT]
  REPO: default the output of scripts/make_kernel_bench_repo.sh (its working tree carries one changed file).
The module is imported from PYTHONPATH (default: this checkout's release tree). Pin the cores (--cores or
taskset) and run it alone (bench/README.md): `flock build/heavy.lock scripts/bench_kernel_context.py`.

For each call (build_diff_context, then build_impact): the first process starts with empty cache folders
(token corpus, engine cache) and makes 1 + N requests: the first is "cold", the others "warm" (same
process). Then --warm-new new processes (default 1), one after another on the caches the first left, make one
request each: "warm-new". Then the agent
hook answers a "git commit -a" of the working tree on a new cache (a review of the change, inside the hook's
own 30 s): its time and whether its answer was whole. Then the files
the cold context selected are listed (path and fragment count), so one can judge whether they are about the
change. The operating system's page cache is not dropped: the repository's files are read from memory after
the first round of a session.
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402


def repo_figures(repo):
    names = [n for n in bs.git(repo, "ls-files", "-z").split("\0") if n]
    size = 0
    for n in names:
        try:
            size += os.lstat(os.path.join(repo, n)).st_size
        except OSError:
            pass
    return len(names), size, bs.git(repo, "status", "--porcelain").strip()


def default_repo():
    out = subprocess.run(["bash", os.path.join(bs.SCRIPTS, "make_kernel_bench_repo.sh")], check=True,
                         capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def staged_clone(repo, folder):
    """A clone of REPO under FOLDER sharing its objects, at its HEAD, with nothing checked out and the working
    tree's changes of tracked files staged in its index."""
    clone = os.path.join(folder, "staged")
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", repo, clone], check=True)
    head = bs.git(repo, "rev-parse", "HEAD").strip()
    bs.git(clone, "update-ref", "--no-deref", "HEAD", head)
    bs.git(clone, "read-tree", "HEAD")
    for name in [n for n in bs.git(repo, "diff", "--name-only", "-z").split("\0") if n]:
        blob = bs.git(clone, "hash-object", "-w", "--", os.path.join(repo, name)).strip()
        mode = "100755" if os.access(os.path.join(repo, name), os.X_OK) else "100644"
        bs.git(clone, "update-index", "--cacheinfo", f"{mode},{blob},{name}")
    return clone


def describe(kind, row):
    if "hook" in row:
        detail = "hook " + json.dumps(row["hook"], sort_keys=True)
    elif "impact" in row:
        detail = "impact " + json.dumps(row["impact"], sort_keys=True)
    else:
        lat = row["latency"] or {}
        stages = " ".join(f"{k[:-3]} {v:.0f}" for k, v in lat.items()
                          if k.endswith("_ms") and isinstance(v, (int, float)))
        cov = dict(row["coverage"] or {})
        if "limited_files" in cov:  # one line per request: the count, not the list
            cov["limited_files"] = len(cov["limited_files"])
        detail = (f"changed {row['changed_files']}  fragments {row['fragments']}  {bs.edge_figures(lat)}  "
                  f"[{stages}]  "
                  f"coverage {json.dumps(cov, sort_keys=True) if cov else 'complete'}")
    return f"{kind:9} {row['wall_ms']:9.1f} ms  peak rss {row['peak_rss_mib']:7.1f} MiB  {detail}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("repo", nargs="?")
    ap.add_argument("--warm", type=int, default=3)
    ap.add_argument("--warm-new", type=int, default=1, help="new processes that each make one request")
    ap.add_argument("--mode", default="ego")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--cores", default="", help="cores to pin to, e.g. 2-7 (default: as started)")
    ap.add_argument("--no-impact", action="store_true", help="measure build_diff_context only")
    ap.add_argument("--no-hook", action="store_true", help="skip the hook's review of the change")
    ap.add_argument("--files", type=int, default=40, help="how many selected files to list")
    ap.add_argument("--json", metavar="OUT", help="write every request's row (the selection included) to OUT")
    args = ap.parse_args()
    repo = os.path.realpath(args.repo or default_repo())
    bs.pin_cores(args.cores)
    count, size, status = repo_figures(repo)
    print(f"repository {repo}: {count} tracked files, {size / 1e6:.0f} MB of text; "
          f"working tree: {status or 'clean'}")
    print(f"{bs.machine_line()}; mode {args.mode}", flush=True)
    selected = []
    document = {"repo": repo, "rows": {}}
    for call in ("context",) + (() if args.no_impact else ("impact",)):
        print(f"-- build_{'diff_context' if call == 'context' else call}", flush=True)
        req = {"call": call, "repo": repo, "range": "", "mode": args.mode, "timeout": args.timeout}
        cache = bs.CacheFolder()
        try:
            rows = bs.run_requests([req] * (1 + args.warm), cache.env())
            for _ in range(args.warm_new):
                rows += bs.run_requests([req], cache.env())
        finally:
            cache.remove()
        for i, row in enumerate(rows):
            kind = "cold" if i == 0 else "warm" if i <= args.warm else "warm-new"
            print(describe(kind, row), flush=True)
        document["rows"][call] = rows
        if call == "context":
            selected = [(path, rows[0]["fragments_per_file"].get(path, 0)) for path in rows[0]["files"]]
    if not args.no_hook:
        # The strict gate reviews the index a commit records, inside the hook's own 30 s. The change is
        # staged in a private clone that shares the repository's objects and checks nothing out; a new cache,
        # so nothing is answered from an earlier review.
        print("-- hook review (pretooluse, strict gate: git commit of the staged change)", flush=True)
        cache = bs.CacheFolder()
        try:
            clone = staged_clone(repo, cache.path)
            rows = bs.run_requests([{"call": "hook", "repo": clone, "command": "git commit -m bench"}],
                                   cache.env())
        finally:
            cache.remove()
        print(describe("cold", rows[0]), flush=True)
        document["rows"]["hook"] = rows
    print(f"-- files selected by the cold context ({len(selected)}):")
    for path, fragments in selected[:args.files]:
        print(f"  {path}  ({fragments} fragments)")
    if len(selected) > args.files:
        print(f"  ... and {len(selected) - args.files} more")
    print(bs.load_line())
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(document, out, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
