"""The context road from Python: build_diff_context on both roads, the scored state and its selections,
the argument checks that run before any git process, error mapping, and requests on several threads."""

import gc
import json
import math
import os
import pathlib
import sys
import threading

import pytest

import _quarvel as q

CORE_V1 = '''"""Arithmetic helpers."""


def add(a, b):
    return a + b


def mul(a, b):
    total = 0
    for _ in range(b):
        total = add(total, a)
    return total
'''

CORE_V2 = CORE_V1.replace("    return a + b\n", "    result = a + b\n    return result\n")

UTIL = '''from pkg.core import add, mul


def square(x):
    return mul(x, x)


def inc(x):
    return add(x, 1)
'''

TESTS = '''from pkg.core import add


def test_add():
    assert add(1, 2) == 3
'''

GUIDE_V1 = "# Guide\n\nUse `add` to sum two numbers.\n"
GUIDE_V2 = GUIDE_V1 + "\nUse `mul` to multiply.\n"

LATENCY_KEYS = [
    "pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms", "parse_discovered_ms",
    "tokenization_ms", "graph_build_ms", "scoring_selection_ms", "total_ms", "scoring_ms", "selection_ms",
    "candidate_count", "edge_count", "greedy_iters", "edges_before_cap", "edges_dropped_by_cap", "nodes_capped",
    "max_out_edges_per_node", "ppr_truncated", "ppr_forward_pushes", "ppr_backward_pushes",
    "stopping_certificate", "peak_rss_bytes", "edge_emissions_by_category",
]


@pytest.fixture
def project(repo):
    """Two commits: the second changes `add` and the guide."""
    repo.write("pkg/__init__.py", "")
    repo.write("pkg/core.py", CORE_V1)
    repo.write("pkg/util.py", UTIL)
    repo.write("tests/test_core.py", TESTS)
    repo.write("docs/guide.md", GUIDE_V1)
    repo.commit("initial")
    repo.write("pkg/core.py", CORE_V2)
    repo.write("docs/guide.md", GUIDE_V2)
    repo.commit("Keep the sum in a local")
    return repo


def paths_of(result):
    return {f["path"] for f in result["fragments"]}


def stable(result):
    """The result without its timings, which differ from run to run."""
    out = dict(result)
    out.pop("latency", None)
    return out


# --------------------------------------------------------------------------------------------------
# The scored road and the full road.

@pytest.mark.parametrize("mode", q.SCORING_MODES)
def test_scored_road_in_every_mode(project, mode):
    result = q.build_diff_context(project.root, "HEAD~1..HEAD", scoring_mode=mode.upper())
    assert list(result)[:3] == ["schema", "name", "type"]
    assert result["schema"] == "quarvel.context.v1"
    assert result["type"] == "diff_context"
    assert result["name"] == pathlib.Path(project.root).name
    assert result["commit_message"] == "Keep the sum in a local"
    assert sorted(result["changed_files"]) == ["docs/guide.md", "pkg/core.py"]
    assert result["fragment_count"] == len(result["fragments"]) > 0
    changed = [f for f in result["fragments"] if f.get("role") == "changed"]
    assert any(f["path"] == "pkg/core.py" and "result = a + b" in f["content"] for f in changed)
    assert list(result)[-1] == "latency"
    assert list(result["latency"]) == LATENCY_KEYS
    assert isinstance(result["latency"]["ppr_truncated"], bool)
    for change in result["changes"]:
        assert list(change)[:3] == ["path", "class", "represented"]
        assert change.get("no_fragments", True) is True


def test_no_content_leaves_out_the_texts(project):
    with_text = q.build_diff_context(project.root, "HEAD~1..HEAD")
    without = q.build_diff_context(project.root, "HEAD~1..HEAD", no_content=True)
    assert all("content" in f for f in with_text["fragments"])
    assert all("content" not in f for f in without["fragments"])
    assert [(f["path"], f["lines"]) for f in without["fragments"]] == \
        [(f["path"], f["lines"]) for f in with_text["fragments"]]


def test_full_road_presents_changed_files_whole(project):
    project.write("notes.txt", "untracked notes\n")
    result = q.build_diff_context(project.root, "HEAD~1..HEAD", full=True)
    assert paths_of(result) == {"pkg/core.py", "docs/guide.md"}  # a range never lists untracked files
    assert result["latency"].keys() == {"total_ms"}
    assert result["latency"]["total_ms"] >= 0
    assert "provenance" not in result
    core = "".join(f["content"] for f in result["fragments"] if f["path"] == "pkg/core.py")
    assert "def mul" in core and "result = a + b" in core
    assert "content" not in q.build_diff_context(project.root, "HEAD~1..HEAD", full=True,
                                                 no_content=True)["fragments"][0]


def test_working_tree_changes_and_untracked_files(project):
    project.write("pkg/util.py", UTIL + "\n\ndef dec(x):\n    return add(x, -1)\n")
    project.write("notes.md", "# Notes\n\nsome words\n")
    scored = q.build_diff_context(project.root, "")
    assert "pkg/util.py" in paths_of(scored)
    full = q.build_diff_context(project.root, "", full=True)
    assert {"pkg/util.py", "notes.md"} <= paths_of(full)


def test_full_road_ignores_alpha_and_tau_but_checks_the_mode(project):
    q.build_diff_context(project.root, "HEAD~1..HEAD", full=True, alpha=7.0, tau=-1.0)
    with pytest.raises(ValueError, match="^unknown scoring_mode 'nope'"):
        q.build_diff_context(project.root, "HEAD~1..HEAD", full=True, scoring_mode="nope")


@pytest.mark.parametrize("full", [False, True])
def test_paths_restrict_the_change_set(project, full):
    result = q.build_diff_context(project.root, "HEAD~1..HEAD", full=full, paths=["docs"])
    assert result["changed_files"] == ["docs/guide.md"]
    assert all(f["path"].startswith("docs/") for f in result["fragments"] if f.get("role") == "changed")


def test_budget_bounds_the_selection(project):
    small = q.build_diff_context(project.root, "HEAD~1..HEAD", budget_tokens=0)
    large = q.build_diff_context(project.root, "HEAD~1..HEAD", budget_tokens=100000)
    assert len(small["fragments"]) <= len(large["fragments"])


# --------------------------------------------------------------------------------------------------
# Checks before any work, and errors.

@pytest.mark.parametrize("kwargs, exc, message", [
    ({"scoring_mode": " ego"}, ValueError, "unknown scoring_mode ' ego': expected one of ppr|ego|bm25|rrf|pit"),
    ({"scoring_mode": "Foo"}, ValueError, "unknown scoring_mode 'foo': expected one of ppr|ego|bm25|rrf|pit"),
    ({"tau": -0.5}, RuntimeError, "tau must be a finite value >= 0, got -0.5"),
    ({"tau": -1.0}, RuntimeError, "tau must be a finite value >= 0, got -1"),
    ({"tau": math.nan}, RuntimeError, "tau must be a finite value >= 0, got NaN"),
    ({"tau": math.inf}, RuntimeError, "tau must be a finite value >= 0, got inf"),
    ({"tau": -math.inf}, RuntimeError, "tau must be a finite value >= 0, got -inf"),
])
def test_refusals_before_any_git_process(project, git_log, kwargs, exc, message):
    with pytest.raises(exc) as e:
        q.build_diff_context(project.root, "HEAD~1..HEAD", **kwargs)
    assert str(e.value) == message
    assert not git_log.exists()
    if exc is ValueError:
        with pytest.raises(ValueError):
            q.compute_scored_state(project.root, "HEAD~1..HEAD", **kwargs)
        assert not git_log.exists()


@pytest.mark.parametrize("kwargs, exc, message, param", [
    ({"budget_tokens": -1}, OverflowError, "out of range integral type conversion attempted", "budget_tokens"),
    ({"budget_tokens": 4294967296}, OverflowError, "out of range integral type conversion attempted",
     "budget_tokens"),
    ({"timeout": -1}, OverflowError, None, "timeout"),
    ({"timeout": 1.5}, TypeError, None, "timeout"),
    ({"alpha": None}, TypeError, "'None' is not an instance of 'float'", "alpha"),
    ({"no_content": 1}, TypeError, "'int' object is not an instance of 'bool'", "no_content"),
    ({"full": None}, TypeError, None, "full"),
    ({"paths": "docs"}, TypeError, None, "paths"),
    ({"paths": None}, TypeError, None, "paths"),
    ({"root_dir": None}, TypeError, None, "root_dir"),
])
def test_argument_errors_name_the_parameter(git_log, kwargs, exc, message, param):
    args = {"root_dir": "/nonexistent", "diff_range": ""}
    args.update(kwargs)
    with pytest.raises(exc) as e:
        q.build_diff_context(**args)
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]
    assert not git_log.exists()


def test_accepted_argument_forms(project):
    result = q.build_diff_context(project.root, "HEAD~1..HEAD", None, 0.5, 0.0, False, False, "bm25", 60,
                                  ("pkg", "docs"))
    assert result["schema"] == "quarvel.context.v1"
    q.build_diff_context(root_dir=project.root, diff_range="HEAD~1..HEAD", tau=-0.0)


@pytest.mark.parametrize("alpha, shown", [(1.0, "1"), (0.0, "0"), (math.nan, "NaN")])
def test_alpha_outside_the_open_interval(project, alpha, shown):
    with pytest.raises(RuntimeError) as e:
        q.build_diff_context(project.root, "HEAD~1..HEAD", alpha=alpha)
    assert str(e.value) == f"alpha must be in (0, 1), got {shown}"
    with pytest.raises(RuntimeError):
        q.compute_scored_state(project.root, "HEAD~1..HEAD", alpha=alpha)


def test_git_failures_raise_git_error(tmp_path, project):
    outside = tmp_path / "plain"
    outside.mkdir()
    for call in (lambda: q.build_diff_context(str(outside), ""),
                 lambda: q.build_diff_context(str(outside), "", full=True),
                 lambda: q.compute_scored_state(str(outside), ""),
                 lambda: q.build_diff_context(project.root, "HEAD~1..no-such-branch")):
        with pytest.raises(q.GitError) as e:
            call()
        assert type(e.value) is q.GitError and str(e.value)


def test_the_callers_words_are_screened_in_documents_and_errors(tmp_path, make_repo):
    # The repository's own folder is named like a credential, and so are a revision and a missing root.
    token = "ghp_" + "Zx9Y" * 9
    repo = make_repo()
    root = tmp_path / token
    os.rename(repo.path, root)
    repo.path = root
    repo.write("m.py", "def only():\n    return 1\n")
    repo.commit("one")
    repo.write("m.py", "def only():\n    return 2\n")
    repo.commit("two")
    texts = {
        "context": json.dumps(q.build_diff_context(repo.root, "HEAD~1..HEAD")),
        "locate": q.build_locate(repo.root, "HEAD~1..HEAD"),
        "impact": q.build_impact(repo.root, "HEAD~1..HEAD"),
        "impact markdown": q.build_impact(repo.root, "HEAD~1..HEAD", markdown=True),
    }
    plain = tmp_path / "plain" / token
    plain.mkdir(parents=True)
    for name, call in (("not a repository", lambda: q.build_diff_context(str(plain), "")),
                       ("bad revision", lambda: q.build_diff_context(repo.root, token + "..HEAD")),
                       ("impact bad revision", lambda: q.build_impact(repo.root, token)),
                       ("missing root", lambda: q.build_diff_context(str(tmp_path / "gone" / token), ""))):
        with pytest.raises(Exception) as e:
            call()
        texts[name] = str(e.value)
    for name, text in texts.items():
        assert token not in text, name
    assert "REDACTED:github_token" in texts["context"] and "REDACTED:github_token" in texts["bad revision"]


# --------------------------------------------------------------------------------------------------
# Scored state.

def test_scored_state_serves_several_selections(project):
    state = q.compute_scored_state(project.root, "HEAD~1..HEAD", scoring_mode="ppr")
    assert type(state) is q.PyScoredState
    small = q.select_with_params(state, 2000)
    large = q.select_with_params(state, budget_tokens=8000, tau=0.0)
    again = q.select_with_params(state, 2000)
    assert stable(again) == stable(small)
    assert small["schema"] == large["schema"] == "quarvel.context.v1"
    assert list(small["latency"]) == LATENCY_KEYS
    bare = q.select_with_params(state, no_content=True)
    assert all("content" not in f for f in bare["fragments"])
    # The state and the whole road agree on what they select.
    whole = q.build_diff_context(project.root, "HEAD~1..HEAD", scoring_mode="ppr", budget_tokens=2000)
    assert stable(whole)["fragments"] == small["fragments"]


def test_state_without_candidates_still_yields_a_dict(repo):
    repo.write("a.txt", "one\n")
    repo.commit("initial")
    state = q.compute_scored_state(repo.root, "")  # a clean working tree: nothing changed
    result = q.select_with_params(state)
    assert result["fragment_count"] == 0 and result["fragments"] == []
    assert isinstance(result["latency"], dict)


@pytest.fixture
def parsed_but_no_candidates(repo):
    """A deleted module: its importer is found and parsed, but nothing of it scores, so the scored state
    holds fragments and no candidate."""
    repo.write("util.py", "def helper(x):\n    return x + 1\n")
    repo.write("app.py", "import util\n\n\ndef run(v):\n    return util.helper(v)\n")
    repo.commit("initial")
    (repo.path / "util.py").unlink()
    repo.commit("drop util")
    return repo


@pytest.mark.parametrize("road", ["build_diff_context", "select_with_params"])
def test_a_state_without_candidates_is_assembled_without_selection(parsed_but_no_candidates, road):
    root = parsed_but_no_candidates.root
    if road == "build_diff_context":
        result = q.build_diff_context(root, "HEAD~1..HEAD", budget_tokens=500)
    else:
        result = q.select_with_params(q.compute_scored_state(root, "HEAD~1..HEAD"), budget_tokens=500)
    assert result["deleted_files"] == ["util.py"] and result["fragments"] == []
    assert "selection" not in result["provenance"]
    assert "candidate_count" not in result.get("latency", {})


def test_locate_of_a_state_without_candidates_has_the_empty_selection(parsed_but_no_candidates):
    doc = json.loads(q.build_locate(parsed_but_no_candidates.root, "HEAD~1..HEAD"))
    assert doc["items"] == [] and doc["budget_tokens"] == 0
    assert doc["provenance"]["selection"] == {"budget_tokens": 0, "tau": 0.05, "gate": "none"}


def test_scored_state_class_contract():
    cls = q.PyScoredState
    assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == "PyScoredState"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError) as e:
        q.select_with_params({})
    assert e.value.__notes__ == ["while processing 'state'"]
    assert str(e.value) == "'dict' object is not an instance of 'PyScoredState'"


def run_on_thread(fn):
    box = {}

    def target():
        try:
            box["value"] = fn()
        except BaseException as exc:  # noqa: B902 - the panic exception is what is looked for
            box["error"] = exc

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return box


def test_state_is_bound_to_its_thread(project):
    state = q.compute_scored_state(project.root, "HEAD~1..HEAD")
    box = run_on_thread(lambda: q.select_with_params(state))
    err = box["error"]
    assert not isinstance(err, Exception) and isinstance(err, BaseException)
    assert "_quarvel::pybridge::PyScoredState is unsendable, but sent to another thread" in str(err)
    # Still usable on its own thread.
    assert q.select_with_params(state)["schema"] == "quarvel.context.v1"


def test_state_dropped_on_another_thread_reports_unraisable(project, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info.exc_value))
    holder = [q.compute_scored_state(project.root, "HEAD~1..HEAD")]
    run_on_thread(lambda: holder.clear())
    gc.collect()
    assert len(seen) == 1 and type(seen[0]) is RuntimeError
    assert str(seen[0]) == "_quarvel::pybridge::PyScoredState is unsendable, but is being dropped on another thread"
    # Dropped on its own thread: nothing reported.
    state = q.compute_scored_state(project.root, "HEAD~1..HEAD")
    del state
    gc.collect()
    assert len(seen) == 1


# --------------------------------------------------------------------------------------------------
# Several threads at once.

def test_eight_threads_match_serial_runs(project):
    modes = ["ego", "ppr", "bm25", "rrf", "pit", "ego", "ppr", "bm25"]

    def request(i):
        if i % 2:
            return q.build_diff_context(project.root, "HEAD~1..HEAD", scoring_mode=modes[i], budget_tokens=3000)
        state = q.compute_scored_state(project.root, "HEAD~1..HEAD", scoring_mode=modes[i])
        return q.select_with_params(state, 3000)

    serial = [stable(request(i)) for i in range(8)]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def worker(i):
        barrier.wait()
        results[i] = stable(request(i))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


def test_a_fifo_in_the_working_tree_is_skipped_and_noted(repo):
    repo.write("a.py", "def f():\n    return 1\n")
    repo.write("b.py", "x = 1\n")
    repo.commit("initial")
    repo.write("a.py", "def f():\n    return 2\n")
    (repo.path / "b.py").unlink()
    os.mkfifo(repo.path / "b.py")  # a tracked file replaced by a FIFO nobody writes to
    roads = {
        "context": lambda: q.build_diff_context(repo.root, "", timeout=30),
        "full": lambda: q.build_diff_context(repo.root, "", full=True, timeout=30),
        "locate": lambda: json.loads(q.build_locate(repo.root, "", timeout=30)),
        "impact": lambda: json.loads(q.build_impact(repo.root, "", timeout=30)),
        "raw": lambda: q.get_raw_diff_text(repo.root, ""),
    }
    results = {}

    def run():
        for name, road in roads.items():
            try:
                results[name] = road()
            except Exception as e:  # noqa: BLE001 (reported below, road by road)
                results[name] = e

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(120)
    assert not worker.is_alive(), "a road blocked on the FIFO"
    for name, result in results.items():
        assert not isinstance(result, Exception), f"{name}: {result!r}"
    assert "return 2" in results["raw"][0]
    assert [f["path"] for f in results["context"]["fragments"]] == ["a.py"]
    for name in ("context", "full"):
        noted = results[name]["coverage"]["limited_files"]
        assert {"path": "b.py", "reason": "read_failed"} in noted, name
    assert {"path": "b.py", "reason": "read_failed"} in results["locate"]["coverage"]["limited_files"]
    assert "a.py" in results["impact"]["changed_files"]


TOKEN = "ghp_" + "a1B2" * 9


@pytest.mark.parametrize("road", ["scored", "full", "without selection"])
def test_token_shaped_paths_are_redacted_on_every_road(repo, road):
    repo.write(f"{TOKEN}/{TOKEN}.py", f"def {TOKEN}(x):\n    return x + 1\n")
    repo.write("keep.txt", "one\n")
    repo.commit("initial")
    if road == "without selection":
        (repo.path / TOKEN / f"{TOKEN}.py").unlink()  # a deleted file: nothing left to select
    else:
        repo.write(f"{TOKEN}/{TOKEN}.py", f"def {TOKEN}(x):\n    return x + 2\n")
    result = q.build_diff_context(repo.root, "", full=road == "full")
    text = json.dumps(result)
    assert TOKEN not in text
    assert "[REDACTED:github_token]/[REDACTED:github_token].py" in text
    assert result["redactions"]["categories"] == ["github_token"]


@pytest.mark.parametrize("road", ["scored", "full", "without selection", "locate", "impact"])
def test_a_token_shaped_repository_name_is_redacted_on_every_road(repo, tmp_path, road):
    # The document's "name" is the repository folder's name: it leaves the engine screened like any path.
    repo.path = repo.path.rename(tmp_path / TOKEN)
    repo.write("a.py", "def f(x):\n    return x + 1\n")
    repo.commit("initial")
    if road == "without selection":
        (repo.path / "a.py").unlink()
    else:
        repo.write("a.py", "def f(x):\n    return x + 2\n")
    if road == "locate":
        document = json.loads(q.build_locate(repo.root, ""))
    elif road == "impact":
        document = json.loads(q.build_impact(repo.root, ""))
    else:
        document = q.build_diff_context(repo.root, "", full=road == "full")
    assert TOKEN not in json.dumps(document)
    assert document["name"] == "[REDACTED:github_token]"


@pytest.mark.parametrize("full", [False, True])
def test_token_shaped_paths_are_redacted_in_the_coverage(repo, full):
    repo.write(f"{TOKEN}.py", "x = 1\n")
    repo.commit("initial")
    repo.write(f"{TOKEN}.py", b"x = '\xff'\n\n\ndef f():\n    return 2\n")  # not UTF-8: a lossy file
    coverage = q.build_diff_context(repo.root, "", full=full)["coverage"]
    assert coverage["lossy_files"] == ["[REDACTED:github_token].py"]
    assert {"path": "[REDACTED:github_token].py", "reason": "non_utf8_content"} in coverage["limited_files"]


NOT_UTF8 = os.fsdecode(b"caf\xe9.py")  # a name whose bytes are not UTF-8
NOT_UTF8_V1 = "def alpha():\n    return 1\n\n\ndef beta():\n    return alpha()\n"
NOT_UTF8_V2 = NOT_UTF8_V1.replace("return 1", "return 11")


@pytest.mark.parametrize("how", ["commit", "working tree", "untracked"])
@pytest.mark.parametrize("full", [False, True])
def test_a_changed_file_whose_name_is_not_utf8_gets_its_fragments(repo, how, full):
    repo.write("main.py", "from caf import alpha\n\n\ndef gamma():\n    return alpha() + 2\n")
    if how != "untracked":
        repo.write(NOT_UTF8, NOT_UTF8_V1)
    repo.commit("initial")
    repo.write(NOT_UTF8, NOT_UTF8_V2)
    if how == "commit":
        repo.commit("change")
    result = q.build_diff_context(repo.root, "HEAD~1..HEAD" if how == "commit" else "", full=full)
    shown = "caf\ufffd.py"
    assert result["changed_files"] == [shown]
    (entry,) = [c for c in result["changes"] if c["path"] == shown]
    assert entry["represented"] and not entry.get("no_fragments")
    lines = [(f.get("start_line"), f.get("end_line")) for f in result["fragments"] if f["path"] == shown]
    assert lines, result["fragments"]


@pytest.mark.parametrize("rules, rule", [(".gitignore", NOT_UTF8.encode("utf-8", "surrogateescape")),
                                         (".quarvel/ignore", b"caf?.py")])
@pytest.mark.parametrize("how", ["changed", "related"])
def test_a_withheld_file_whose_name_is_not_utf8_stays_out(repo, rules, rule, how):
    # The rule names the file by its bytes ("?" matches the one byte that is not UTF-8, not the three bytes
    # of U+FFFD): asked lossily, git would not match it and the file would be handed out.
    repo.write(rules, rule + b"\n")
    repo.write("main.py", "from caf import alpha\n\n\ndef gamma():\n    return alpha() + 2\n")
    repo.write(NOT_UTF8, NOT_UTF8_V1.replace("return 1", "return 'withheld text'"))
    repo.git("add", "-f", ".")
    repo.git("commit", "-q", "-m", "initial")
    if how == "changed":
        repo.write(NOT_UTF8, NOT_UTF8_V2.replace("return 11", "return 'withheld change'"))
    else:
        repo.write("main.py", "from caf import alpha\n\n\ndef gamma():\n    return alpha() + 3\n")
    text = json.dumps(q.build_diff_context(repo.root, ""))
    assert "withheld" not in text


# --------------------------------------------------------------------------------------------------
# Entries.

CLASS_BODIES = {
    "Store.java": ("package p;\n\npublic class Store {\n    private int limit = 10;\n\n    static class Inner {\n"
                   "        int x;\n    }\n\n    public int save(int v) {\n        return v + limit + new Inner().x;\n"
                   "    }\n\n    public int other(int v) {\n        return v * 2;\n    }\n}\n"),
    "store.py": ("class Store:\n    limit = 10\n\n    class Inner:\n        x = 1\n\n    def save(self, v):\n"
                 "        return v + self.limit + Store.Inner.x\n\n    def other(self, v):\n        return v * 2\n"),
}


def test_every_entry_shows_the_file_at_its_lines(repo):
    # Class bodies with a blank line after a field: the class's opening and the nested class are merged into
    # one entry across that line. An entry's content is the file's text at its lines (a single fragment's
    # content keeps its own final line feed).
    for path, text in CLASS_BODIES.items():
        repo.write(path, text)
    repo.commit("init")
    for path, text in CLASS_BODIES.items():
        repo.write(path, text.replace("Inner().x;", "Inner().x + other(v);")
                   .replace("Store.Inner.x\n", "Store.Inner.x + self.other(v)\n"))
    result = q.build_diff_context(repo.root, "", budget_tokens=8000)
    merged_across_a_blank_line = []
    for entry in result["fragments"]:
        lines = (repo.path / entry["path"]).read_text(encoding="utf-8").split("\n")
        first, last = map(int, entry["lines"].split("-"))
        at_lines = "\n".join(lines[first - 1:last])
        assert entry["content"] in (at_lines, at_lines + "\n"), entry
        if entry["content"] == at_lines and "" in lines[first - 1:last - 1]:
            merged_across_a_blank_line.append((entry["path"], entry["lines"]))
    assert ("store.py", "1-5") in merged_across_a_blank_line
