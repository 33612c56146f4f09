"""hook_respond: the event check, silence and answers, and the hook log."""

import json
import os
import pathlib
import time

import pytest

import _quarvel as q


@pytest.fixture
def state_dir(tmp_path, monkeypatch):
    d = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(d))
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    return d / "quarvel"


def log_lines(state_dir: pathlib.Path) -> list[str]:
    log = state_dir / "hook.log"
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("event", ["PreToolUse", "pre tool use", "", "post\ntooluse"])
def test_unknown_event_raises_and_logs_nothing(state_dir, event):
    with pytest.raises(ValueError) as err:
        q.hook_respond(event, "{}")
    assert str(err.value).startswith("unknown hook event \"")
    assert str(err.value).endswith("\": pretooluse or posttooluse")
    assert log_lines(state_dir) == []


def test_unknown_event_message_is_quoted(state_dir):
    with pytest.raises(ValueError, match=r'^unknown hook event "PreToolUse": pretooluse or posttooluse$'):
        q.hook_respond("PreToolUse", "{}")


def test_malformed_payload_is_silence_with_one_log_line(state_dir):
    before = int(time.time())
    assert q.hook_respond("posttooluse", "not json") is None
    (line,) = log_lines(state_dir)
    fields = line.split(" ")
    assert len(fields) == 8
    assert before <= int(fields[0]) <= int(time.time())
    assert fields[1:7] == ["-", "PostToolUse", "-", "-", "error:payload", fields[6]]
    assert fields[6].endswith("ms") and fields[6][:-2].isdigit()
    assert fields[7] == "-"


def test_landing_command_is_recorded_and_logged(state_dir, repo):
    repo.write("a.py", "x = 1\n")
    repo.commit("init")
    payload = json.dumps({"session_id": "ab/c d", "cwd": repo.root,
                          "tool_input": {"command": "git push"}})
    assert q.hook_respond("pretooluse", payload, gate=True) is None
    (line,) = log_lines(state_dir)
    fields = line.split(" ", 7)
    assert fields[1] == "abcd" and fields[2] == "PreToolUse" and fields[5] == "recorded"
    assert fields[7] == repo.root
    assert (state_dir / "seen").is_dir()
    assert oct(os.stat(state_dir).st_mode & 0o777) == "0o700"


def test_strict_gate_answer(state_dir, repo):
    repo.write("a.py", "x = 1\n")
    repo.commit("init")
    payload = json.dumps({"cwd": repo.root, "tool_input": {"command": "git commit -am x"}})
    answer = q.hook_respond("pretooluse", payload, True)
    out = json.loads(answer)["hookSpecificOutput"]
    assert list(out) == ["hookEventName", "permissionDecision", "permissionDecisionReason"]
    assert out["permissionDecision"] == "deny"
    assert log_lines(state_dir)[0].split(" ")[5] == "denied"


def test_log_rotates_past_four_mib(state_dir):
    state_dir.mkdir(parents=True, mode=0o700)
    (state_dir / "hook.log").write_bytes(b"x" * (4194304 + 1))
    assert q.hook_respond("pretooluse", "[]") is None
    assert len(log_lines(state_dir)) == 1
    assert (state_dir / "hook.log.1").stat().st_size == 4194305


def test_no_state_directory_still_answers(tmp_path, monkeypatch, repo):
    monkeypatch.setenv("QUARVEL_CACHE_DIR", "/proc/no-such-dir")
    monkeypatch.setenv("TMPDIR", "/proc/no-such-dir")
    repo.write("a.py", "x = 1\n")
    repo.commit("init")
    payload = json.dumps({"cwd": repo.root, "tool_input": {"command": "git commit -am x"}})
    assert json.loads(q.hook_respond("pretooluse", payload, gate=True))["hookSpecificOutput"][
        "permissionDecision"] == "deny"


def test_argument_types(state_dir):
    with pytest.raises(TypeError):
        q.hook_respond("pretooluse", b"{}")
    with pytest.raises(TypeError):
        q.hook_respond("pretooluse")
