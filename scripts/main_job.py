"""Prints the context quarvel assembles for a change of a repository (by default the last commit of this
one): the change, then the changed and related fragments with where they are and why they were chosen,
then what was cut short. With --json it prints the whole context document instead."""
import argparse
import collections
import json
import os
import pathlib
import re
import subprocess
import sys

EXIT_ERROR = 1       # the request failed (not a repository, a range git cannot resolve, ...)
EXIT_NO_MODULE = 2   # the module, or its context function, is not there
# With QV_MAIN_JOB_ARGS_ONLY set (scripts/run.sh reads the arguments so before its set-up), the arguments are
# only read: 0 when the job may run, this when the call is answered already (--help), 2 for a wrong one.
EXIT_ANSWERED = 3

LAST_COMMIT = "HEAD~1..HEAD"

# What each limit reason of the document's coverage means, in a reader's words.
LIMIT_REASONS = {
    "file_too_large": "a file was too large: over its size cap, or its syntax tree would not fit in memory",
    "fragment_limit": "a file was cut into more fragments than its cap; the rest were dropped",
    "non_utf8_content": "a file held invalid UTF-8, which was replaced",
    "total_byte_limit": "the bytes read for parsing reached their cap",
    "candidate_limit": "the candidate file list, or a change of over 1,000 files, was cut at its cap",
    "edge_contribution_limit": "linking stopped at its cap on edge contributions",
    "edge_limit": "some fragments kept only their strongest out-going links",
    "need_limit": "the change needs more names than their cap; only the strongest were kept",
    "discovery_truncated": "the search for related files was skipped or cut short",
    "diffusion_truncated": "the score diffusion stopped before it converged",
    "deadline": "the request reached its deadline",
    "cancelled": "the request was cancelled",
    "read_failed": "a file or blob could not be read",
    "evidence_budget_exceeded": "a changed file has fragments but none fitted in the budget",
    "selection_budget_exceeded": "entries were dropped to fit the budget",
    "sanitization_redaction": "credential-like text was replaced in what is shown",
    "pattern_limit": "a text pattern met its match limit at some position; that position was skipped",
}

# What a per-file reason means where it applied only to files that do not concern the change (none of the
# changed files, the files shown, or a file importing a changed file's module): nothing shown was cut.
CAPPED_FILE_REASONS = {
    "file_too_large": "files that do not concern the change were too large to read or to parse",
    "fragment_limit": "files that do not concern the change were cut into more fragments than their cap",
    "non_utf8_content": "files that do not concern the change held invalid UTF-8, which was replaced",
}

# What each status of the coverage means. A request with no coverage at all met no limit.
STATUS_MEANINGS = {
    "complete": "no work was cut short; the caps below applied",
    "partial": "some work was cut short, as below",
    "degraded": "a changed file has fragments, but none of them fitted in the budget",
}

# What each change class tag of a changed file says about its edits.
CHANGE_CLASSES = {
    "content": "edits of several lines in a row: a change of content",
    "unknown": "only single-line edits, or none that git shows as text: not classified further",
    "mechanical": "only single-line version, tag or digest edits",
    "generated": "a generated file, by its header",
    "layout": "each run of changed lines, judged alone, differs only in white space, comments, quotes or the "
              "order of the imports it holds",
}

# A fragment cut from a file's lines without its syntax tree.
LINE_CUT_KINDS = {"chunk", "excerpt"}

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
_HUNK = re.compile(r"@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@")
_C_ESCAPES = {"a": 7, "b": 8, "t": 9, "n": 10, "v": 11, "f": 12, "r": 13, '"': 34, "\\": 92}


def shown(text) -> str:
    """Repository text made safe for a terminal: control bytes other than tab and line feed as \\xNN."""
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", str(text))


def load_engine():
    """The module, or an error message when the module or its context function is missing."""
    try:
        import _quarvel
    except ImportError as e:
        return None, (f"the _quarvel module cannot be imported ({e}); build and install it with "
                      "scripts/run.sh, or point PYTHONPATH at a build tree")
    if not callable(getattr(_quarvel, "build_diff_context", None)):
        return None, f"the _quarvel module at {getattr(_quarvel, '__file__', '?')} has no build_diff_context"
    return _quarvel, None


def git_answer(repo: str, *args: str) -> str | None:
    """What git prints for a question about the repository, or None when it refuses."""
    try:
        done = subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True, errors="surrogateescape",
                              timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def last_commit_range(repo: str) -> tuple[str, str | None, str | None]:
    """The range of the last commit: (range, how to name it, a problem to report instead).

    A first commit has no parent to diff against: its tree is read against the empty tree. A repository
    without a commit, or whose last commit's parent a shallow clone left out, is a problem that names what to
    give instead. Anything else (not a repository, ...) is left to the engine to report."""
    if git_answer(repo, "rev-parse", "--git-dir") is None or git_answer(repo, "rev-parse", "--verify", "--quiet",
                                                                         "HEAD~1^{commit}") is not None:
        return LAST_COMMIT, None, None
    head = git_answer(repo, "rev-parse", "--verify", "--quiet", "HEAD^{commit}")
    if head is None:
        return LAST_COMMIT, None, ("the repository has no commit yet: give --range '' for its working tree "
                                   "against nothing")
    if git_answer(repo, "rev-parse", "--is-shallow-repository") == "true":
        return LAST_COMMIT, None, ("the parent of the last commit is not in this shallow clone: fetch it "
                                   "(git fetch --deepen=1) or give --range")
    tree = git_answer(repo, "rev-parse", "--verify", "--quiet", "HEAD^{tree}")
    empty = git_answer(repo, "hash-object", "-t", "tree", "/dev/null")
    if not tree or not empty:
        return LAST_COMMIT, None, None
    return f"{empty}..{tree}", f"the first commit, {head[:12]} (its files against no files)", None


def diff_path(text: str) -> str | None:
    """The path of a `+++ ` line of git's patch: its "b/" prefix gone, a quoted name read back, None for
    /dev/null."""
    text = text.rstrip("\t")
    if text.startswith('"') and text.endswith('"') and len(text) >= 2:
        body, raw, i = text[1:-1], bytearray(), 0
        while i < len(body):
            c = body[i]
            if c == "\\" and i + 1 < len(body):
                if body[i + 1] in "01234567":
                    digits = re.match(r"[0-7]{1,3}", body[i + 1:]).group()
                    raw.append(int(digits, 8) & 0xFF)
                    i += 1 + len(digits)
                else:
                    raw.append(_C_ESCAPES.get(body[i + 1], ord(body[i + 1])))
                    i += 2
                continue
            raw += c.encode("utf-8", "surrogateescape")
            i += 1
        text = raw.decode("utf-8", "replace")
    if text == "/dev/null":
        return None
    return text[2:] if text.startswith("b/") else text


def added_lines(patch: str) -> dict[str, set[int]]:
    """The lines, numbered in the new text, that a patch adds or changes, by path."""
    marks: dict[str, set[int]] = collections.defaultdict(set)
    path, line, in_hunk = None, 0, False
    for row in patch.split("\n"):
        if row.startswith("diff "):
            path, in_hunk = None, False
        elif not in_hunk and row.startswith("+++ "):
            path = diff_path(row[4:])
        elif row.startswith("@@"):
            hunk = _HUNK.match(row)
            in_hunk = hunk is not None
            line = int(hunk.group(1)) if hunk else 0
        elif in_hunk and path is not None:
            if row.startswith("+"):
                marks[path].add(line)
                line += 1
            elif row.startswith(" ") or row == "":
                line += 1
            # "-" (a removed line) and "\\ No newline at end of file" take no line of the new text
    return dict(marks)


class EveryLine:
    """The marks of a file the change adds whole: every line."""

    def __contains__(self, line) -> bool:
        return True


def untracked(top: str, paths: list[str]) -> set[str]:
    """Which of the paths (from the top of the work tree) git does not track: the files of the working tree
    that a change read against it adds, which its patch leaves out."""
    if not paths:
        return set()
    try:
        done = subprocess.run(["git", "--literal-pathspecs", "-C", top, "ls-files", "-z", "--", *paths],
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return set()
    if done.returncode != 0:
        return set()
    tracked = {os.fsdecode(p) for p in done.stdout.split(b"\0") if p}
    return {p for p in paths if p not in tracked}


def changed_line_marks(engine, repo: str, requested_range: str, doc: dict, top: str | None) -> dict | None:
    """The added or changed lines of the change by path, read from the engine's own patch of the range (the
    text it discloses), or None when the patch cannot be had. A change of the working tree also adds the
    files git does not track, which no patch holds: each of their lines is marked."""
    get_patch = getattr(engine, "get_raw_diff_text", None)
    if not callable(get_patch):
        return None
    try:
        patch = get_patch(repo, requested_range)[0]
    except Exception:  # the marks are a help to the reader; the context is shown without them
        return None
    marks: dict = added_lines(patch)
    if top and ((doc.get("provenance") or {}).get("input") or {}).get("working_tree"):
        for path in untracked(top, [p for p in doc.get("changed_files", []) if p not in marks]):
            marks[path] = EveryLine()
    return marks


def folder_lines(repo: str, top: str | None) -> list[str]:
    """The folder the report read: the work tree, and where REPO lies below its top, what the engine does with
    that (it reads the folder's files alone, as if they were the request's `paths`)."""
    if not top:
        return []
    given, top_real = os.path.realpath(repo), os.path.realpath(top)
    if given == top_real:
        return [f"  work tree: {shown(top)}"]
    rel = os.path.relpath(given, top_real)
    return [f"  work tree: {shown(top)}, read from REPO {shown(repo)}, a folder inside it: only the files under "
            f"{shown(rel)}/ are read (the change and the related files); paths are shown from the top"]


def change_section(doc: dict, requested_range: str, range_name: str | None = None,
                   folder: list[str] = ()) -> list[str]:
    out = [f"Change in {shown(doc.get('name', '?'))}", *folder]
    inp = (doc.get("provenance") or {}).get("input") or {}
    if range_name:
        out.append(f"  range: {shown(range_name)}")
    elif not requested_range:
        # HEAD, or on a repository without a commit, nothing: every file is added.
        base = inp.get("base")
        against = f"HEAD ({base[:12]})" if base else "no files (the repository has no commit yet)"
        out.append(f"  range: the working tree against {against}")
    elif inp.get("working_tree"):
        # A revision or a duration window: the working tree against that commit (no commit: no files).
        base = inp.get("base")
        against = base[:12] if base else "no files"
        out.append(f"  range: {shown(requested_range)} (the working tree against {against})")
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
    classes = [c for c in CHANGE_CLASSES if any(change.get("class") == c for change in changes)]
    for name in classes:
        out.append(f"  [{name}]: {CHANGE_CLASSES[name]}")
    if doc.get("lockfile_changes"):
        out.append("  lock files changed: " + ", ".join(shown(p) for p in doc["lockfile_changes"]))
    if doc.get("ignored_changes"):
        out.append("  changes left out (ignored): " + ", ".join(shown(p) for p in doc["ignored_changes"]))
    if doc.get("policy_excluded_count"):
        out.append(f"  files withheld by policy: {doc['policy_excluded_count']}")
    return out


def fragment_lines(fragment: dict, marked=frozenset()) -> list[str]:
    """A fragment's place and kind, then its text numbered by line, a `>` before each line the change added
    or changed."""
    head = f"    {fragment['lines']}  {fragment.get('kind', '')}"
    if fragment.get("symbol"):
        head += f" {shown(fragment['symbol'])}"
    out = [head]
    content = fragment.get("content")
    if content is None:
        return out
    body = content[:-1] if content.endswith("\n") else content
    rows = body.split("\n")
    first, dash, last = fragment["lines"].partition("-")
    last = last if dash else first
    numbered = first.isdigit() and last.isdigit() and int(last) - int(first) + 1 == len(rows)
    width = len(last) if numbered else 0
    for i, row in enumerate(rows):
        label = f"{int(first) + i:>{width}}" if numbered else ""
        mark = ">" if numbered and int(first) + i in marked else " "
        out.append(f"    {mark} {label} | {shown(row)}")
    return out


def by_file(fragments: list[dict], changed_paths: set[str], marks: dict) -> list[str]:
    """The fragments in the document's order, under a line naming their file at each change of file."""
    out, path = [], None
    for f in fragments:
        if f["path"] != path:
            path = f["path"]
            out.append(f"  {shown(path)}" + ("  (changed file)" if path in changed_paths else ""))
        out += fragment_lines(f, marks.get(path, frozenset()))
    return out


def fragments_section(doc: dict, marks: dict | None) -> list[str]:
    fragments = doc.get("fragments", [])
    changed = [f for f in fragments if f.get("role") == "changed"]
    related = [f for f in fragments if f.get("role") != "changed"]
    shows_text = any("content" in f for f in fragments)
    legend = ", each line the change added or changed marked >" if marks is not None and shows_text else ""
    out = [f"Changed fragments ({len(changed)}): they hold the changed lines{legend}"]
    out += by_file(changed, set(), marks or {})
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
    out += by_file(related, set(doc.get("changed_files", [])), marks or {})
    return out


def capped_meaning(reason: str, doc: dict) -> str:
    """What a cap that applied did, with the document's own counts where it has them."""
    if reason in CAPPED_FILE_REASONS:
        return CAPPED_FILE_REASONS[reason]
    latency = doc.get("latency") or {}
    if reason == "edge_limit" and latency.get("nodes_capped"):
        return (f"{latency['nodes_capped']:,} fragments kept only their {latency.get('max_out_edges_per_node', '?')} "
                f"strongest out-going links ({latency.get('edges_dropped_by_cap', 0):,} links dropped)")
    return LIMIT_REASONS.get(reason, "see the document")


def limited_file_meaning(entry: dict, doc: dict) -> str:
    """What a limit did to one file; for a file too large, whether it was read and cut into lines without a
    tree (its fragments are line cuts) or not read at all (none of it is shown)."""
    reason = entry.get("reason", "?")
    if reason != "file_too_large":
        return reason
    kinds = {f.get("kind") for f in doc.get("fragments", []) if f.get("path") == entry.get("path")}
    if not kinds:
        return f"{reason}: over its size cap, not read; none of it is shown"
    if kinds <= LINE_CUT_KINDS:
        return f"{reason}: read, but its syntax tree would not fit in memory: cut into lines without one"
    return f"{reason}: part of it was over a size cap or could not be parsed with its tree"


def limits_section(doc: dict) -> list[str]:
    out = ["Limits"]
    selection = (doc.get("provenance") or {}).get("selection")
    if selection:
        out.append(f"  budget: {selection.get('budget_tokens')} tokens, stopping threshold {selection.get('tau')}")
    coverage = doc.get("coverage")
    if not coverage:
        out.append("  no limit applied: nothing was cut short")
    else:
        status = coverage.get("status", "?")
        meaning = STATUS_MEANINGS.get(status)
        out.append(f"  status: {status}" + (f" ({meaning})" if meaning else ""))
        for reason in coverage.get("limit_reasons", []):
            out.append(f"  cut short: {reason}: {LIMIT_REASONS.get(reason, 'see the document')}")
        for reason in coverage.get("capped", []):
            out.append(f"  capped: {reason}: {capped_meaning(reason, doc)}")
        for entry in coverage.get("limited_files", []):
            out.append(f"  limited file: {shown(entry.get('path', '?'))} ({limited_file_meaning(entry, doc)})")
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


def render(doc: dict, requested_range: str, marks: dict | None = None, range_name: str | None = None,
           folder: list[str] = ()) -> str:
    sections = [change_section(doc, requested_range, range_name, folder), fragments_section(doc, marks),
                limits_section(doc)]
    return "\n\n".join("\n".join(s).rstrip("\n") for s in sections) + "\n"


def budget(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of tokens: {text!r}") from None
    if not 0 <= value < 1 << 32:
        raise argparse.ArgumentTypeError(f"a budget is from 0 to 4294967295 tokens: {text!r}")
    return value


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    """The job's arguments. The usage names the command the job was started by (QV_MAIN_JOB_PROG, which
    scripts/run.sh sets)."""
    parser = argparse.ArgumentParser(prog=os.environ.get("QV_MAIN_JOB_PROG") or None, description=__doc__,
                                     add_help=False)
    parser.add_argument("-h", "--help", action="store_true", help="show this help and exit")
    parser.add_argument("repo", metavar="REPO", nargs="?", default=str(pathlib.Path(__file__).resolve().parents[1]),
                        help="git working tree (default: the one this script belongs to)")
    parser.add_argument("--range", metavar="RANGE", default=None,
                        help=f"diff range: A..B or A...B (either: from where A and B meet to B); a revision "
                             f"(the working tree against it); --cached (written --range=--cached: the staged "
                             f"change); a duration window such as 24h or 1h30m (the working tree against the "
                             f"last commit before it); \"\" "
                             f"(the working tree against HEAD); default: the last commit ({LAST_COMMIT}; a "
                             f"first commit: its files)")
    parser.add_argument("--budget", metavar="N", type=budget, default=None, help="token budget (default: the engine's, 8000 to 48000 by the size of the change)")
    parser.add_argument("--list", action="store_true", help="list the fragments without their text")
    parser.add_argument("--json", action="store_true", help="print the whole context document as JSON")
    args = parser.parse_args(argv)
    args.help_text = parser.format_help() if args.help else None
    if not args.help and not os.path.isdir(args.repo):
        parser.error(f"REPO {args.repo!r} is not a folder")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.help_text:
        sys.stdout.write(args.help_text)
        return EXIT_ANSWERED if os.environ.get("QV_MAIN_JOB_ARGS_ONLY") else 0
    if os.environ.get("QV_MAIN_JOB_ARGS_ONLY"):
        return 0

    engine, problem = load_engine()
    if problem:
        print(f"main_job: {problem}", file=sys.stderr)
        return EXIT_NO_MODULE
    requested, range_name = args.range, None
    if requested is None:
        requested, range_name, problem = last_commit_range(args.repo)
        if problem:
            print(f"main_job: {problem}", file=sys.stderr)
            return EXIT_ERROR
    try:
        doc = engine.build_diff_context(args.repo, requested, budget_tokens=args.budget, no_content=args.list)
    except Exception as e:  # the module's GitError, ValueError, ComputeTimeoutError, MemoryError, ...
        print(f"main_job: {type(e).__name__}: {e}", file=sys.stderr)
        return EXIT_ERROR
    sys.stdout.reconfigure(errors="backslashreplace")
    if args.json:
        json.dump(doc, sys.stdout, indent=2, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        top = git_answer(args.repo, "rev-parse", "--show-toplevel")
        marks = None if args.list else changed_line_marks(engine, args.repo, requested, doc, top)
        sys.stdout.write(render(doc, requested, marks, range_name, folder_lines(args.repo, top)))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader went away (main_job.py | head): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)
