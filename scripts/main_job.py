"""Prints the context quarvel assembles for a change of a repository (by default the last commit of this
one): the change, then the changed and related fragments with where they are and why they were chosen,
then what was cut short. With --json it prints the whole context document instead."""
import argparse
import json
import os
import pathlib
import re
import sys

EXIT_ERROR = 1       # the request failed (not a repository, a range git cannot resolve, ...)
EXIT_NO_MODULE = 2   # the module, or its context function, is not there

# What each limit reason of the document's coverage means, in a reader's words.
LIMIT_REASONS = {
    "file_too_large": "a file was over its size cap and was not read",
    "fragment_limit": "a file was cut into more fragments than its cap; the rest were dropped",
    "non_utf8_content": "a file held invalid UTF-8, which was replaced",
    "total_byte_limit": "the bytes read for parsing reached their cap",
    "candidate_limit": "the candidate file list was cut at its cap",
    "edge_contribution_limit": "linking stopped at its cap on edge contributions",
    "edge_limit": "some fragments kept only their strongest out-going links",
    "need_limit": "the names the change needs were cut at their cap",
    "discovery_truncated": "the search for related files was skipped or cut short",
    "diffusion_truncated": "the score diffusion stopped before it converged",
    "deadline": "the request reached its deadline",
    "cancelled": "the request was cancelled",
    "read_failed": "a file or blob could not be read",
    "evidence_budget_exceeded": "a changed file has fragments but none fitted in the budget",
    "selection_budget_exceeded": "entries were dropped to fit the budget",
    "sanitization_redaction": "credential-like text was replaced in what is shown",
}

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def shown(text) -> str:
    """Repository text made safe for a terminal: control bytes other than tab and line feed as \\xNN."""
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", str(text))


def load_engine():
    """The module's build_diff_context, or an error message when the module or the function is missing."""
    try:
        import _quarvel
    except ImportError as e:
        return None, (f"the _quarvel module cannot be imported ({e}); build and install it with "
                      "scripts/run.sh, or point PYTHONPATH at a build tree")
    build = getattr(_quarvel, "build_diff_context", None)
    if not callable(build):
        return None, f"the _quarvel module at {getattr(_quarvel, '__file__', '?')} has no build_diff_context"
    return build, None


def change_section(doc: dict, requested_range: str) -> list[str]:
    out = [f"Change in {shown(doc.get('name', '?'))}"]
    inp = (doc.get("provenance") or {}).get("input") or {}
    if inp.get("working_tree", not requested_range):
        where = "the working tree against HEAD"
        out.append(f"  range: {shown(requested_range)} ({where})" if requested_range else f"  range: {where}")
    else:
        base, head = inp.get("base"), inp.get("head")
        resolved = f" ({base[:12]}..{head[:12]})" if base and head else ""
        out.append(f"  range: {shown(requested_range)}{resolved}")
    messages = doc.get("commit_messages") or ([doc["commit_message"]] if doc.get("commit_message") else [])
    count = doc.get("commit_count") or len(messages)
    if messages:
        out.append(f"  commits ({count}):" if count > 1 else "  commit:")
        for message in messages:
            first, *rest = (message.strip() or "(empty message)").splitlines()
            more = f" (+{len(rest)} lines)" if rest else ""
            out.append(f"    {shown(first)}{more}")
    changes = doc.get("changes") or [{"path": p} for p in doc.get("changed_files", [])]
    out.append(f"  changed files ({len(changes)}):" if changes else "  changed files: none")
    for change in changes:
        notes = [change["class"]] if change.get("class") else []
        if change.get("no_fragments"):
            notes.append("no fragments")
        elif change.get("represented") is False:
            notes.append("not in the context")
        out.append(f"    {shown(change['path'])}" + (f"  [{', '.join(notes)}]" if notes else ""))
    for path in doc.get("deleted_files", []):
        out.append(f"    {shown(path)}  [deleted]")
    for rename in doc.get("renamed_files", []):
        out.append(f"    {shown(rename['from'])} -> {shown(rename['to'])}  [renamed]")
    if doc.get("lockfile_changes"):
        out.append("  lock files changed: " + ", ".join(shown(p) for p in doc["lockfile_changes"]))
    if doc.get("ignored_changes"):
        out.append("  changes left out (ignored): " + ", ".join(shown(p) for p in doc["ignored_changes"]))
    if doc.get("policy_excluded_count"):
        out.append(f"  files withheld by policy: {doc['policy_excluded_count']}")
    return out


def fragment_lines(fragment: dict) -> list[str]:
    head = f"    {fragment['lines']}  {fragment.get('kind', '')}"
    if fragment.get("symbol"):
        head += f" {shown(fragment['symbol'])}"
    out = [head]
    content = fragment.get("content")
    if content is None:
        return out
    body = content[:-1] if content.endswith("\n") else content
    rows = body.split("\n")
    first, _, last = fragment["lines"].partition("-")
    numbered = first.isdigit() and last.isdigit() and int(last) - int(first) + 1 == len(rows)
    width = len(last) if numbered else 0
    for i, row in enumerate(rows):
        label = f"{int(first) + i:>{width}}" if numbered else ""
        out.append(f"      {label} | {shown(row)}")
    return out


def by_file(fragments: list[dict], changed_paths: set[str]) -> list[str]:
    """The fragments in the document's order, under a line naming their file at each change of file."""
    out, path = [], None
    for f in fragments:
        if f["path"] != path:
            path = f["path"]
            out.append(f"  {shown(path)}" + ("  (changed file)" if path in changed_paths else ""))
        out += fragment_lines(f)
    return out


def fragments_section(doc: dict) -> list[str]:
    fragments = doc.get("fragments", [])
    changed = [f for f in fragments if f.get("role") == "changed"]
    related = [f for f in fragments if f.get("role") != "changed"]
    out = [f"Changed fragments ({len(changed)}): they hold the changed lines"]
    out += by_file(changed, set())
    out.append("")
    out.append(f"Related fragments ({len(related)}): scored against the change and chosen under the budget")
    latency = doc.get("latency") or {}
    if "candidate_count" in latency:
        pool = f"  out of {latency['candidate_count']:,} candidate fragments"
        emissions = latency.get("edge_emissions_by_category") or {}
        kinds = sorted(((v.get("deduped", 0), k) for k, v in emissions.items() if v.get("deduped")), reverse=True)
        if kinds:
            pool += " joined by links: " + ", ".join(f"{k} {n:,}" for n, k in kinds)
        out.append(pool)
    out += by_file(related, set(doc.get("changed_files", [])))
    return out


def limits_section(doc: dict) -> list[str]:
    out = ["Limits"]
    selection = (doc.get("provenance") or {}).get("selection")
    if selection:
        out.append(f"  budget: {selection.get('budget_tokens')} tokens, stopping threshold {selection.get('tau')}")
    coverage = doc.get("coverage")
    if not coverage:
        out.append("  nothing was cut short")
    else:
        status = coverage.get("status", "?")
        out.append(f"  status: {status}" + ("  (nothing was cut short)" if status == "complete" else ""))
        for key, title in (("limit_reasons", "cut short"), ("capped", "capped")):
            for reason in coverage.get(key, []):
                out.append(f"  {title}: {reason}: {LIMIT_REASONS.get(reason, 'see the document')}")
        for entry in coverage.get("limited_files", []):
            out.append(f"  limited file: {shown(entry.get('path', '?'))} ({entry.get('reason', '?')})")
        for path in coverage.get("lossy_files", []):
            out.append(f"  invalid UTF-8 replaced in: {shown(path)}")
        resources = coverage.get("resources") or {}
        if resources:
            out.append("  work: " + ", ".join(f"{k.replace('_', ' ')} {v:,}" for k, v in resources.items()))
    redactions = doc.get("redactions")
    if redactions and redactions.get("count"):
        kinds = ", ".join(redactions.get("categories", []))
        out.append(f"  credential-like texts replaced: {redactions['count']}" + (f" ({kinds})" if kinds else ""))
    return out


def render(doc: dict, requested_range: str) -> str:
    sections = [change_section(doc, requested_range), fragments_section(doc), limits_section(doc)]
    return "\n\n".join("\n".join(s).rstrip("\n") for s in sections) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("repo", nargs="?", default=str(pathlib.Path(__file__).resolve().parents[1]),
                        help="git working tree (default: the one this script belongs to)")
    parser.add_argument("--range", default="HEAD~1..HEAD",
                        help='diff range (default: the last commit; "" for the working tree against HEAD)')
    parser.add_argument("--budget", type=int, default=None, help="token budget (default: the engine's)")
    parser.add_argument("--list", action="store_true", help="list the fragments without their text")
    parser.add_argument("--json", action="store_true", help="print the whole context document as JSON")
    args = parser.parse_args()

    build, problem = load_engine()
    if problem:
        print(f"main_job: {problem}", file=sys.stderr)
        return EXIT_NO_MODULE
    try:
        doc = build(args.repo, args.range, budget_tokens=args.budget, no_content=args.list)
    except Exception as e:  # the module's GitError, ValueError, ComputeTimeoutError, ...
        print(f"main_job: {type(e).__name__}: {e}", file=sys.stderr)
        return EXIT_ERROR
    sys.stdout.reconfigure(errors="backslashreplace")
    if args.json:
        json.dump(doc, sys.stdout, indent=2, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(render(doc, args.range))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader went away (main_job.py | head): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)
