#!/usr/bin/env python3
"""How a cold working-tree request on a large repository scales with the cores it may use: for each core
count, ROUNDS cold build_diff_context requests (and build_impact unless --no-impact), each in a new process
pinned to that many cores with empty caches; the median wall time, the median of each stage, the speedup
over one core, and how many pool threads the process had (the pool sizes itself from the affinity mask).

Usage: scripts/bench_kernel_scaling.py [REPO] [--cores-list 1,2,4,8] [--rounds N] [--no-impact]
  REPO: default the output of scripts/make_kernel_bench_repo.sh (one changed file in its working tree).
The module is imported from PYTHONPATH (default: this checkout's release tree). Core count N runs on cores
0..N-1. Run it alone, so that no other benchmark shares the cores or the memory (bench/README.md):
`flock build/heavy.lock scripts/bench_kernel_scaling.py`. The machine may be shared: the load average is
printed with every row; compare figures taken back to back.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402
from bench_kernel_context import default_repo  # noqa: E402

# One request in this process, then one JSON line: wall time, stages, the selected fragments' digest and
# the process's thread count (the pool's workers are started by the request).
CHILD = r"""
import hashlib, json, os, sys, time
import _quarvel as q
req = json.loads(sys.argv[1])
t0 = time.perf_counter()
def untimed(v):
    if isinstance(v, dict):
        return {k: untimed(x) for k, x in v.items() if not k.endswith("_ms")}
    return [untimed(x) for x in v] if isinstance(v, list) else v
if req["call"] == "impact":
    doc = json.loads(q.build_impact(req["repo"], "", scoring_mode="ego", timeout=300))
    wall = (time.perf_counter() - t0) * 1000.0
    row = {"latency": {}, "digest": hashlib.sha1(json.dumps(untimed(doc), sort_keys=True).encode()).hexdigest()[:12]}
else:
    r = q.build_diff_context(req["repo"], "", scoring_mode="ego", timeout=300)
    wall = (time.perf_counter() - t0) * 1000.0
    picked = [f"{f.get('path')}:{f.get('start_line')}-{f.get('end_line')}" for f in r.get("fragments") or []]
    row = {"latency": {k: v for k, v in (r.get("latency") or {}).items()
                       if k.endswith("_ms") and isinstance(v, (int, float))},
           "digest": hashlib.sha1("\n".join(picked).encode()).hexdigest()[:12],
           "files": len({f.get("path") for f in r.get("fragments") or []}), "fragments": len(picked)}
row["wall_ms"] = wall
row["threads"] = len(os.listdir("/proc/self/task"))
print(json.dumps(row))
"""

STAGES = ["pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms", "parse_discovered_ms",
          "tokenization_ms", "graph_build_ms", "scoring_ms", "selection_ms"]


def one_request(call, repo, cores):
    cache = bs.CacheFolder()
    try:
        proc = subprocess.run(["taskset", "-c", f"0-{cores - 1}", sys.executable, "-c", CHILD,
                               json.dumps({"call": call, "repo": repo})],
                              env=cache.env(), capture_output=True, text=True)
    finally:
        cache.remove()
    if proc.returncode != 0:
        raise RuntimeError(f"request failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("repo", nargs="?")
    ap.add_argument("--cores-list", default="1,2,4,8")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-impact", action="store_true")
    args = ap.parse_args()
    repo = os.path.realpath(args.repo or default_repo())
    counts = [int(c) for c in args.cores_list.split(",") if c]
    print(f"repository {repo}; {bs.machine_line()}", flush=True)
    # One request first, so that every measured one finds the repository's files in the page cache.
    one_request("context", repo, max(counts))
    for call in ("context",) + (() if args.no_impact else ("impact",)):
        print(f"-- build_{'diff_context' if call == 'context' else call}: median of {args.rounds} cold requests")
        base = None
        for cores in counts:
            rows, loads = [], []
            for _ in range(args.rounds):
                loads.append(os.getloadavg()[0])
                rows.append(one_request(call, repo, cores))
            wall = statistics.median(r["wall_ms"] for r in rows)
            base = base or (wall if cores == 1 else None)
            stages = " ".join(f"{s[:-3]} {statistics.median(r['latency'].get(s, 0) for r in rows):.0f}"
                              for s in STAGES if any(s in r["latency"] for r in rows))
            digests = sorted({r["digest"] for r in rows})
            speedup = f"x{base / wall:4.2f}" if base else "  -  "
            print(f"{cores} cores  {wall:8.0f} ms  {speedup}  threads {max(r['threads'] for r in rows):2}  "
                  f"load {min(loads):5.2f}-{max(loads):5.2f}  digest {','.join(digests)}  [{stages}]", flush=True)
    print(bs.load_line())


if __name__ == "__main__":
    main()
