"""CancelToken: the class, its scope on the calling thread, and withdrawing a running request from another
thread (the request stops, its git child is gone, and the result says it was cancelled)."""

import os
import shutil
import stat
import threading
import time

import pytest

import _quarvel as q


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


def stopped_as_cancelled(call):
    """A request stopped by its token returns what it has with `cancelled` in its coverage, or raises GitError
    with the git layer's cancellation text when the git command cut off lies outside the stages that record
    limits (opening the repository, resolving the range)."""
    try:
        result = call()
    except q.GitError as e:
        return "cancel" in str(e)
    if type(result) is q.PyScoredState:
        result = q.select_with_params(result)
    return "cancelled" in limit_reasons(result)


def test_cancelled_token_stops_requests_started_in_its_scope(scorers, changed_repo):
    token = q.CancelToken()
    token.cancel()
    for call in (lambda: q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"),
                 lambda: q.build_diff_context(changed_repo.root, "HEAD~1..HEAD", full=True),
                 lambda: q.compute_scored_state(changed_repo.root, "HEAD~1..HEAD")):
        assert stopped_as_cancelled(lambda: token.scope(call))
    # Outside the scope (after it ended, or on a fresh thread) the token has no effect.
    assert "cancelled" not in limit_reasons(q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))


def test_scopes_nest_and_restore(scorers, changed_repo):
    outer, inner = q.CancelToken(), q.CancelToken()
    outer.cancel()

    def nested():
        return inner.scope(lambda: q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))

    assert "cancelled" not in limit_reasons(outer.scope(nested))
    # After the inner scope the outer token is current again.
    assert stopped_as_cancelled(
        lambda: outer.scope(lambda: (nested(), q.build_diff_context(changed_repo.root, "HEAD~1..HEAD"))[1]))


def test_cancel_after_the_scope_ended_changes_nothing(scorers, changed_repo):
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
    """A `git` in front of PATH whose ignore query (check-ignore) writes its process id and then hangs; every
    other command runs the real git. A cut-off ignore query counts every asked path as ignored and records
    why, so the request returns what it has. Returns the file that receives the process ids."""
    real = shutil.which("git")
    bindir = tmp_path / "slowbin"
    bindir.mkdir()
    pids = tmp_path / "hung.pids"
    script = bindir / "git"
    script.write_text(
        "#!/bin/sh\n"
        'for a in "$@"; do\n'
        '  if [ "$a" = "check-ignore" ]; then echo $$ >> "' + str(pids) + '"; exec sleep 120; fi\n'
        "done\n"
        f'exec "{real}" "$@"\n')
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    return pids


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers the signal check; it counts as gone once nobody will wait for it.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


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
    deadline = time.monotonic() + 60
    while not (slow_git.exists() and slow_git.read_text().strip()):
        assert time.monotonic() < deadline, "git diff never started"
        assert worker.is_alive(), box
        time.sleep(0.02)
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
