"""build_impact from Python: the diff road and the symbol road, JSON and markdown, the budget, the argument
table and the error mapping."""

import json
import time

import pytest

import _quarvel as q


@pytest.fixture
def changed_repo(repo):
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n")
    repo.write("pkg/use.py", "from pkg.core import add\n\n\ndef inc(x):\n    return add(x, 1)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    total = a + b\n    return total\n\n\ndef mul(a, b):\n    return a * b\n")
    return repo


def test_diff_road_json_and_markdown(changed_repo):
    doc = json.loads(q.build_impact(changed_repo.root, ""))
    assert doc["schema"] == "quarvel.impact.v1"
    assert "pkg/core.py" in json.dumps(doc)
    text = q.build_impact(changed_repo.root, "", markdown=True)
    assert text.startswith("quarvel impact for uncommitted changes: 1 changed file(s)")
    # Positional arguments in the documented order.
    assert q.build_impact(changed_repo.root, "", 0.6, "ego", 300, [], True, None, None) == text


def test_range_and_clean_tree(changed_repo):
    changed_repo.commit("second")
    text = q.build_impact(changed_repo.root, "HEAD~1..HEAD", markdown=True)
    assert text.startswith("quarvel impact for `HEAD~1..HEAD`: 1 changed file(s)")
    clean = q.build_impact(changed_repo.root, "", markdown=True)
    assert clean.startswith("quarvel impact for uncommitted changes: 0 changed file(s)")


def test_symbol_road(changed_repo):
    doc = json.loads(q.build_impact(changed_repo.root, "not read at all", symbol="add"))
    assert doc["schema"] == "quarvel.impact.v1"
    assert doc["symbol"] == "add"
    assert q.build_impact(changed_repo.root, "", symbol="add", markdown=True).startswith("quarvel impact for symbol `add`: ")
    with pytest.raises(ValueError):
        q.build_impact(changed_repo.root, "", symbol="not a symbol!")
    with pytest.raises(LookupError):
        q.build_impact(changed_repo.root, "", symbol="no_such_definition_anywhere")


def test_budgets(changed_repo):
    small = q.build_impact(changed_repo.root, "", markdown=True, budget=0)
    unlimited = q.build_impact(changed_repo.root, "", markdown=True, budget=-5)
    default = q.build_impact(changed_repo.root, "", markdown=True)
    assert default == unlimited  # a small change fits the default budget
    assert small.startswith("quarvel impact for uncommitted changes: 1 changed file(s)")
    assert json.loads(q.build_impact(changed_repo.root, "", budget=0))["schema"] == "quarvel.impact.v1"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"scoring_mode": "nope"}, ValueError, "unknown scoring_mode 'nope': expected one of ppr|ego|bm25|rrf|pit"),
    ({"budget": 2 ** 63}, OverflowError, None),
    ({"budget": 1.5}, TypeError, "budget"),
    ({"symbol": 3}, TypeError, "symbol"),
    ({"paths": "pkg"}, TypeError, None),
])
def test_refusals_before_any_git_process(changed_repo, git_log, kwargs, exc, message):
    with pytest.raises(exc) as e:
        q.build_impact(changed_repo.root, "", **kwargs)
    if message:
        assert message in str(e.value) or f"while processing '{message}'" in getattr(e.value, "__notes__", [])
    assert not git_log.exists()


def test_errors(changed_repo, tmp_path):
    with pytest.raises(q.GitError):
        q.build_impact(str(tmp_path), "")
    with pytest.raises(RuntimeError, match=r"^alpha must be in \(0, 1\), got 1$"):
        q.build_impact(changed_repo.root, "", alpha=1.0)


def _records(cache):
    return sorted(str(p.relative_to(cache)) for p in cache.rglob("*id-*"))


def test_record_of_reviewed_change(changed_repo, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(cache))
    q.build_impact(changed_repo.root, "", symbol="add")
    q.build_impact(changed_repo.root, "", paths=["pkg"])
    monkeypatch.setenv("QUARVEL_NO_MARKER", "")
    q.build_impact(changed_repo.root, "")
    assert _records(cache) == []
    monkeypatch.delenv("QUARVEL_NO_MARKER")
    q.build_impact(changed_repo.root, "")
    assert len(_records(cache)) == 1


def test_oversized_files_that_name_a_changed_definition_are_noted(repo):
    padding = "# generated table row\n" * 6000  # past the per-file size limit
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n")
    repo.write("gen/big_add.py", padding + "x = add(1, 2)\n")
    repo.write("gen/big_mul.py", "addition = 1\n" + padding + "y = mul(3, 4)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    s = a + b\n    return s\n\n\ndef mul(a, b):\n    p = a * b\n    return p\n")
    doc = json.loads(q.build_impact(repo.root, ""))
    missed = {c["symbol"]: sorted((n["path"], n["reason"]) for n in c.get("missed_in", [])) for c in doc["changed"]}
    assert missed["add"] == [("gen/big_add.py", "too_large")], "whole words only: 'addition' does not name add"
    assert missed["mul"] == [("gen/big_mul.py", "too_large")]


def test_an_oversized_file_edited_between_requests_is_searched_again(repo):
    padding = "# generated table row\n" * 6000  # past the per-file size limit
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n")
    repo.write("gen/big.py", padding + "x = sub(1, 2)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    s = a + b\n    return s\n")

    def missed():
        doc = json.loads(q.build_impact(repo.root, ""))
        return {c["symbol"]: [n["path"] for n in c.get("missed_in", [])] for c in doc["changed"]}

    # Past the moments in which a file's stamp may not vouch for it: what this request finds is kept.
    time.sleep(2.2)
    assert missed().get("add", []) == []
    # The same size, and now it names add: committed, it is no part of the change but still a file to search.
    repo.write("gen/big.py", padding + "x = add(1, 2)\n")
    repo.git("commit", "-q", "-m", "table", "--", "gen/big.py")
    time.sleep(2.2)  # settled again: only its stamp tells the new bytes from the old
    assert missed().get("add") == ["gen/big.py"]
