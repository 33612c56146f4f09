#!/usr/bin/env python3
"""The git children of one request and the time before discovery, on real changes.

Usage: scripts/bench_git_children.py [--cores 0,1] [--last N] [--timeout S] CASE...
A CASE is a profile of scripts/make_bench_repo.sh (built on first use) or a repository path; its last N
one-commit changes "parent..commit" are requested (default 3), or the working tree with --worktree (the
kernel case, memory-heavy, run alone: `flock build/heavy.lock scripts/bench_git_children.py --worktree
~/.cache/quarvel-bench/kernel`).
Each request runs in a new process with empty cache folders and a stand-in for git in front of PATH that
writes down every child's command line. Reports per request: the children, how many of them repeat an
earlier command line (a check-ignore or batch reader reads its question from standard input, so those are
counted apart), the children per subcommand, and the stages before discovery (pre_phase, parse_changed,
universe_walk) in milliseconds. Pin the cores with --cores; the load average is printed at the end.
"""
import argparse
import collections
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402

BEFORE_DISCOVERY = ("pre_phase_ms", "parse_changed_ms", "universe_walk_ms")
STDIN_QUESTIONS = ("check-ignore", "cat-file --batch")


def subcommand(line):
    """The subcommand of a logged command line (the first word after the -c and -C options)."""
    words = line.split(" ")
    i = 0
    while i < len(words):
        if words[i] in ("-c", "-C"):
            i += 2
            continue
        if words[i].startswith("-"):
            i += 1
            continue
        return words[i] + (" --batch" if words[i] == "cat-file" and "--batch" in words[i + 1:] else "")
    return "?"


def measure(repo, rng, args, scratch):
    log = os.path.join(scratch, "calls")
    if os.path.exists(log):
        os.remove(log)
    folder = bs.git_stand_in(tempfile.mkdtemp(dir=scratch), log=log)
    cache = bs.CacheFolder()
    try:
        env = cache.env({"PATH": folder + ":" + os.environ.get("PATH", "")})
        (row,) = bs.run_requests([{"call": "context", "repo": repo, "range": rng, "timeout": args.timeout}], env)
    finally:
        cache.remove()
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = [line.rstrip("\n") for line in f]
    subs = collections.Counter(subcommand(line) for line in lines)
    seen, repeats = set(), 0
    for line in lines:
        if subcommand(line) in STDIN_QUESTIONS:
            continue
        repeats += line in seen
        seen.add(line)
    lat = row.get("latency") or {}
    before = {k[:-3]: lat.get(k) for k in BEFORE_DISCOVERY if isinstance(lat.get(k), (int, float))}
    return len(lines), repeats, subs, before, row["wall_ms"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cases", nargs="+")
    ap.add_argument("--cores", default="")
    ap.add_argument("--last", type=int, default=3)
    ap.add_argument("--worktree", action="store_true", help="request the working tree instead of commits")
    ap.add_argument("--timeout", type=int, default=300)
    args = ap.parse_args()
    bs.pin_cores(args.cores)
    print(bs.machine_line(), flush=True)
    totals = []
    with tempfile.TemporaryDirectory(prefix="quarvel-git-children-") as scratch:
        for case in args.cases:
            repo = bs.bench_repo(case)
            if args.worktree:
                ranges = [""]
            else:
                ranges = [f"{p}..{c}" for p, c, _ in bs.one_commit_ranges(repo)[-args.last:]]
            for rng in ranges:
                children, repeats, subs, before, wall = measure(repo, rng, args, scratch)
                totals.append(children)
                top = " ".join(f"{k} {v}" for k, v in subs.most_common())
                stages = " ".join(f"{k} {v:.0f}" for k, v in before.items())
                print(f"{os.path.basename(repo):10} {rng.partition('..')[2][:7] or 'worktree':8} children {children:3} "
                      f"repeated {repeats:2}  before discovery [{stages}] wall {wall:.0f} ms  [{top}]", flush=True)
    if totals:
        print(f"== {len(totals)} requests: children per request min {min(totals)} max {max(totals)}")
    print(bs.load_line())


if __name__ == "__main__":
    main()
