#!/usr/bin/env python3
"""Context quality guard: does the context of one file of a real multi-file change hold the change's other
files?

Usage: scripts/bench_context_recall.py [--budget 8000] [--seeds 3] [--max-files 120] [--mode ego]
                                       [--json OUT] CASE...
A CASE is a profile of scripts/make_bench_repo.sh or a repository path; "registry" stands for the five
one-package profiles (python typescript rust go java); a C case is the repository that
scripts/make_c_bench_repo.sh builds (two released versions of redis with Debian's patches). Every one-commit
change "parent..commit" is a real release-to-release change. For each, in each language the change touches:
  - the change's files of that language that exist in the older tree (modified or deleted) are its files;
    a change with fewer than 2 or more than --max-files of them is passed over;
  - up to --seeds modified files, most changed lines first (then by path), are applied one at a time: a
    scratch clone at the parent gets that file's newer content in its working tree, and the context of the
    working tree is requested at --budget tokens;
  - recall is the share of the change's other files (of that language) that the selected context holds
    (a file counts when at least one of its fragments is selected).
  - headless bodies: of the definitions the context shows only through pieces of their body (a long
    definition's statement pieces, selected without the whole definition), how many have their first line
    in no entry of the context, so that a reader sees the body without the line that names the definition.
  - whole definitions: the definitions of more than one line that an entry of the context holds whole.
    The pieces and definitions are the candidate fragments of the request's provenance dump (each with its
    lines, its kind and whether it was selected).
Reports every case, then per repository and overall: the mean of the cases' recalls, the pooled share
(all hits over all other files), the headless bodies and the whole definitions over all cases. Deterministic: the same repositories give the same cases, so "before" on
main and "after" on a branch compare directly: save each with --json, then
`scripts/bench_context_recall.py --compare BEFORE.json AFTER.json` prints both summaries side by side and
every case whose hits changed.
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402

GROUPS = {"registry": ["python", "typescript", "rust", "go", "java"]}

# Languages by file name ending; declaration files are compiler output, not source.
LANGUAGES = {
    "python": (".py", ".pyi"),
    "typescript": (".ts", ".tsx", ".mts", ".cts"),
    "javascript": (".js", ".jsx", ".mjs", ".cjs"),
    "rust": (".rs",),
    "go": (".go",),
    "java": (".java",),
    "kotlin": (".kt", ".kts"),
    "c": (".c", ".h"),
    "cpp": (".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"),
}
NOT_SOURCE = (".d.ts", ".d.mts", ".d.cts", ".min.js")


def language_of(path):
    name = path.lower()
    if name.endswith(NOT_SOURCE):
        return None
    for language, endings in LANGUAGES.items():
        if name.endswith(endings):
            return language
    return None


def plan_cases(changes, seeds, max_files):
    """CHANGES: (status, path, changed lines) of one release-to-release change. Returns the cases as
    (seed path, sorted other paths): per language, the files that exist in the older tree (status M or D)
    are the change's files; a language with 2..max_files of them yields up to SEEDS cases, seeded with its
    modified files, most changed lines first, then by path."""
    by_language = {}
    for status, path, lines in changes:
        language = language_of(path)
        if language is None or status not in ("M", "D"):
            continue
        by_language.setdefault(language, []).append((status, path, lines))
    cases = []
    for language in sorted(by_language):
        files = by_language[language]
        if not 2 <= len(files) <= max_files:
            continue
        paths = sorted(p for _, p, _ in files)
        modified = sorted((f for f in files if f[0] == "M"), key=lambda f: (-f[2], f[1]))
        for _, seed, _ in modified[:seeds]:
            cases.append((seed, [p for p in paths if p != seed]))
    return cases


def recall(selected, others):
    """(hits, share): how many of OTHERS are among the SELECTED paths, and that count over len(OTHERS)."""
    if not others:
        return 0, None
    chosen = set(selected)
    hits = sum(1 for p in set(others) if p in chosen)
    return hits, hits / len(set(others))


# Definition kinds of the provenance dump: every kind but pieces, excerpts and signatures.
NOT_DEFINITIONS = ("chunk", "excerpt") + tuple(f"{k}signature" for k in
                                                ("function", "class", "method", "struct", "interface", "enum"))


def line_range(text):
    start, _, end = text.partition("-")
    return int(start), int(end or start)


def headless_bodies(entries, candidates):
    """(shown through pieces, headless) of one context. ENTRIES: the context's entries as (path, start, end);
    CANDIDATES: every candidate fragment as (path, start, end, kind, selected). A selected piece (kind
    "chunk") belongs to the innermost candidate definition of its file that holds its lines below its first
    line; a definition that no entry holds whole while one of its pieces is selected is shown through
    pieces, and headless when no entry holds its first line."""
    definitions = {}
    for path, start, end, kind, _ in candidates:
        if kind not in NOT_DEFINITIONS and end > start:
            definitions.setdefault(path, []).append((start, end))
    held = {}
    for path, start, end in entries:
        held.setdefault(path, []).append((start, end))
    through_pieces = set()
    for path, start, end, kind, selected in candidates:
        if kind != "chunk" or not selected:
            continue
        holders = [d for d in definitions.get(path, []) if d[0] < start and end <= d[1]]
        if holders:
            through_pieces.add((path, min(holders, key=lambda d: d[1] - d[0])))
    shown = [(path, d) for path, d in through_pieces
             if not any(a <= d[0] and d[1] <= b for a, b in held.get(path, []))]
    headless = sum(1 for path, d in shown if not any(a <= d[0] <= b for a, b in held.get(path, [])))
    return len(shown), headless


def whole_definitions(entries, candidates):
    """How many candidate definitions of more than one line an entry of the context holds whole (see
    headless_bodies for ENTRIES and CANDIDATES)."""
    held = {}
    for path, start, end in entries:
        held.setdefault(path, []).append((start, end))
    return sum(1 for path, start, end, kind, _ in candidates
               if kind not in NOT_DEFINITIONS and end > start
               and any(a <= start and end <= b for a, b in held.get(path, [])))


def summarize(rows):
    """Mean of the cases' recalls, the pooled share (all hits over all other files), the headless bodies and
    the whole definitions over all cases."""
    shares = [r["recall"] for r in rows if r["recall"] is not None]
    hits = sum(r["hits"] for r in rows)
    total = sum(len(r["others"]) for r in rows)
    pieces = sum(r.get("through_pieces", 0) for r in rows)
    headless = sum(r.get("headless", 0) for r in rows)
    whole = sum(r.get("whole_definitions", 0) for r in rows)
    return {"cases": len(rows), "mean": sum(shares) / len(shares) if shares else None,
            "pooled": hits / total if total else None, "hits": hits, "others": total,
            "through_pieces": pieces, "headless": headless, "headless_share": headless / pieces if pieces else None,
            "whole_definitions": whole}


def headless_note(s):
    return f"headless bodies {s['headless']}/{s['through_pieces']} ({fmt(s['headless_share'])})"


def whole_note(s):
    return f"whole definitions {s['whole_definitions']}"


def compare(before, after):
    """Lines comparing two saved runs: per repository and overall, the cases both runs have, with their
    mean and pooled recall before and after; then each such case whose hits changed."""
    key = lambda r: (r["repo"], r["range"], r["seed"])  # noqa: E731
    old = {key(r): r for r in before}
    new = {key(r): r for r in after}
    common = [k for k in old if k in new]
    lines = []
    repos = sorted({k[0] for k in common})
    # Runs saved before the headless bodies were counted have none to compare.
    counted = any("through_pieces" in r for r in before + after)
    wholes = any("whole_definitions" in r for r in before + after)
    for name in repos + (["all"] if len(repos) > 1 else []):
        ks = [k for k in common if name in ("all", k[0])]
        a, b = summarize([old[k] for k in ks]), summarize([new[k] for k in ks])
        lines.append(f"== {name}: {len(ks)} cases; mean recall {fmt(a['mean'])} -> {fmt(b['mean'])}; "
                     f"pooled {fmt(a['pooled'])} -> {fmt(b['pooled'])} ({a['hits']} -> {b['hits']} of {a['others']})"
                     + (f"; {headless_note(a)} -> {headless_note(b)}" if counted else "")
                     + (f"; {whole_note(a)} -> {whole_note(b)}" if wholes else ""))
    for k in common:
        if old[k]["hits"] != new[k]["hits"]:
            parent, _, commit = k[1].partition("..")
            lines.append(f"{k[0]:10} {parent[:7]}..{commit[:7]} {k[2]}: "
                         f"{old[k]['hits']} -> {new[k]['hits']} of {len(new[k]['others'])}")
    only = len(old) + len(new) - 2 * len(common)
    if only:
        lines.append(f"{only} cases are in one run only (other repositories or options)")
    return lines


def change_files(repo, parent, commit):
    status = bs.git(repo, "diff", "--no-renames", "--name-status", "-z", parent, commit).split("\0")
    numstat = bs.git(repo, "diff", "--no-renames", "--numstat", "-z", parent, commit).split("\0")
    lines = {}
    for entry in numstat:
        parts = entry.split("\t")
        if len(parts) == 3:
            added, deleted, path = parts
            lines[path] = (int(added) if added.isdigit() else 0) + (int(deleted) if deleted.isdigit() else 0)
    out = []
    for i in range(0, len(status) - 1, 2):
        if status[i]:
            out.append((status[i][0], status[i + 1], lines.get(status[i + 1], 0)))
    return out


def run_case(q, clone, repo, parent, commit, seed, args, dump):
    """The selected files of one case, its headless bodies (see headless_bodies) and its whole definitions."""
    bs.reset_clone(clone, parent)
    with open(os.path.join(clone, seed), "wb") as f:
        f.write(bs.git(repo, "show", f"{commit}:{seed}", text=False))
    if os.path.exists(dump):
        os.remove(dump)
    result = q.build_diff_context(clone, "", budget_tokens=args.budget, scoring_mode=args.mode,
                                  timeout=args.timeout)
    entries = [(f["path"], *line_range(f["lines"])) for f in result.get("fragments") or []
               if f.get("path") and f.get("lines")]
    candidates = []
    if os.path.exists(dump):
        prefix = os.path.join(os.path.realpath(clone), "")
        with open(dump, encoding="utf-8") as f:
            for line in f:
                c = json.loads(line)
                path = c["path"][len(prefix):] if c["path"].startswith(prefix) else c["path"]
                candidates.append((path, c["start"], c["end"], c["kind"], c["selected"]))
    return bs.selected_files(result), headless_bodies(entries, candidates), whole_definitions(entries, candidates)


def fmt(share):
    return "-" if share is None else f"{share:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cases", nargs="*")
    ap.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"), help="compare two --json files")
    ap.add_argument("--budget", type=int, default=8000)
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--max-files", type=int, default=120)
    ap.add_argument("--mode", default="ego")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--json", help="write every case to this file")
    args = ap.parse_args()
    if args.compare:
        runs = []
        for path in args.compare:
            with open(path, encoding="utf-8") as f:
                runs.append(json.load(f))
        print("\n".join(compare(*runs)))
        return
    if not args.cases:
        ap.error("name at least one case")
    names = [n for case in args.cases for n in GROUPS.get(case, [case])]
    rows = []
    with tempfile.TemporaryDirectory(prefix="quarvel-recall-") as scratch:
        cache = bs.CacheFolder(scratch)
        os.environ.update(cache.env())
        # Every request writes its candidate fragments here, read for the headless bodies.
        dump = os.path.join(scratch, "provenance.jsonl")
        os.environ["QUARVEL_PROVENANCE_DUMP"] = dump
        sys.path.insert(0, os.environ["PYTHONPATH"].split(os.pathsep)[0])
        import _quarvel as q

        print(f"budget {args.budget} tokens, mode {args.mode}, up to {args.seeds} seeds per change and "
              f"language, changes of 2..{args.max_files} files; module {q.__file__}", flush=True)
        for name in names:
            repo = bs.bench_repo(name)
            clone = bs.scratch_clone(repo, "HEAD", scratch)
            for parent, commit, subject in bs.one_commit_ranges(repo):
                for seed, others in plan_cases(change_files(repo, parent, commit), args.seeds, args.max_files):
                    selected, (pieces, headless), whole = run_case(q, clone, repo, parent, commit, seed, args, dump)
                    hits, share = recall(selected, others)
                    rows.append({"repo": name, "change": subject, "range": f"{parent}..{commit}", "seed": seed,
                                 "others": others, "hits": hits, "recall": share, "selected_files": len(selected),
                                 "through_pieces": pieces, "headless": headless, "whole_definitions": whole})
                    print(f"{name:10} {subject[:30]:30} {seed[-50:]:50} {hits:3}/{len(others):<3} "
                          f"recall {fmt(share)}  ({len(selected)} files selected; headless bodies "
                          f"{headless}/{pieces}; whole definitions {whole})", flush=True)
            s = summarize([r for r in rows if r["repo"] == name])
            print(f"== {name}: {s['cases']} cases; mean recall {fmt(s['mean'])}; pooled {fmt(s['pooled'])} "
                  f"({s['hits']}/{s['others']}); {headless_note(s)}; {whole_note(s)}", flush=True)
    if len(names) > 1:
        s = summarize(rows)
        print(f"== all: {s['cases']} cases; mean recall {fmt(s['mean'])}; pooled {fmt(s['pooled'])} "
              f"({s['hits']}/{s['others']}); {headless_note(s)}; {whole_note(s)}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
