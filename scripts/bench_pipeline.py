#!/usr/bin/env python3
"""Wall time and peak memory of build_diff_context on real changes, cold and warm.

Usage: scripts/bench_pipeline.py [--cores 0,1] [--repeat N] [--mode ego] [--budget N] [--timeout S]
                                 [--json OUT] CASE...
A CASE is a profile of scripts/make_bench_repo.sh (built on first use), a repository path, or a group:
  registry   python typescript rust go java: one package each, every commit one released version
  mesh       "tslib" and "mesh" below
  pipeline   the profile of that name (4,400 files, every commit one package's release diff)
  tslib      zod at its latest version with one function of `src/v4/core/util.ts` changed in the working
             tree (the helper file the library imports everywhere)
  callers    generated: `src/store.ts` exports `save` and `other`; 180 files import `save` and call it, 120
             nearer ones import only `other`; `save` changed in the working tree, budget 60,000 unless
             --budget says otherwise. The row also says how many callers and plain importers the context holds
             (discovery's allowance of a one-file change, 180 files, holds every caller first)
Every one-commit change "parent..commit" of a repository is one request (for "tslib": the working tree).
Each request is measured three ways:
  cold      a new process with empty cache folders (token corpus, engine cache)
  warm      the same request again in that process
  warm-new  a new process on the cache folders the cold process left
Reports every request (with the cold request's CPU time over all threads, steadier than its wall time on a
shared machine), then p50 / p95 / max wall time and the peak resident set per repository and over all
of them. --repeat runs everything N times and keeps each request's median wall time and largest peak.
Pin the cores with --cores (or taskset): the goals are for 2 cores. The operating system's page cache is not
dropped, so "cold" means the engine's caches, not the disk's.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402

GROUPS = {
    "registry": ["python", "typescript", "rust", "go", "java"],
    "mesh": ["tslib", "mesh"],
}
KINDS = ("cold", "warm", "warm-new")
TSLIB_FILE = "src/v4/core/util.ts"
TSLIB_FUNCTION = "export function normalizeParams"


def expand(cases):
    out = []
    for case in cases:
        out.extend(GROUPS.get(case, [case]))
    return out


def change_one_function(path, opener):
    """Adds one statement at the top of the body of the function whose declaration line starts with OPENER."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = next((i for i, line in enumerate(lines) if line.startswith(opener)), None)
    if start is None:
        raise SystemExit(f"{path}: no line starts with {opener!r}")
    brace = next(i for i in range(start, len(lines)) if lines[i].rstrip().endswith("{"))
    lines.insert(brace + 1, "  if (_params === null) return {} as Normalize<T>;")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


CALLERS = 180
PLAIN_IMPORTERS = 120
CALLERS_BUDGET = 60000
STORE = ("export function save(value: number): number {{\n  return value + {};\n}}\n\n"
         "export function other(value: number): number {{\n  return value * 2;\n}}\n")


def make_callers_repo(scratch):
    """The generated "callers" case: a repository whose one changed module's callers outnumber its plain
    importers, with the change in the working tree."""
    repo = tempfile.mkdtemp(prefix="callers-", dir=scratch)

    def write(rel, text):
        path = os.path.join(repo, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    write("src/store.ts", STORE.format(1))
    for i in range(PLAIN_IMPORTERS):
        write(f"src/plain/plain_{i:03}.ts", f"import {{ other }} from \"../store\";\n\nexport const plain_{i} = {i};\n")
    for i in range(CALLERS):
        write(f"app/users/caller_{i:03}.ts", f"import {{ save }} from \"../../src/store\";\n\n"
              f"export function use_{i}(value: number): number {{\n  return save(value) + {i};\n}}\n")
    bs.git(repo, "init", "-q")
    bs.git(repo, "add", "-A")
    bs.git(repo, "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "callers")
    write("src/store.ts", STORE.format(2))
    return repo


def kept_note(name, files):
    """For the "callers" case: the callers and plain importers the context holds."""
    if name != "callers":
        return ""
    callers = sum(1 for f in files if f.startswith("app/users/"))
    plain = sum(1 for f in files if f.startswith("src/plain/"))
    return f" callers kept {callers}/{CALLERS} plain importers {plain}/{PLAIN_IMPORTERS}"


def requests_of(case, scratch):
    """(repository label, [(label, repo, range)]) of one case."""
    if case == "callers":
        return "callers", [("working tree", make_callers_repo(scratch), "")]
    if case == "tslib":
        clone = bs.scratch_clone(bs.bench_repo("typescript"), "HEAD", scratch)
        change_one_function(os.path.join(clone, "zod", TSLIB_FILE), TSLIB_FUNCTION)
        return "tslib", [("working tree", clone, "")]
    repo = bs.bench_repo(case)
    rows = [(subject[:40], repo, f"{parent}..{commit}") for parent, commit, subject in bs.one_commit_ranges(repo)]
    return os.path.basename(repo) if os.path.isdir(case) else case, rows


def measure(repo, rng, args, budget=None):
    req = {"call": "context", "repo": repo, "range": rng, "mode": args.mode, "timeout": args.timeout,
           "budget": args.budget if args.budget is not None else budget}
    cache = bs.CacheFolder()
    try:
        cold, warm = bs.run_requests([req, req], cache.env())
        (warm_new,) = bs.run_requests([req], cache.env())
    finally:
        cache.remove()
    return {"cold": cold, "warm": warm, "warm-new": warm_new}


def stages(row):
    lat = row.get("latency") or {}
    keep = ("pre_phase_ms", "parse_changed_ms", "discovery_ms", "parse_discovered_ms", "tokenization_ms", "graph_build_ms", "scoring_ms",
            "selection_ms")
    text = " ".join(f"{k[:-3].replace('_discovered', 'd')} {lat[k]:.0f}" for k in keep
                    if isinstance(lat.get(k), (int, float)))
    return f"[{text} candidates {lat.get('candidate_count', '-')} {bs.edge_figures(lat)}]"


def coverage_note(row):
    cov = row.get("coverage")
    if not cov:
        return ""
    reasons = cov.get("limit_reasons") or cov.get("reasons") or []
    return f" coverage {cov.get('status', '?')} {' '.join(map(str, reasons))}".rstrip()


def print_summary(label, rows):
    parts = []
    for kind in KINDS:
        s = bs.spread([r[kind]["wall_ms"] for r in rows])
        parts.append(f"{kind} p50 {bs.fmt_ms(s['p50'])} p95 {bs.fmt_ms(s['p95'])} max {bs.fmt_ms(s['max'])}")
    cpu = bs.spread([r["cold"].get("cpu_ms", 0) for r in rows])
    parts.append(f"cold cpu p50 {bs.fmt_ms(cpu['p50'])} p95 {bs.fmt_ms(cpu['p95'])}")
    rss = max(max(r[k]["peak_rss_mib"] for k in KINDS) for r in rows)
    print(f"== {label}: {len(rows)} requests; ms: " + "; ".join(parts) + f"; peak rss {rss:.0f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cases", nargs="+")
    ap.add_argument("--cores", default="", help="cores to pin to, e.g. 0,1 (default: as started)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--mode", default="ego")
    ap.add_argument("--budget", type=int, default=None)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    bs.pin_cores(args.cores)
    print(bs.machine_line(), flush=True)
    results = []  # per request: {"repo", "label", "range", kind: row}
    with tempfile.TemporaryDirectory(prefix="quarvel-bench-") as scratch:
        plan = [requests_of(case, scratch) for case in expand(args.cases)]
        for name, reqs in plan:
            for label, repo, rng in reqs:
                budget = CALLERS_BUDGET if name == "callers" else None
                runs = [measure(repo, rng, args, budget) for _ in range(max(1, args.repeat))]
                merged = {"repo": name, "label": label, "range": rng}
                kept = kept_note(name, runs[0]["cold"].get("files") or [])
                if kept:
                    merged["kept"] = kept.strip()
                for kind in KINDS:
                    row = dict(runs[0][kind])
                    row["wall_ms"] = statistics.median(r[kind]["wall_ms"] for r in runs)
                    row["cpu_ms"] = statistics.median(r[kind].get("cpu_ms", 0) for r in runs)
                    row["peak_rss_mib"] = max(r[kind]["peak_rss_mib"] for r in runs)
                    row.pop("files", None)
                    row.pop("fragments_per_file", None)
                    merged[kind] = row
                results.append(merged)
                c = merged["cold"]
                print(f"{name:10} {rng.partition('..')[2][:7] or 'worktree':8} {label:28.28} cold {c['wall_ms']:7.0f} "
                      f"warm {merged['warm']['wall_ms']:7.0f} warm-new {merged['warm-new']['wall_ms']:7.0f} ms  "
                      f"cold cpu {c['cpu_ms']:6.0f} ms  "
                      f"rss {max(merged[k]['peak_rss_mib'] for k in KINDS):5.0f} MiB  changed {c['changed_files']} "
                      f"fragments {c['fragments']} {stages(c)}{coverage_note(c)}{kept}", flush=True)
            print_summary(name, [r for r in results if r["repo"] == name])
    if len(plan) > 1:
        print_summary("all", results)
    print(bs.load_line())
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"machine": bs.machine_line(), "requests": results}, f, indent=1)


if __name__ == "__main__":
    main()
