#!/usr/bin/env python3
"""Latency and peak memory of a working-tree build_diff_context request on a large repository.

Usage: scripts/bench_kernel_context.py REPO [--warm N] [--mode MODE] [--timeout SECS]
  REPO: e.g. the output of scripts/make_kernel_bench_repo.sh (its working tree carries one changed file).
The module is imported from PYTHONPATH (a release build). Run it pinned, e.g. `taskset -c 2-7 ...`: it
reports the cores it may use.

Each round runs in a fresh process. Round "cold" starts with empty cache folders (token cache, engine
cache), then makes 1 + N requests in that process: the first is the cold request, the others are warm
(same process, caches filled). Round "warm-disk" is a new process on the caches the first round left: its
first request shows a restart with warm caches. The operating system's page cache is not dropped: the
repository's files are read from memory after the first round of a session.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time


def child(args):
    import _quarvel as q

    for i in range(1 + args.warm):
        t0 = time.perf_counter()
        result = q.build_diff_context(args.repo, "", scoring_mode=args.mode, timeout=args.timeout)
        ms = (time.perf_counter() - t0) * 1000.0
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(json.dumps({
            "request": i,
            "wall_ms": round(ms, 1),
            "peak_rss_mib": round(rss, 1),
            "changed_files": len(result.get("changed_files") or []),
            "fragments": len(result.get("fragments") or []),
            "latency": result.get("latency"),
            "coverage": result.get("coverage"),
        }), flush=True)


def repo_figures(repo):
    files = subprocess.run(["git", "-C", repo, "ls-files", "-z"], check=True, capture_output=True).stdout
    names = [n for n in files.decode("utf-8", "surrogateescape").split("\0") if n]
    size = 0
    for n in names:
        try:
            size += os.lstat(os.path.join(repo, n)).st_size
        except OSError:
            pass
    status = subprocess.run(["git", "-C", repo, "status", "--porcelain"], check=True,
                            capture_output=True, text=True).stdout.strip()
    return len(names), size, status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("repo")
    ap.add_argument("--warm", type=int, default=3)
    ap.add_argument("--mode", default="ego")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.repo = os.path.realpath(args.repo)
    if args.child:
        child(args)
        return
    count, size, status = repo_figures(args.repo)
    cores = sorted(os.sched_getaffinity(0))
    print(f"repository {args.repo}: {count} tracked files, {size / 1e6:.0f} MB of text; "
          f"working tree: {status or 'clean'}")
    print(f"cores usable: {len(cores)} ({','.join(map(str, cores))}) of {os.cpu_count()}; "
          f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; mode {args.mode}")
    with tempfile.TemporaryDirectory(prefix="quarvel-kernel-bench-") as cache:
        env = dict(os.environ, XDG_CACHE_HOME=cache, QUARVEL_CACHE_DIR=cache,
                   QUARVEL_TOKEN_CACHE_DIR=os.path.join(cache, "tokens"))
        for name, warm in (("cold", args.warm), ("warm-disk", 0)):
            cmd = [sys.executable, os.path.abspath(__file__), args.repo, "--child", "--warm", str(warm),
                   "--mode", args.mode, "--timeout", str(args.timeout)]
            proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"{name}: failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
                sys.exit(1)
            for line in proc.stdout.splitlines():
                row = json.loads(line)
                kind = name if row["request"] == 0 else "warm"
                lat = row["latency"] or {}
                stages = " ".join(f"{k[:-3]} {v:.0f}" for k, v in lat.items()
                                  if k.endswith("_ms") and isinstance(v, (int, float)))
                cov = dict(row["coverage"] or {})
                if "limited_files" in cov:  # one line per request: the count, not the list
                    cov["limited_files"] = len(cov["limited_files"])
                print(f"{kind:9} {row['wall_ms']:9.1f} ms  peak rss {row['peak_rss_mib']:7.1f} MiB  "
                      f"changed {row['changed_files']}  fragments {row['fragments']}  [{stages}]  "
                      f"coverage {json.dumps(cov, sort_keys=True) if cov else 'complete'}")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
