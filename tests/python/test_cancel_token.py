"""CancelToken: the class, its scope on the calling thread, and withdrawing a running request from another
thread (the request stops, its git child is gone, and the result says it was cancelled)."""

import json
import threading
import time

import pytest

import _quarvel as q
from git_stand_in import install_hung_git, process_alive, wait_for_hung_git


def limit_reasons(result):
    return result.get("coverage", {}).get("limit_reasons", [])


@pytest.fixture
def changed_repo(repo):
    repo.write("src/app.py", "def main():\n    return 1\n")
    repo.commit("initial")
    repo.write("src/app.py", "def main():\n    return 2\n")
    repo.commit("second")
    return repo


def test_class_contract():
    cls = q.CancelToken
    assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == "CancelToken"
    assert cls.__text_signature__ == "()"
    assert "scope(fn)" in cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError) as e:
        cls(1)
    assert str(e.value) == "CancelToken.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        cls(k=1)
    assert str(e.value) == "CancelToken.__new__() got an unexpected keyword argument 'k'"
    token = cls()
    assert not hasattr(token, "__dict__")
    with pytest.raises(AttributeError):
        token.cancelled = True
    with pytest.raises(TypeError):
        token.cancel(1)


def test_flag_and_scope():
    token = q.CancelToken()
    assert token.cancelled is False
    token.cancel()
    assert token.cancelled is True
    token.cancel()
    assert token.cancelled is True

    fresh = q.CancelToken()
    assert fresh.scope(lambda: 42) == 42
    assert fresh.scope(work=lambda: "kw") == "kw"
    with pytest.raises(TypeError) as e:
        fresh.scope()
    assert str(e.value) == "CancelToken.scope() missing 1 required positional argument: 'work'"
    with pytest.raises(TypeError):
        fresh.scope(5)  # not callable: the interpreter's own error

    class Boom(Exception):
        pass

    def fail():
        raise Boom("inside")

    with pytest.raises(Boom, match="^inside$"):
        fresh.scope(fail)


def reasons_of(result):
    """The limit reasons of any road's result: a context dict, a scored state (selected here), the locate or
    impact JSON text."""
    if type(result) is q.PyScoredState:
        result = q.select_with_params(result)
    if isinstance(result, str):
        doc = json.loads(result)
        return doc["limits"] if doc["schema"] == "quarvel.impact.v1" and "limits" in doc else limit_reasons(doc)
    return limit_reasons(result)


def stopped_as_cancelled(call):
    """A request stopped by its token returns what it has and says `cancelled`: never a GitError, and a git
    child cut off by the cancel is no read failure and no deadline."""
    reasons = reasons_of(call())
    return "cancelled" in reasons and "read_failed" not in reasons and "deadline" not in reasons


ROADS = {
    "build_diff_context": lambda root, r: q.build_diff_context(root, r),
    "full": lambda root, r: q.build_diff_context(root, r, full=True),
    "compute_scored_state": lambda root, r: q.select_with_params(q.compute_scored_state(root, r)),
    "build_locate": lambda root, r: q.build_locate(root, r),
    "build_impact": lambda root, r: q.build_impact(root, r),
}


def test_cancelled_token_stops_requests_started_in_its_scope(changed_repo):
    # Before: a token cancelled before the request raised GitError("cancelled") from the repository's opening.
    token = q.CancelToken()
    token.cancel()
    for road in ROADS.values():
        for r in ("HEAD~1..HEAD", ""):
            assert stopped_as_cancelled(lambda: token.scope(lambda: road(changed_repo.root, r)))
    # Outside the scope (after it ended, or on a fresh thread) the token has no effect.
    assert "cancelled" not in limit_reasons(q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))


def test_scopes_nest_and_restore(changed_repo):
    outer, inner = q.CancelToken(), q.CancelToken()
    outer.cancel()

    def nested():
        return inner.scope(lambda: q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))

    assert "cancelled" not in limit_reasons(outer.scope(nested))
    # After the inner scope the outer token is current again.
    assert stopped_as_cancelled(
        lambda: outer.scope(lambda: (nested(), q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))[1]))


def test_cancel_after_the_scope_ended_changes_nothing(changed_repo):
    token = q.CancelToken()

    class Stop(Exception):
        pass

    def fail():
        raise Stop

    with pytest.raises(Stop):
        token.scope(fail)
    token.cancel()
    assert "cancelled" not in limit_reasons(q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))


@pytest.fixture
def slow_git(tmp_path, monkeypatch):
    """A `git` whose ignore query (check-ignore) hangs. A cut-off ignore query counts every asked path as
    ignored and records why, so the request returns what it has. Returns the file of the process ids."""
    return install_hung_git(tmp_path, monkeypatch, "check-ignore")


@pytest.mark.parametrize("entry", ["build_diff_context", "full", "compute_scored_state"])
def test_cancel_from_another_thread_stops_a_running_request(changed_repo, slow_git, entry):
    token = q.CancelToken()
    box = {}

    def request():
        try:
            if entry in ("build_diff_context", "full"):
                box["result"] = token.scope(
                    lambda: q.build_diff_context(changed_repo.root, "HEAD~1..HEAD", full=entry == "full"))
            else:
                state = token.scope(lambda: q.compute_scored_state(changed_repo.root, "HEAD~1..HEAD"))
                box["result"] = q.select_with_params(state)
        except BaseException as exc:  # noqa: B902
            box["error"] = exc

    worker = threading.Thread(target=request)
    worker.start()
    wait_for_hung_git(slow_git, worker, box, "git diff")
    time.sleep(0.2)
    assert worker.is_alive()  # the request is waiting on the hung git child
    cancelled_at = time.monotonic()
    token.cancel()
    worker.join(30)
    stopped_after = time.monotonic() - cancelled_at
    assert not worker.is_alive()
    # Stops within a second; the margin covers a loaded machine under sanitizers.
    assert stopped_after < 3.0, stopped_after
    assert "error" not in box, box.get("error")
    assert "cancelled" in limit_reasons(box["result"])
    for pid in map(int, slow_git.read_text().split()):
        assert not process_alive(pid), pid


@pytest.fixture
def hung_git(tmp_path, monkeypatch):
    """Installs a `git` that hangs on the given word; returns the file that receives the process ids."""
    return lambda word: install_hung_git(tmp_path, monkeypatch, word)


# (git subcommand that hangs, road): the range's merge base before any change is read, the blob reads of the
# old side and of the range's files, and impact's name search.
CUT_OFF = [("merge-base", road) for road in ROADS] + [
    ("cat-file", "build_diff_context"), ("cat-file", "build_impact"), ("show", "build_impact"),
    ("grep", "build_impact")]


@pytest.mark.parametrize("word, road", CUT_OFF, ids=[f"{w}-{r}" for w, r in CUT_OFF])
def test_a_cancel_while_git_runs_ends_the_request_as_cancelled(changed_repo, hung_git, word, road):
    # Before: a cancel during the merge base raised GitError("cancelled"); one during a read or a search was
    # recorded as "read_failed" (and "deadline").
    changed_repo.write("src/app.py", "def main():\n    return 3\n\n\ndef gone():\n    return 0\n")
    changed_repo.write("src/use.py", "from app import main\n\n\ndef run():\n    return main()\n")
    changed_repo.commit("third")
    changed_repo.write("src/app.py", "def main(flag=None):\n    return 4\n")  # a changed and a removed definition
    changed_repo.commit("fourth")
    pids = hung_git(word)
    token = q.CancelToken()
    box = {}

    def request():
        try:
            box["result"] = token.scope(lambda: ROADS[road](changed_repo.root, "HEAD~1..HEAD"))
            box["reasons"] = reasons_of(box["result"])
        except BaseException as exc:  # noqa: B902
            box["error"] = exc

    worker = threading.Thread(target=request)
    worker.start()
    wait_for_hung_git(pids, worker, box, f"git {word}")
    token.cancel()
    worker.join(30)
    assert not worker.is_alive()
    assert "error" not in box, box.get("error")
    assert "cancelled" in box["reasons"]
    assert "read_failed" not in box["reasons"] and "deadline" not in box["reasons"]


TIMED_ROADS = {
    "build_diff_context": lambda root, r: q.build_diff_context(root, r, timeout=1),
    "build_locate": lambda root, r: q.build_locate(root, r, timeout=1),
    "build_impact": lambda root, r: q.build_impact(root, r, timeout=1),
}


@pytest.mark.parametrize("road", sorted(TIMED_ROADS))
def test_a_diff_that_outlasts_the_timeout_ends_the_request_with_deadline(changed_repo, hung_git, road):
    # A change too large for git to diff within the request's time (hundreds of megabytes). Before: the
    # request raised GitError("timeout after 2s") instead of returning what it had.
    hung_git("diff")
    started = time.monotonic()
    result = TIMED_ROADS[road](changed_repo.root, "HEAD~1..HEAD")
    assert time.monotonic() - started < 1 + 5.0  # the hung diff would hold it for two minutes
    assert "deadline" in reasons_of(result)


def test_a_cancelled_hook_event_says_so(changed_repo, tmp_path, monkeypatch):
    # Before: the review ran on threads that never saw the event's token, and a cut-off git question read
    # as "not-git" or "clean" in the log.
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(tmp_path / "cache"))
    changed_repo.write("src/app.py", "def main():\n    return 3\n")
    token = q.CancelToken()
    token.cancel()
    payload = json.dumps({"session_id": "s", "cwd": changed_repo.root, "tool_name": "Bash",
                          "tool_input": {"command": "git diff"}})
    assert token.scope(lambda: q.hook_respond("posttooluse", payload)) is None
    (line,) = (tmp_path / "cache" / "quarvel" / "hook.log").read_text().splitlines()
    assert line.split(" ")[5] == "cancelled"


def test_a_cancel_during_the_hook_review_ends_it_as_partial(changed_repo, tmp_path, monkeypatch, hung_git):
    # Before: the review's worker thread never saw the event's token and waited on its git child until the
    # event's own 30 seconds ran out.
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(tmp_path / "cache"))
    changed_repo.write("src/use.py", "from app import main\n\n\ndef run():\n    return main()\n")
    changed_repo.commit("caller")
    changed_repo.write("src/app.py", "def main(flag=None):\n    return 3\n")
    pids = hung_git("check-ignore")  # asked by the review's analysis, not by the event's own look at the tree
    token = q.CancelToken()
    payload = json.dumps({"session_id": "s", "cwd": changed_repo.root, "tool_name": "Bash",
                          "tool_input": {"command": "git diff"}})
    box = {}
    worker = threading.Thread(target=lambda: box.update(answer=token.scope(
        lambda: q.hook_respond("posttooluse", payload))))
    worker.start()
    wait_for_hung_git(pids, worker, box, "the review's git")
    cancelled_at = time.monotonic()
    token.cancel()
    worker.join(30)
    assert time.monotonic() - cancelled_at < 10
    assert box["answer"] is not None and "cancelled" in box["answer"]


@pytest.mark.parametrize("word, road", [("merge-base", "build_diff_context"), ("cat-file", "build_impact")])
def test_a_cancel_from_another_thread_reaches_a_request_on_the_main_thread(changed_repo, hung_git, word, road):
    # A request made on the interpreter's main thread runs beside the wait that serves the host's signals; the
    # host's cancel must still end the git child it waits on, not leave it to the child's own deadline.
    changed_repo.write("src/app.py", "def main():\n    return 3\n\n\ndef gone():\n    return 0\n")
    changed_repo.commit("third")
    changed_repo.write("src/app.py", "def main(flag=None):\n    return 4\n")
    changed_repo.commit("fourth")
    pids = hung_git(word)
    token = q.CancelToken()
    assert threading.current_thread() is threading.main_thread()

    def cancel_once_hung():
        until = time.monotonic() + 60
        while time.monotonic() < until and not (pids.exists() and pids.read_text().strip()):
            time.sleep(0.02)
        time.sleep(0.2)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_hung)
    canceller.start()
    started = time.monotonic()
    result = token.scope(lambda: ROADS[road](changed_repo.root, "HEAD~1..HEAD"))
    took = time.monotonic() - started
    canceller.join(60)
    assert pids.read_text().strip(), f"git {word} never ran: the case shows nothing"
    # The hung child sleeps 120 s; a cancel that reaches it ends the request within a second or two.
    assert took < 20, took
    assert "cancelled" in reasons_of(result)
    for pid in map(int, pids.read_text().split()):
        assert not process_alive(pid), pid
