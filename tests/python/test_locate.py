"""build_locate from Python: the locate document as JSON text, its argument checks before any git process,
and error mapping."""

import json
import math
import threading

import pytest

import _quarvel as q


@pytest.fixture
def changed_repo(repo):
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n")
    repo.write("pkg/use.py", "from pkg.core import add\n\n\ndef inc(x):\n    return add(x, 1)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    total = a + b\n    return total\n\n\ndef mul(a, b):\n    return a * b\n")
    return repo


def test_working_tree_document(changed_repo):
    text = q.build_locate(changed_repo.root, "")
    assert isinstance(text, str)
    doc = json.loads(text)
    assert doc["schema"] == "quarvel.locate.v1"
    assert "pkg/core.py" in text


@pytest.mark.parametrize("mode", ["PIT", "ppr", "Bm25", "rrf", "ego"])
def test_modes_in_any_case(changed_repo, mode):
    assert json.loads(q.build_locate(changed_repo.root, "", scoring_mode=mode))["schema"] == "quarvel.locate.v1"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"scoring_mode": "nope"}, ValueError, "unknown scoring_mode 'nope': expected one of ppr|ego|bm25|rrf|pit"),
    ({"tau": -1.0}, RuntimeError, "tau must be a finite value >= 0, got -1"),
    ({"tau": math.nan}, RuntimeError, "tau must be a finite value >= 0, got NaN"),
    ({"budget_tokens": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
    ({"paths": "pkg"}, TypeError, "'str' object is not an instance of 'Sequence'"),
    ({"paths": None}, TypeError, "'None' is not an instance of 'Sequence'"),
])
def test_refusals_before_any_git_process(changed_repo, git_log, kwargs, exc, message):
    with pytest.raises(exc) as e:
        q.build_locate(changed_repo.root, "", **kwargs)
    assert str(e.value) == message
    assert not git_log.exists()


def test_accepted_edges(changed_repo):
    for kwargs in ({"tau": 0.0}, {"tau": -0.0}, {"budget_tokens": 0}, {"paths": ("pkg",)}):
        assert json.loads(q.build_locate(changed_repo.root, "", **kwargs))["schema"] == "quarvel.locate.v1"
    with pytest.raises(RuntimeError, match=r"^alpha must be in \(0, 1\), got 1$"):
        q.build_locate(changed_repo.root, "", alpha=1.0)


def test_not_a_repository(tmp_path):
    with pytest.raises(q.GitError):
        q.build_locate(str(tmp_path), "")


def test_threads_match_serial_runs(changed_repo):
    def norm(text):
        doc = json.loads(text)
        doc.pop("latency", None)
        return doc

    serial = [norm(q.build_locate(changed_repo.root, "", scoring_mode=m)) for m in q.SCORING_MODES]
    results = [None] * len(serial)

    def worker(i):
        results[i] = norm(q.build_locate(changed_repo.root, "", scoring_mode=q.SCORING_MODES[i]))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(serial))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


def test_cancelled_token_stops_locate(changed_repo):
    token = q.CancelToken()
    token.cancel()
    # A token cancelled before the request starts stops it at its first git step (an error naming the
    # cancellation) or at the first stage that records limits (a document whose coverage says so).
    try:
        doc = json.loads(token.scope(lambda: q.build_locate(changed_repo.root, "")))
    except q.GitError as e:
        assert str(e) == "cancelled"
    else:
        assert "cancelled" in json.dumps(doc.get("coverage", {}))


@pytest.fixture
def wide_change(repo):
    """A change to a module that eighty others call, and to four files of its own: more candidates than the
    overflow list shows, and changed items in distinct files."""
    core = "".join(f"def op{i}(a, b):\n    return a + b + {i}\n\n\n" for i in range(6))
    repo.write("pkg/core.py", core)
    for i in range(80):
        repo.write(f"pkg/mod{i:02d}.py", f"from pkg.core import op{i % 6}\n\n\ndef use{i}(x):\n"
                   f"    return op{i % 6}(x, {i})\n\n\ndef other{i}(y):\n    return y * {i}\n")
    for n in range(4):
        repo.write(f"app/part{n}.py", f"def part{n}(v):\n    return v - {n}\n")
    repo.commit("initial")
    repo.write("pkg/core.py", core.replace("return a + b +", "return a - b +"))
    for n in range(4):
        repo.write(f"app/part{n}.py", f"def part{n}(v):\n    return v + {n}\n")
    return repo


@pytest.mark.parametrize("budget, fits", [(100, False), (300, False), (800, True), (1500, True), (3000, True)])
def test_document_fits_its_budget_or_stands_at_its_floor(wide_change, budget, fits):
    text = q.build_locate(wide_change.root, "", budget_tokens=budget)
    doc = json.loads(text)
    assert "selection_budget_exceeded" in doc["coverage"]["limit_reasons"]
    assert doc["item_count"] == len(doc["items"])
    assert (q.count_tokens(text) <= budget) == fits
    if fits:
        assert any(item.get("role") == "changed" for item in doc["items"])
    else:
        # Nothing is left to remove: the header, the counts, the coverage, the provenance and the changed
        # items the selection holds (never removed; none at 100) are larger.
        assert all(item.get("role") == "changed" for item in doc["items"]) and "overflow" not in doc
        assert (doc["items"] == []) == (budget == 100)


def test_token_shaped_paths_and_symbols_are_redacted(repo):
    token = "ghp_" + "a1B2" * 9
    repo.write(f"{token}.py", f"def {token}(x):\n    return x + 1\n")
    repo.write("use.py", f"from {token} import {token}\n\n\ndef run(v):\n    return {token}(v)\n")
    repo.commit("initial")
    repo.write(f"{token}.py", f"def {token}(x):\n    return x + 2\n")
    text = q.build_locate(repo.root, "")
    doc = json.loads(text)
    assert token not in text
    assert doc["items"] and doc["items"][0]["path"] == "[REDACTED:github_token].py"
    assert doc["redactions"]["categories"] == ["github_token"]
    assert "sanitization_redaction" in doc["coverage"]["limit_reasons"]


@pytest.mark.parametrize("budget", [200, 400])
def test_changed_items_stay_at_the_floor(repo, budget):
    # Six changed files with one changed item each, and a caller: below what they take, the context item goes
    # and every changed item the selection holds stays (the selection names the changed files it could not
    # hold); the document says the budget cut it.
    parts = [f"app/part{n}.py" for n in range(6)]
    for n in range(6):
        repo.write(parts[n], f"def part{n}(v):\n    return v - {n}\n")
    repo.write("app/use.py", "".join(f"from app.part{n} import part{n}\n" for n in range(6)) +
               "\n\ndef use(v):\n    return " + " + ".join(f"part{n}(v)" for n in range(6)) + "\n")
    repo.commit("initial")
    for n in range(6):
        repo.write(parts[n], f"def part{n}(v):\n    return v + {n}\n")
    doc = json.loads(q.build_locate(repo.root, "", budget_tokens=budget))
    held = [item["path"] for item in doc["items"]]
    unrepresented = doc["coverage"].get("unrepresented_changed_files", [])
    assert doc["item_count"] == len(held) >= 2
    assert {item.get("role") for item in doc["items"]} == {"changed"}
    assert sorted(held + unrepresented) == parts
    assert "selection_budget_exceeded" in doc["coverage"]["limit_reasons"]
