"""What the hook keeps between events: review records whole or none, one folder for every thread of a
process, log lines whole and one line each for any reader."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import _quarvel as q
from conftest import Repo
from test_hook import GATE_DENY, gate_answer, gate_folder, state_dir  # noqa: F401 (fixtures)


def commit_payload(repo, session):
    return json.dumps({"session_id": session, "cwd": str(repo), "tool_input": {"command": "git commit -m x"}})


def test_a_cut_review_record_is_no_review(state_dir, gate_folder):
    # Before: the record emptied (what a crash leaves of a file renamed into place unflushed) let the commit
    # pass in silence, as a review that reaches nothing outside the change.
    repo = gate_folder / "repo"
    q.build_impact(str(repo), "")
    (record,) = [p for p in (state_dir / "seen").iterdir() if p.name.startswith("id-")]
    whole = record.read_bytes()
    reminded = gate_answer(q.hook_respond("pretooluse", commit_payload(repo, "s0"), gate=True))
    assert isinstance(reminded, dict) and "callers still apply" in reminded["additionalContext"], reminded
    for cut in sorted({0, 1, len(whole) // 2, len(whole) - 1}):
        record.write_bytes(whole[:cut])
        answer = gate_answer(q.hook_respond("pretooluse", commit_payload(repo, f"cut{cut}"), gate=True))
        assert answer == GATE_DENY, f"record cut at {cut} of {len(whole)}"
        record.write_bytes(whole)


def test_threads_of_one_process_share_one_state_folder(state_dir, tmp_path, monkeypatch):
    # Before: 191-192 of the 200 lines reached the state folder's log, the others the fallback's, one was lost:
    # the probe of the folder, named by the process alone, was removed by another thread's.
    fallback = tmp_path / "tmp"
    fallback.mkdir()
    monkeypatch.setenv("TMPDIR", str(fallback))
    monkeypatch.setenv("USER", "someone")
    failures = []

    def calls():
        try:
            for _ in range(25):
                assert q.hook_respond("posttooluse", "not json") is None
        except BaseException as e:  # noqa: BLE001 (reported by the test)
            failures.append(e)

    threads = [threading.Thread(target=calls) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    lines = (state_dir / "hook.log").read_text().splitlines()
    assert len(lines) == 200
    assert all(line.split(" ")[5] == "error:payload" for line in lines)
    assert not (fallback / "quarvel-someone").exists()
    assert not [p for p in state_dir.iterdir() if p.name.startswith(".probe")]


# The child: one hook call with every file it writes limited to LIMIT bytes (a full disk in small), then one
# without the limit.
FULL_DISK_CHILD = r"""
import resource, signal, sys
import _quarvel as q
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), hard))
q.hook_respond("posttooluse", "not json")
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
q.hook_respond("posttooluse", "still not json")
"""


@pytest.mark.parametrize("room", [1, 20, 40])
def test_a_log_line_is_whole_or_absent_on_a_full_disk(state_dir, python_env, room):
    # Before: the write that found no room for the whole line left its first bytes, and the next call's line
    # was glued onto them.
    state_dir.mkdir(parents=True, mode=0o700)
    log = state_dir / "hook.log"
    before = "".join(f"1 - PostToolUse - - error:payload {i}ms -\n" for i in range(50))
    log.write_text(before)
    log.chmod(0o600)
    env = dict(python_env, QUARVEL_CACHE_DIR=str(state_dir.parent))
    env.pop("XDG_CACHE_HOME", None)
    started = int(time.time())
    subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, str(len(before) + room)], env=env, check=True)
    text = log.read_text()
    assert text.startswith(before) and text.endswith("\n")
    added = text[len(before):].splitlines()
    assert len(added) == 1, added
    fields = added[0].split(" ")
    assert len(fields) == 8 and fields[5] == "error:payload"
    assert started <= int(fields[0]) <= time.time(), "the line's own time, nothing glued before it"


def test_the_log_root_is_one_screened_field(state_dir, tmp_path):
    # Before: the root was written as it is: the token in the folder's name, and U+2028, U+2029 and U+0085
    # raw, so that a reader splitting lines as Unicode does read three lines.
    secret = "ghp_" + "a1B2" * 9
    folder = tmp_path / "w\u2028x\u2029y\u0085z" / secret
    folder.mkdir(parents=True)
    repo = Repo(folder)
    repo.write("a.py", "x = 1\n")
    repo.commit("init")
    payload = json.dumps({"session_id": "s", "cwd": repo.root, "tool_input": {"command": "git push"}})
    assert q.hook_respond("pretooluse", payload, gate=True) is None
    text = (state_dir / "hook.log").read_text()
    assert len(text.splitlines()) == 1, text
    fields = text.rstrip("\n").split(" ", 7)
    assert fields[5] == "recorded"
    assert secret not in text and "REDACTED" in fields[7]
    assert fields[7].startswith(str(tmp_path / "w?x?y?z"))
