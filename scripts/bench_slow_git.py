#!/usr/bin/env python3
"""Requests against a git that answers late, compared across builds.

Usage: scripts/bench_slow_git.py --build NAME=MODULE_DIR [--build ...] [--cores 0 --cores 0,1]
                                 [--git normal|slow] [--delay 0.25] [--runs 3] [--last 1] CASE...
A CASE is a profile of scripts/make_bench_repo.sh (built on first use) or a repository path; the context and
the impact of its last N one-commit changes "parent..commit" are requested (default 1). Each build is the
folder its module is imported from (a tree's build/release). Every request runs in a new process with empty
cache folders, pinned to each core set in turn, twice: with git as it is ("normal"), and with a stand-in for
git first on PATH that sleeps DELAY seconds before it runs the real git ("slow": a cold disk, a network file
system, a very large repository). The builds take turns request by request, so that a change of the
machine's load falls on all of them alike. Reports, per core set and git, each build's median wall time of
every request and their sum, and the sum's ratio to the first build's. Run it alone on the machine
(`flock build/heavy.lock`, bench/README.md); the load average is printed at the start and the end.
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402

CALLS = ("context", "impact")


def measure(module_dir, request, git_folder):
    """The wall time of REQUEST, in a new process importing the module from MODULE_DIR, with GIT_FOLDER (when
    given) first on PATH."""
    cache = bs.CacheFolder()
    try:
        extra = {"PYTHONPATH": module_dir}
        if git_folder:
            extra["PATH"] = git_folder + ":" + os.environ.get("PATH", "")
        (row,) = bs.run_requests([request], cache.env(extra))
    finally:
        cache.remove()
    return row["wall_ms"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cases", nargs="+")
    ap.add_argument("--build", action="append", required=True, metavar="NAME=MODULE_DIR")
    ap.add_argument("--cores", action="append", metavar="SPEC", help="a core set, e.g. 0 or 0,1 (repeatable)")
    ap.add_argument("--delay", type=float, default=0.25, help="seconds the slow git waits before each run")
    ap.add_argument("--git", action="append", choices=("normal", "slow"), help="only this git (repeatable)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--last", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=300)
    args = ap.parse_args()
    builds = []
    for spec in args.build:
        name, _, folder = spec.partition("=")
        if not folder or not os.path.isdir(folder):
            raise SystemExit(f"--build {spec}: no module folder")
        builds.append((name, os.path.realpath(folder)))
    core_sets = args.cores or [""]
    print(bs.machine_line(), flush=True)

    requests = []
    for case in args.cases:
        repo = bs.bench_repo(case)
        for parent, commit, _ in bs.one_commit_ranges(repo)[-args.last:]:
            for call in CALLS:
                requests.append({"call": call, "repo": repo, "range": f"{parent}..{commit}",
                                 "timeout": args.timeout})
    label = {id(r): f"{os.path.basename(r['repo'])} {r['call']}" for r in requests}

    with tempfile.TemporaryDirectory(prefix="quarvel-slow-git-") as scratch:
        slow = bs.git_stand_in(scratch, delay=args.delay)
        for cores in core_sets:
            usable = bs.pin_cores(cores)
            for git_name, git_folder in (("normal", None), ("slow", slow)):
                if args.git and git_name not in args.git:
                    continue
                walls = {(b, id(r)): [] for b, _ in builds for r in requests}
                for _ in range(args.runs):
                    for request in requests:
                        for name, folder in builds:
                            walls[(name, id(request))].append(measure(folder, request, git_folder))
                print(f"== {len(usable)} core(s) ({','.join(map(str, usable))}), {git_name} git"
                      f"{f' ({args.delay} s late)' if git_folder else ''}, median of {args.runs} runs, ms", flush=True)
                print(f"{'request':24}" + "".join(f"{name:>12}" for name, _ in builds))
                sums = {name: 0.0 for name, _ in builds}
                for request in requests:
                    cells = []
                    for name, _ in builds:
                        median = statistics.median(walls[(name, id(request))])
                        sums[name] += median
                        cells.append(f"{median:12.0f}")
                    print(f"{label[id(request)]:24}" + "".join(cells))
                first = sums[builds[0][0]]
                print(f"{'sum':24}" + "".join(f"{sums[name]:12.0f}" for name, _ in builds))
                print(f"{'ratio to ' + builds[0][0]:24}" +
                      "".join(f"{sums[name] / first:12.2f}" for name, _ in builds), flush=True)
    print(bs.load_line())


if __name__ == "__main__":
    main()
