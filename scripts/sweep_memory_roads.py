#!/usr/bin/env python3
"""The host under memory exhaustion, road by road: each request runs in a fresh process whose address space is
limited to its size after the import plus a given number of MiB, over a band of limits (every --step MiB, --runs
runs a point), and how each run ended is counted: answered, MemoryError, a git error, another error of the
module, or a death (a signal, or an exit the module never chose: the C runtime ending the process).

Usage: scripts/sweep_memory_roads.py [--road hook|impact|context]... [--from MIB] [--to MIB] [--step MIB]
                                     [--runs N] [--cores 0,1] [--repo PATH] [--json FILE]
  --road      the roads to sweep (repeatable; default all three):
              hook     hook_respond("pretooluse", "git commit -m x", gate=True) on a copy of the repository whose
                       index holds a real release step (the gate's review runs the hook's worker thread, the
                       change's snapshot feeds git its paths, discovery runs its strategies side by side);
              impact   build_impact(repo, "HEAD~1..HEAD") (the batch reader's worker reads the changed files at
                       both revisions, the candidates are read ahead by batch children fed their ids);
              context  build_diff_context(repo, "HEAD~1..HEAD") in a process that loaded nothing yet (the
                       vocabulary is loaded on a thread of its own while git is asked).
  --from/--to/--step  the band, in MiB above the process's size (default 80 to 260, every 5)
  --runs      runs a point (default 3)
  --cores     the cores every run is pinned to (default 0,1)
  --repo      the repository (default: the "pipeline" profile of scripts/make_bench_repo.sh, whose last step
              is TypeScript 5.9.2: 28 changed files, one of them lib.dom.d.ts of 1.9 MB; the hook's index
              holds its Django 5.2.4 step, 12 files)
  --json      also write every run's outcome to FILE
The module is imported from PYTHONPATH (default: build/release of this clone, which scripts/build_release.sh
makes; the address sanitizer cannot run under a limit). Run it alone on the machine, as every memory-heavy
benchmark (bench/README.md): `flock build/heavy.lock scripts/sweep_memory_roads.py`.
"""
import argparse
import collections
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support  # noqa: E402

# One request under an address-space limit of the process's size (read once the module is imported) plus
# argv[3] bytes, on the cores of argv[4]; prints one JSON line of how it ended.
CHILD = textwrap.dedent("""
    import json, os, resource, sys
    road, root, extra, cores = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    os.sched_setaffinity(0, [int(c) for c in cores.split(",")])
    import _quarvel as q
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        if road == "hook":
            event = json.dumps({"session_id": "s", "cwd": root, "tool_name": "Bash",
                                "tool_input": {"command": "git commit -m x"}})
            answer = q.hook_respond("pretooluse", event, True)
            kind = "silence" if answer is None else ("unanalysed" if "did not analyse" in answer else "review")
            out = {"end": "answered", "detail": kind}
        elif road == "impact":
            report = json.loads(q.build_impact(root, "HEAD~1..HEAD", timeout=600))
            out = {"end": "answered", "detail": ",".join(report.get("coverage", {}).get("limit_reasons", []))}
        else:
            result = q.build_diff_context(root, "HEAD~1..HEAD", timeout=600)
            out = {"end": "answered", "detail": ",".join(result.get("coverage", {}).get("limit_reasons", []))}
    except MemoryError:
        out = {"end": "MemoryError", "detail": ""}
    except q.GitError as e:
        out = {"end": "GitError", "detail": str(e)[:120]}
    except Exception as e:
        out = {"end": "error", "detail": (type(e).__name__ + ": " + str(e))[:120]}
    print(json.dumps(out), flush=True)
""")

ROADS = ("hook", "impact", "context")


def hook_copy(repo, dest):
    """A copy of `repo` in `dest` at the parent of its Django 5.2.4 step (or of its last commit) with that step
    staged."""
    subprocess.run(["git", "clone", "-q", repo, dest], check=True)
    log = subprocess.run(["git", "-C", dest, "log", "--format=%H %s"], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    step = next((line.split()[0] for line in log if " django " in f" {line} "), log[0].split()[0])
    subprocess.run(["git", "-C", dest, "checkout", "-q", step + "~1"], check=True)
    subprocess.run(["git", "-C", dest, "checkout", "-q", step, "--", "."], check=True)
    return dest


def run_once(road, root, mib, cores):
    """How one run ended: {"end": ..., "detail": ...}; a death is {"end": "death", "detail": its status}."""
    cache = bench_support.CacheFolder()
    env = cache.env()
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, road, root, str(mib << 20), cores],
                              capture_output=True, text=True, env=env, timeout=900)
    except subprocess.TimeoutExpired:
        return {"end": "death", "detail": "hung past 900 s"}
    finally:
        shutil.rmtree(cache.path, ignore_errors=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        status = f"signal {-done.returncode}" if done.returncode < 0 else f"exit {done.returncode}"
        tail = " | ".join(done.stderr.strip().splitlines()[-2:])[-160:]
        return {"end": "death", "detail": f"{status}: {tail}"}
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--road", action="append", choices=ROADS)
    parser.add_argument("--from", dest="low", type=int, default=80)
    parser.add_argument("--to", dest="high", type=int, default=260)
    parser.add_argument("--step", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--repo")
    parser.add_argument("--json")
    args = parser.parse_args()
    repo = os.path.realpath(args.repo) if args.repo else bench_support.bench_repo("pipeline")
    # The hook's copy lives in a folder of this run's own, removed at its end.
    work = tempfile.mkdtemp(prefix="qv-sweep-hook-")
    try:
        sweep(args, repo, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sweep(args, repo, work):
    hook_root = hook_copy(repo, os.path.join(work, "repo")) if "hook" in (args.road or ROADS) else None
    print(bench_support.machine_line(), f"; runs pinned to cores {args.cores}", flush=True)
    spec = importlib.util.find_spec("_quarvel") or importlib.machinery.PathFinder.find_spec(
        "_quarvel", [bench_support.DEFAULT_MODULE_DIR])
    print(f"module: {spec.origin if spec else 'not found'}", flush=True)
    runs = []
    for road in args.road or ROADS:
        root = hook_root if road == "hook" else repo
        for mib in range(args.low, args.high + 1, args.step):
            ends = []
            for _ in range(args.runs):
                out = run_once(road, root, mib, args.cores)
                runs.append({"road": road, "mib": mib, **out})
                ends.append(out["end"] if out["end"] != "answered" or not out["detail"] else
                            f"answered({out['detail']})")
                if out["end"] in ("death", "error"):
                    print(f"  {road} +{mib} MiB: {out['end']}: {out['detail']}", flush=True)
            print(f"{road} +{mib} MiB: {', '.join(ends)}", flush=True)
    print(bench_support.load_line())
    print("\nroad     runs  answered  MemoryError  GitError  other error  deaths")
    for road in args.road or ROADS:
        counts = collections.Counter(r["end"] for r in runs if r["road"] == road)
        total = sum(counts.values())
        print(f"{road:8} {total:4}  {counts['answered']:8}  {counts['MemoryError']:11}  {counts['GitError']:8}  "
              f"{counts['error']:11}  {counts['death']:6}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(runs, f, indent=1)


if __name__ == "__main__":
    main()
