"""build_impact under a stop: cancelled from another thread while its analysis waits on a git search, and
limited by its timeout; either way it returns promptly with what it has and says why."""

import json
import os
import threading
import time

import pytest

import _quarvel as q
from git_stand_in import install_hung_git, process_alive, wait_for_hung_git


@pytest.fixture
def removed_repo(repo):
    repo.write("lib.py", "def keep(x):\n    return x\n\n\ndef gone(x):\n    return x * 2\n")
    repo.write("app.py", "from lib import gone\n\n\ndef main(v):\n    return gone(v)\n")
    repo.write("old.py", "def old():\n    return 0\n")
    repo.commit("initial")
    repo.write("lib.py", "def keep(x):\n    return x\n")
    os.remove(os.path.join(repo.root, "old.py"))  # a deleted file: stale references are searched for too
    return repo


@pytest.fixture
def hung_grep(tmp_path, monkeypatch):
    """A `git` whose `grep` (the searches of the analysis) hangs; returns the file of the process ids."""
    return install_hung_git(tmp_path, monkeypatch, "grep")


def test_cancel_from_another_thread_stops_the_analysis(removed_repo, hung_grep):
    token = q.CancelToken()
    box = {}

    def request():
        try:
            box["result"] = token.scope(lambda: q.build_impact(removed_repo.root, ""))
        except BaseException as exc:  # noqa: B902
            box["error"] = exc

    worker = threading.Thread(target=request)
    worker.start()
    wait_for_hung_git(hung_grep, worker, box, "the search")
    time.sleep(0.2)
    assert worker.is_alive()  # the analysis waits on the hung search
    cancelled_at = time.monotonic()
    token.cancel()
    worker.join(30)
    stopped_after = time.monotonic() - cancelled_at
    assert not worker.is_alive()
    # Stops within a second; the margin covers a loaded machine under sanitizers.
    assert stopped_after < 3.0, stopped_after
    assert "error" not in box, box.get("error")
    doc = json.loads(box["result"])
    assert "cancelled" in doc["limits"]
    # One search was started and none after the cancellation (the stale-path search is not); it is gone.
    pids = [int(p) for p in hung_grep.read_text().split()]
    assert len(pids) == 1, pids
    assert not process_alive(pids[0])


def test_timeout_limits_the_analysis(removed_repo, hung_grep):
    started = time.monotonic()
    doc = json.loads(q.build_impact(removed_repo.root, "", timeout=2))
    took = time.monotonic() - started
    assert "deadline" in doc["limits"], doc["limits"]
    assert took < 10.0, took
    # On a slow machine the deadline may come before the search; never more than one search either way.
    searches = hung_grep.read_text().split() if hung_grep.exists() else []
    assert len(searches) <= 1, searches
