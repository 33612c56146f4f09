"""The empty range is the working tree against HEAD on every road, staged and unstaged changes together, and
the review record build_impact leaves for the hook's gate stands for exactly the change it analysed."""

import json

import pytest

import _quarvel as q
from git_stand_in import put_git_first


def staged_edit(repo):
    repo.write("a.py", "def f():\n    return 10\n")
    repo.git("add", "a.py")
    return {"a.py"}, set()


def staged_removal(repo):
    repo.git("rm", "-q", "b.py")
    return set(), {"b.py"}


def staged_new_file(repo):
    repo.write("c.py", "def h():\n    return 3\n")
    repo.git("add", "c.py")
    return {"c.py"}, set()


def staged_and_unstaged(repo):
    repo.write("a.py", "def f():\n    return 10\n")
    repo.git("add", "a.py")
    repo.write("b.py", "def g():\n    return 20\n")
    return {"a.py", "b.py"}, set()


def unborn_head(repo):
    repo.write("c.py", "def h():\n    return 3\n")
    repo.git("add", "c.py")
    return {"c.py"}, set()


CASES = [staged_edit, staged_removal, staged_new_file, staged_and_unstaged, unborn_head]


def section_names(text):
    return {line.split(" b/", 1)[1] for line in text.splitlines() if line.startswith("diff --git a/")}


def listed(result):
    return set(result.get("changed_files", [])), set(result.get("deleted_files", []))


ROADS = {
    "get_raw_diff_text": lambda root: (section_names(q.get_raw_diff_text(root, "")[0]), None),
    "build_diff_context": lambda root: listed(q.build_diff_context(root, "")),
    "full": lambda root: listed(q.build_diff_context(root, "", full=True)),
    "compute_scored_state": lambda root: listed(q.select_with_params(q.compute_scored_state(root, ""))),
    "build_locate": lambda root: listed(json.loads(q.build_locate(root, ""))),
}


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_the_empty_range_holds_what_is_staged(repo, case):
    # Before: the empty range compared the working tree with the index, so a staged change was invisible
    # (a staged `git rm` gave no fragment and no deleted file).
    if case is not unborn_head:
        repo.write("a.py", "def f():\n    return 1\n")
        repo.write("b.py", "def g():\n    return 2\n")
        repo.commit()
    changed, deleted = case(repo)
    for name, road in ROADS.items():
        got_changed, got_deleted = road(repo.root)
        if got_deleted is None:
            assert got_changed == changed | deleted, name
        else:
            assert (got_changed, got_deleted) == (changed, deleted), name
    impact = q.build_impact(repo.root, "", markdown=True)
    assert f": {len(changed | deleted)} changed file(s)" in impact.splitlines()[0]


@pytest.fixture
def hook_state(tmp_path, monkeypatch):
    d = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(d))
    return d


def records(cache):
    return sorted(p.name for p in cache.rglob("id-*"))


@pytest.fixture
def staged_change(repo):
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n")
    repo.write("pkg/use.py", "from pkg.core import add\n\n\ndef inc(x):\n    return add(x, 1)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    total = a + b\n    return total\n")
    repo.git("add", "-A")
    return repo


def gated_commit(root):
    payload = {"session_id": "s1", "cwd": root, "tool_input": {"command": "git commit -m change"}}
    return q.hook_respond("pretooluse", json.dumps(payload), gate=True)


def test_the_gate_holds_a_staged_change_that_impact_reviewed(staged_change, hook_state):
    # Before: build_impact saw nothing (the working tree matched the index) but filed its empty review under
    # the identity of HEAD's pending change, which held the staged edit: the gated commit passed as empty.
    text = q.build_impact(staged_change.root, "", markdown=True)
    assert text.startswith("quarvel impact for uncommitted changes: 1 changed file(s)")
    assert len(records(hook_state)) == 1
    answer = gated_commit(staged_change.root)
    assert answer is not None and "1 changed file(s)" in answer


@pytest.fixture
def git_touching_the_tree(tmp_path, monkeypatch, staged_change):
    """A `git` first on PATH that edits the working tree when the analysis asks its ignore question (the
    identity snapshots never ask it): the change moves on while it is analysed."""
    put_git_first(tmp_path, monkeypatch,
                  'for a in "$@"; do\n'
                  f'  if [ "$a" = "check-ignore" ]; then echo "late = 1" >> "{staged_change.path}/late.py"; fi\n'
                  "done")
    return staged_change


def test_a_record_is_filed_only_for_the_change_analysed(staged_change, hook_state, git_touching_the_tree):
    # Before: a request from a subdirectory analysed only that part but filed its record under the whole
    # change, and a change made while the analysis ran was filed as reviewed.
    q.build_impact(str(staged_change.path / "pkg"), "")
    assert records(hook_state) == []
    q.build_impact(staged_change.root, "")
    assert (staged_change.path / "late.py").exists()
    assert records(hook_state) == []


def test_the_hook_reviews_a_staged_change_on_an_unborn_branch(repo, hook_state):
    # Before: every working-tree question of the hook named HEAD, which an unborn branch does not have, so
    # a staged first file read as "clean".
    repo.write("app.py", "def start():\n    return 1\n")
    repo.git("add", "app.py")
    payload = {"session_id": "s1", "cwd": repo.root, "tool_name": "Bash", "tool_input": {"command": "git diff"}}
    assert q.hook_respond("posttooluse", json.dumps(payload)) is None
    # Reviewed: everything is new, so nothing outside the change is reached.
    (line,) = (hook_state / "quarvel" / "hook.log").read_text().splitlines()
    assert line.split(" ")[5] == "empty"
