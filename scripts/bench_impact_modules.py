#!/usr/bin/env python3
"""Impact of a change to every definition of a module that its importers take whole: `import big` in Python,
and `import * as L` or a named import through a star barrel (`export * from './defs'`) in TypeScript. The work
must grow with definitions + importers + uses, never with their product.

Usage: scripts/bench_impact_modules.py [--cores SPEC] [--rounds N] [--case TEXT]... [--json OUT]
                                       [--compare BEFORE.json AFTER.json]
  --cores SPEC  pin every measurement to these cores ("6,7"; default: as started)
  --rounds N    requests per case, each in a fresh process (default 3); the figure is their median
  --case TEXT   only the cases whose label holds TEXT (repeatable)
  --json OUT    keep every figure and each case's impact document (to compare two builds)
  --compare     print whether two --json runs found the same impact documents, case by case, and stop
Cases (generated once under ~/.cache/quarvel-bench/impact-modules/):
  python-2000x100   big.py of 2,000 one-line functions, 100 files `import big` calling one each; goal <= 0.5 s
  python-barrel-5000x300  big/defs.py of 5,000 one-line functions behind big/__init__.py `from .defs import *`,
                    300 files importing the package (half `import big`, half by name); goal <= 2 s
  ts-barrel-5000x300  the same in TypeScript: lib/defs.ts behind lib/index.ts `export * from './defs'`, 300 files
                    importing the barrel (half `import * as L`, half by name); discovery reads 180 of them
  python-5000x50    big.py of 5,000 functions, 50 importers
  python-5000x50-t3 the same with timeout=3: complete (no "deadline" limit)
Every definition changes in each case. The module is imported from PYTHONPATH (a release build).
"""
import argparse
import json
import pathlib
import statistics
import sys

import bench_support
from bench_deadlines import CACHE as DEADLINE_CACHE, make_repo

CACHE = DEADLINE_CACHE.parent / "impact-modules"


def python_module_repo(count, importers):
    path = CACHE / f"python-{count}x{importers}"

    def text(step):
        return "".join(f"def f{i}(x): return x + {i + step}\n" for i in range(count))

    def write(root):
        (root / "big.py").write_text(text(0))
        (root / "use").mkdir()
        for k in range(importers):
            (root / "use" / f"u{k:03d}.py").write_text(
                f"import big\n\n\ndef use{k}(x):\n    return big.f{k * count // importers}(x)\n")

    make_repo(path, write, lambda root: (root / "big.py").write_text(text(1)))
    return path


def python_barrel_repo(count, importers):
    path = CACHE / f"python-barrel-{count}x{importers}"

    def text(step):
        return "".join(f"def f{i}(x): return x + {i + step}\n" for i in range(count))

    def write(root):
        (root / "big").mkdir()
        (root / "big" / "defs.py").write_text(text(0))
        (root / "big" / "__init__.py").write_text("from .defs import *\n")
        (root / "use").mkdir()
        for k in range(importers):
            name = f"f{k * count // importers}"
            head, call = (("import big\n", f"big.{name}") if k % 2 == 0 else (f"from big import {name}\n", name))
            (root / "use" / f"u{k:03d}.py").write_text(f"{head}\n\ndef use{k}(x):\n    return {call}(x)\n")

    make_repo(path, write, lambda root: (root / "big" / "defs.py").write_text(text(1)))
    return path


def ts_barrel_repo(count, importers):
    path = CACHE / f"ts-barrel-{count}x{importers}"

    def text(step):
        return "".join(f"export function f{i}(x: number): number {{ return x + {i + step}; }}\n" for i in range(count))

    def write(root):
        (root / "lib").mkdir()
        (root / "lib" / "defs.ts").write_text(text(0))
        (root / "lib" / "index.ts").write_text("export * from './defs';\n")
        (root / "app").mkdir()
        for k in range(importers):
            name = f"f{k * count // importers}"
            head, call = (("import * as L from '../lib';\n", f"L.{name}") if k % 2 == 0 else
                          (f"import {{ {name} }} from '../lib';\n", name))
            (root / "app" / f"u{k:03d}.ts").write_text(
                f"{head}export function use{k}(x: number): number {{\n  return {call}(x);\n}}\n")

    make_repo(path, write, lambda root: (root / "lib" / "defs.ts").write_text(text(1)))
    return path


# The report's token budget: large enough to list every caller, so that two builds' documents compare whole.
BUDGET = 4_000_000

# label, repository maker, timeout (s), goal (s) or None, whether the request must end before its deadline
CASES = [
    ("python-2000x100", lambda: python_module_repo(2000, 100), 300, 0.5, True),
    ("python-barrel-5000x300", lambda: python_barrel_repo(5000, 300), 300, 2.0, True),
    ("ts-barrel-5000x300", lambda: ts_barrel_repo(5000, 300), 300, 2.0, True),
    ("python-5000x50", lambda: python_module_repo(5000, 50), 300, None, True),
    ("python-5000x50-t3", lambda: python_module_repo(5000, 50), 3, None, True),
]


def measure(label, repo, timeout, rounds, env):
    rows = []
    for _ in range(rounds):
        [row] = bench_support.run_requests(
            [{"call": "impact", "repo": str(repo), "range": "HEAD~1..HEAD", "timeout": timeout, "budget": BUDGET,
              "document": True}], env)
        rows.append(row)
    doc = rows[-1]["document"]
    callers = sum(len(c.get("callers", [])) for c in doc.get("changed", []))
    return {"label": label, "wall_s": [r["wall_ms"] / 1000.0 for r in rows], "cpu_s": [r["cpu_ms"] / 1000.0 for r in rows],
            "peak_rss_mib": max(r["peak_rss_mib"] for r in rows), "changed": len(doc.get("changed", [])),
            "callers": callers, "limits": doc.get("limits", []), "documents_agree": all(
                r["document"] == doc for r in rows), "document": doc}


def compare(before_path, after_path):
    before = {c["label"]: c for c in json.loads(pathlib.Path(before_path).read_text())["cases"]}
    after = {c["label"]: c for c in json.loads(pathlib.Path(after_path).read_text())["cases"]}
    same = True
    for label in sorted(before.keys() & after.keys()):
        b, a = before[label]["document"], after[label]["document"]
        equal = b == a
        same = same and equal
        print(f"{label}: {'same impact document' if equal else 'DIFFERENT impact documents'}"
              f" (changed {len(b.get('changed', []))} / {len(a.get('changed', []))}, limits {b.get('limits')} / "
              f"{a.get('limits')})")
    return 0 if same else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", default="")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--case", action="append", default=[])
    ap.add_argument("--json")
    ap.add_argument("--compare", nargs=2)
    args = ap.parse_args()
    if args.compare:
        sys.exit(compare(*args.compare))
    bench_support.pin_cores(args.cores)
    print(bench_support.machine_line())
    results = []
    for label, make, timeout, goal, complete in CASES:
        if args.case and not any(c in label for c in args.case):
            continue
        repo = make()
        cache = bench_support.CacheFolder()
        r = measure(label, repo, timeout, args.rounds, cache.env())
        cache.remove()
        results.append(r)
        wall = statistics.median(r["wall_s"])
        verdicts = []
        if goal is not None:
            verdicts.append(f"goal <= {goal:g} s: {'met' if wall <= goal else 'MISSED'}")
        if complete:
            verdicts.append("complete" if "deadline" not in r["limits"] else "PARTIAL (deadline)")
        print(f"{label} (timeout={timeout}): wall {wall:.3f} s (runs {', '.join(f'{w:.3f}' for w in r['wall_s'])}), "
              f"cpu {statistics.median(r['cpu_s']):.3f} s, peak RSS {r['peak_rss_mib']:.0f} MiB; "
              f"{r['changed']} changed, {r['callers']} callers, limits {r['limits']}; {'; '.join(verdicts)}"
              + ("" if r["documents_agree"] else "; the rounds' documents DIFFER"))
    print(bench_support.load_line())
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"machine": bench_support.machine_line(), "cases": results}))


if __name__ == "__main__":
    main()
