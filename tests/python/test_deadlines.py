"""Requests stop on time on every road: with `timeout=T` they return within T and a margin with a partial
result that names "deadline", and a CancelToken's cancel() ends them promptly with a result that says they
were cancelled (the project graph raises, the hook stays silent). The repository is large enough to need it:
thousands of changed files in three languages. The margins are generous for a loaded machine; the figures
themselves come from scripts/bench_deadlines.py."""

import importlib.util
import json
import pathlib
import subprocess
import threading
import time

import pytest

import _quarvel as q
import sanitized_run
from git_stand_in import put_git_first

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


# Allowed past the timeout or the cancel() call. The goal is 0.25 s (scripts/bench_deadlines.py measures it
# on the optimised module); this bounds a loaded test machine, and the unoptimised sanitized module, where
# the stretch between two polls takes several times longer.
MARGIN_SECS = 2.0 * (4 if sanitized_run.SANITIZED else 1)
# Time a finished request may take past its timeout for the work after its last check of the clock.
FINISH_SECS = MARGIN_SECS / 4
CANCEL_AFTER_SECS = 0.3


def bench_module():
    spec = importlib.util.spec_from_file_location("bench_deadlines", SOURCE_ROOT / "scripts" / "bench_deadlines.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def large_change(tmp_path_factory):
    """HEAD~1..HEAD changes a line in about 2,800 files; the index holds another change of every one of
    them, for the hook's commit review."""
    path = tmp_path_factory.mktemp("deadlines") / "repo"
    bench_module().slow_repo(path)
    for p in sorted((path / "app").glob("pkg*/mod*.py")) + sorted((path / "web").glob("view*.ts")):
        p.write_text(p.read_text().replace(" + 100\n", " + 200\n", 1))
    subprocess.run(["git", "-C", str(path), "add", "-A"], check=True, capture_output=True)
    return str(path)


@pytest.fixture(scope="module")
def import_mesh(tmp_path_factory):
    """151 TypeScript files of 150 functions, 150 of them importing the other; one line of it changed."""
    path = tmp_path_factory.mktemp("deadlines") / "mesh"
    bench_module().mesh_repo(path)
    return str(path)


@pytest.fixture(scope="module")
def every_table_changed(tmp_path_factory):
    """A TOML file of 30,000 tables (8,000 in a sanitized build, whose selection of that many changed
    fragments alone takes seconds) with every value changed: as many hunks as fragments in one file."""
    path = tmp_path_factory.mktemp("deadlines") / "tables"
    module = bench_module()
    tables = 8000 if sanitized_run.SANITIZED else 30000

    def write(root):
        (root / "config.toml").write_text("".join(f"[table_{i}]\nvalue = {i}\n\n" for i in range(tables)))

    def change(root):
        (root / "config.toml").write_text("".join(f"[table_{i}]\nvalue = {i + 1}\n\n" for i in range(tables)))

    module.make_repo(path, write, change)
    return str(path)


def limit_reasons(road, result):
    if road == "impact":
        return result.get("limits", [])
    return result["coverage"].get("limit_reasons", [])


def run_road(road, root, **kwargs):
    if road == "context":
        return q.build_diff_context(root, "HEAD~1..HEAD", **kwargs)
    if road == "full":
        return q.build_diff_context(root, "HEAD~1..HEAD", full=True, **kwargs)
    if road == "locate":
        return json.loads(q.build_locate(root, "HEAD~1..HEAD", **kwargs))
    return json.loads(q.build_impact(root, "HEAD~1..HEAD", **kwargs))


@pytest.mark.parametrize("road", ["context", "locate", "impact"])
def test_timeout_returns_a_partial_result_in_time(large_change, road):
    started = time.monotonic()
    result = run_road(road, large_change, timeout=1)
    elapsed = time.monotonic() - started
    reasons = limit_reasons(road, result)
    assert elapsed < 1 + MARGIN_SECS, (elapsed, reasons)
    # A request that did not finish says so; one that did finished its work within the timeout (the
    # document's conversion after the engine's last poll may add a little).
    assert "deadline" in reasons or elapsed < 1 + FINISH_SECS, (elapsed, reasons)


# Fragments a stopped request still scores, selects from and puts in its result.
FINISH_CANDIDATES = 1000


def test_a_stopped_request_finishes_over_a_bounded_set_of_candidates(large_change, monkeypatch):
    # The deadline is reached after a fixed number of checks, while the changed files are parsed: what
    # follows the stop (scoring, selection, the result) takes a bounded number of the change's fragments
    # instead of the thousands parsed, and names files it left out (a change of more files than a request
    # reads is cut to its first ones before they are read, and the files past them are named for that cut).
    monkeypatch.setenv("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "2000")
    result = q.build_diff_context(large_change, "HEAD~1..HEAD")
    coverage = result["coverage"]
    assert "deadline" in coverage["limit_reasons"], coverage
    assert 0 < result["latency"]["candidate_count"] <= FINISH_CANDIDATES, result["latency"]
    assert any(f["reason"] in ("deadline", "candidate_limit") for f in coverage.get("limited_files", [])), coverage
    report = json.loads(q.build_impact(large_change, "HEAD~1..HEAD"))
    assert "deadline" in report["limits"], report["limits"]


@pytest.mark.parametrize("road", ["context", "locate", "impact", "full"])
def test_a_deadline_while_git_reads_the_change_is_a_partial_result(repo, tmp_path, monkeypatch, road):
    repo.write("a.py", "x = 1\n")
    repo.commit()
    repo.write("a.py", "x = 2\n")
    repo.commit()
    # A git that never finishes a diff: the deadline ends the request before its change is read.
    put_git_first(tmp_path, monkeypatch, 'case " $* " in *" diff "*) exec sleep 30;; esac')
    started = time.monotonic()
    result = run_road(road, repo.root, timeout=1)
    assert time.monotonic() - started < 1 + MARGIN_SECS
    assert "deadline" in limit_reasons(road, result)


def test_edge_building_stops_at_the_deadline(import_mesh):
    # Two seconds: long enough for the edge builders to start on this repository.
    started = time.monotonic()
    result = q.build_diff_context(import_mesh, "HEAD~1..HEAD", timeout=2)
    elapsed = time.monotonic() - started
    assert elapsed < 2 + MARGIN_SECS, elapsed
    assert "deadline" in result["coverage"].get("limit_reasons", []) or elapsed < 2 + FINISH_SECS


@pytest.mark.parametrize("road", ["context", "impact"])
def test_a_hunk_per_fragment_stays_within_the_timeout(every_table_changed, road):
    # Matching every hunk against every fragment of the file took minutes here.
    started = time.monotonic()
    result = run_road(road, every_table_changed, timeout=3)
    elapsed = time.monotonic() - started
    assert elapsed < 3 + MARGIN_SECS, elapsed
    assert "deadline" in limit_reasons(road, result) or elapsed < 3 + FINISH_SECS, elapsed


def cancelled_during(call):
    """Runs call() on a thread under a token, cancels it after a moment, and returns (what it returned or
    raised, seconds from cancel() to its end)."""
    token = q.CancelToken()
    box = {}

    def work():
        try:
            box["result"] = token.scope(call)
        except Exception as exc:  # noqa: BLE001 (the test inspects what was raised)
            box["error"] = exc
        box["end"] = time.monotonic()

    worker = threading.Thread(target=work)
    worker.start()
    worker.join(CANCEL_AFTER_SECS)
    assert worker.is_alive(), "the request finished before it could be cancelled"
    cancelled_at = time.monotonic()
    token.cancel()
    worker.join(60)
    assert not worker.is_alive()
    return box, box["end"] - cancelled_at


@pytest.mark.parametrize("road", ["context", "locate", "impact"])
def test_cancel_stops_the_request(large_change, road):
    box, delay = cancelled_during(lambda: run_road(road, large_change))
    assert delay < MARGIN_SECS, delay
    if "error" in box:
        # A cancel that cuts off a git command while the range is resolved ends the request there.
        assert isinstance(box["error"], q.GitError) and "cancel" in str(box["error"]), box["error"]
    else:
        assert "cancelled" in limit_reasons(road, box["result"])


def test_cancel_stops_the_project_graph(large_change):
    box, delay = cancelled_during(lambda: q.build_project_graph(large_change))
    assert delay < MARGIN_SECS, delay
    assert isinstance(box.get("error"), RuntimeError) and "cancelled" in str(box["error"])


def test_cancel_stops_the_hook_review(large_change, tmp_path, monkeypatch):
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    event = json.dumps({"session_id": "s", "cwd": large_change, "tool_name": "Bash",
                        "tool_input": {"command": "git commit -m change"}})
    box, delay = cancelled_during(lambda: q.hook_respond("pretooluse", event, True))
    assert delay < MARGIN_SECS, delay
    assert "error" not in box, box.get("error")
    # The review's partial answer says it was cancelled; without one the hook is silent and logs why.
    if box["result"] is not None:
        assert "cancelled" in box["result"], box["result"]
    else:
        log = (tmp_path / "cache" / "quarvel" / "hook.log").read_text().splitlines()
        assert log[-1].split(" ")[5] == "cancelled", log[-1]


@pytest.fixture(scope="module")
def deep_tree(tmp_path_factory):
    """HEAD~1..HEAD adds 3,000 files 150 folders deep (a vendored tree), and the index stages a change of
    every one of them."""
    path = tmp_path_factory.mktemp("deadlines") / "deep"
    path.mkdir()
    git = lambda *args: subprocess.run(["git", "-C", str(path), *args], check=True, capture_output=True)
    git("init", "-q", "-b", "main")
    (path / "README").write_text("deep\n")
    git("add", "-A")
    git("commit", "-q", "-m", "base")
    chain = path.joinpath(*[f"d{i}" for i in range(147)])
    files = []
    for a in range(10):
        for b in range(10):
            folder = chain / f"a{a}" / f"b{b}"
            folder.mkdir(parents=True)
            for c in range(30):
                files.append(folder / f"m{c}.py")
                files[-1].write_text(f"def f{c}(x):\n    return x + {a}\n")
    git("add", "-A")
    git("commit", "-q", "-m", "vendor")
    for p in files:
        p.write_text(p.read_text().replace(" + ", " - "))
    git("add", "-A")
    return str(path)


@pytest.mark.parametrize("spec", ["HEAD~1..HEAD", "--cached"])
def test_a_change_of_many_deep_paths_stops_at_its_deadline(deep_tree, spec):
    # Each changed file's folders are resolved once for all of them, not once a file: the request reaches
    # its deadline's check and says it was cut short.
    started = time.monotonic()
    result = q.build_diff_context(deep_tree, spec, timeout=1)
    elapsed = time.monotonic() - started
    reasons = result["coverage"].get("limit_reasons", [])
    assert elapsed < 1 + MARGIN_SECS, (elapsed, reasons)
    assert "deadline" in reasons or elapsed < 1 + FINISH_SECS, (elapsed, reasons)
