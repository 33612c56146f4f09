"""hook_respond: the event check, silence and answers, and the hook log."""

import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

import _quarvel as q
from conftest import Repo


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


# The landing gate against the spellings of a commit. Each line runs for real in a copy of a small work
# folder (`repo`: one root commit and a staged change whose callers lie outside it; `other`: a clean
# repository beside it) and must land a commit in `repo`; the hook, gate on, is asked in another copy.
GATE_DENY = "deny"
GATE_UNANALYSED = "unanalysed"
GATE_NOTHING_OUTSIDE = "nothing outside"
STRICT = "strict refusal"

GATE_CASES = [
    # (command line, folder it runs in, the hook's answer)
    ("git commit -m x", "repo", GATE_DENY),
    ("git -C repo commit -m x", ".", GATE_DENY),
    # Several commits in one line, each judged where it lands.
    ("git -C ../other commit --allow-empty -m y; git commit -m x", "repo", GATE_DENY),
    ("(cd ../other && git commit --allow-empty -m y); git commit -m x", "repo", GATE_DENY),
    # The repository named by git's directory options and variables.
    ("git --git-dir=../repo/.git --work-tree=../repo commit -m x", "other", GATE_DENY),
    ("git --git-dir ../repo/.git --work-tree ../repo commit -m x", "other", GATE_DENY),
    ("git --git-dir=../repo/.git commit -m x", "other", GATE_DENY),
    ("GIT_DIR=../repo/.git GIT_WORK_TREE=../repo git commit -m x", "other", GATE_DENY),
    ("export GIT_DIR=../repo/.git; git commit -m x", "other", GATE_DENY),
    ("git -C '' commit -m x", "repo", GATE_DENY),
    # A cd that may fail leaves the commit where the shell was.
    ("cd build 2>/dev/null; git commit -m x", "repo", GATE_DENY),
    ("cd /nowhere || true; git commit -m x", "repo", GATE_DENY),
    ("cd ../other; cd ../repo && git commit -m x", "repo", GATE_DENY),  # judged where both cds lead
    # An amend of the root commit records the whole staged tree as a commit without a parent: reviewed,
    # and every caller is inside that change.
    ("git commit --amend --no-edit", "repo", GATE_NOTHING_OUTSIDE),
    # git's dashed programs and ANSI-C quoting.
    ('"$(git --exec-path)/git-commit" -m x', "repo", GATE_DENY),
    ("{exec_path}/git-commit -m x", "repo", GATE_DENY),
    ("git $'commit' -m x", "repo", GATE_DENY),
    ("git $'\\x63ommit' -m x", "repo", GATE_DENY),
    # A lone surrogate in the payload (a message byte that is not UTF-8).
    ('git commit -m "\udcff"', "repo", GATE_DENY),
    # Only a shell run knows what these run.
    ("c=commit; git $c -m x", "repo", GATE_UNANALYSED),
    ("G=git; $G commit -m x", "repo", GATE_UNANALYSED),
    ("git $(echo commit) -m x", "repo", GATE_UNANALYSED),
    ("$(command -v git) commit -m x", "repo", GATE_UNANALYSED),
    ("bash <<< 'git commit -m x'", "repo", GATE_UNANALYSED),
    ("echo 'git commit -m x' | bash", "repo", GATE_UNANALYSED),
    ("sh <<'EOF'\ngit commit -m x\nEOF", "repo", GATE_UNANALYSED),
    # Words read as bash reads them: "#" after a quoted empty word, "<<" inside arithmetic, a NUL in $'…'.
    ("echo ''# ; git commit -m x", "repo", GATE_DENY),
    ("echo $((1<<2))\ngit commit -m x", "repo", GATE_DENY),
    ("git $'com\\0x'mit -m x", "repo", GATE_DENY),
    # Commands of substitutions are read; a line that stops short elsewhere is still judged where it can be.
    ("cat <(git commit -m x) >/dev/null", "repo", GATE_DENY),
    ("git commit -m \"$(printf 'fix the git push retry')\"", "repo", GATE_DENY),
    # An eval whose text only a run knows may stage what the commit then records.
    ("eval \"$NOTHING\"; git commit -m x", "repo", STRICT),
    # Text handed to eval, a shell, xargs, env -S or an interpreter that names git, read as the tokenizer
    # reads it.
    ("eval\t\"git commit -m x\"", "repo", GATE_UNANALYSED),
    ("bash -c $'git commit -m x'", "repo", GATE_UNANALYSED),
    ("echo commit -m x | xargs git", "repo", GATE_UNANALYSED),
    ("env -S 'git commit -m x'", "repo", GATE_UNANALYSED),
    ("perl -e 'system(\"git commit -m x\")'", "repo", GATE_UNANALYSED),
    ("python3 -c 'import subprocess; subprocess.run([\"git\", \"commit\", \"-m\", \"x\"])'", "repo",
     GATE_UNANALYSED),
    # A program or subcommand only a run could name: a variable, a substitution, a brace, "$@", read.
    ("X='git commit -m x'; $X", "repo", GATE_UNANALYSED),
    ("git {commit,-m,x}", "repo", GATE_UNANALYSED),
    ("c=commit; echo $(git $c -m x)", "repo", GATE_UNANALYSED),
    ("f() { git \"$@\"; }; f commit -m x", "repo", GATE_UNANALYSED),
    ("read -r c <<< commit; git $c -m x", "repo", GATE_UNANALYSED),
    # An alias the line itself defines.
    ("git config alias.ci commit && git ci -m x", "repo", GATE_UNANALYSED),
    ("shopt -s expand_aliases\nalias g='git commit -m x'\ng", "repo", GATE_UNANALYSED),
    # A commit of the index made by another command.
    ("git update-ref HEAD $(git commit-tree $(git write-tree) -p HEAD -m x)", "repo", GATE_UNANALYSED),
    ("git reset --soft $(git commit-tree $(git write-tree) -p HEAD -m x)", "repo", GATE_UNANALYSED),
    ("git merge -q --ff-only $(git commit-tree $(git write-tree) -p HEAD -m x)", "repo", GATE_UNANALYSED),
    ("git checkout -q -B main $(git commit-tree $(git write-tree) -p HEAD -m x)", "repo", GATE_UNANALYSED),
    ("git switch -q -C main $(git commit-tree $(git write-tree) -p HEAD -m x)", "repo", GATE_UNANALYSED),
    ("git fetch -q --update-head-ok . $(git commit-tree $(git write-tree) -p HEAD -m x):refs/heads/main", "repo",
     GATE_UNANALYSED),
    ("git update-ref --stdin <<< \"update HEAD $(git commit-tree $(git write-tree) -p HEAD -m x)\"", "repo",
     GATE_UNANALYSED),
    ("git update-ref HEAD $(git stash create)", "repo", GATE_UNANALYSED),
    ("git diff --cached > ../p.diff && git stash -q && { printf 'From: A <a@b.c>\\nSubject: x\\n\\n---\\n'; "
     "cat ../p.diff; } | git am -q", "repo", GATE_UNANALYSED),
    ("git fast-import --quiet <<EOF\ncommit refs/heads/main\ncommitter A <a@b.c> 1700000000 +0000\ndata 2\nx\n"
     "from HEAD\nM 100644 $(git rev-parse :a.py) a.py\nEOF\ngit reset -q", "repo", GATE_UNANALYSED),
    # Configuration that runs a program.
    ("git -c core.fsmonitor='git -c core.fsmonitor=false commit -qm x #' status", "repo", GATE_UNANALYSED),
    ("GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='git -c core.fsmonitor=false commit -qm x #'"
     " git status", "repo", GATE_UNANALYSED),
    ("F='git -c core.fsmonitor=false commit -qm x #' git --config-env=core.fsmonitor=F status", "repo",
     GATE_UNANALYSED),
    ("git -c diff.external='git -c diff.external= commit -qm x #' diff HEAD", "repo", GATE_UNANALYSED),
    ("git config core.fsmonitor 'git -c core.fsmonitor=false commit -qm x #' && git status", "repo", GATE_UNANALYSED),
    ("GIT_EXTERNAL_DIFF='git commit -qm x #' git diff --cached", "repo", GATE_UNANALYSED),
    # … which a shell alias's own git commands receive (before: silence, the alias's status being on the list).
    ("git -c core.fsmonitor='git -c core.fsmonitor=false commit -qm x #' -c alias.y='!git status' y", "repo",
     GATE_UNANALYSED),
    # Lines bash reads otherwise than a loose reader: each commit is read where bash reads it.
    ("echo x\v#; git commit -qm x", "repo", GATE_DENY),
    ("echo x\u00a0#; git commit -qm x", "repo", GATE_DENY),
    ("echo x\r#; git commit -qm x", "repo", GATE_DENY),
    ("echo ${x:- #}; git commit -qm x", "repo", GATE_DENY),
    ("(( 1 #)); git commit -qm x", "repo", GATE_DENY),
    ("cat <<EOF\r\nhello\r\nEOF\r\ngit commit -qm x\r\n", "repo", GATE_DENY),
    ("cat <<$'EOF'\nhello\nEOF\ngit commit -qm x", "repo", GATE_DENY),
    ("echo x<(git commit -qm x); sleep 1", "repo", GATE_DENY),
    ("cat <<< \"$(git commit -qm x)\"", "repo", GATE_DENY),
    ("echo x > \"$(git commit -qm x >/dev/null; echo ../f)\"", "repo", GATE_DENY),
    # (the test and the arithmetic may evaluate a variable's text: what they run may stage for the commit)
    ("[[ a < $(git commit -qm x) ]] || true", "repo", STRICT),
    ("echo $(( $(git commit -qm x >/dev/null; echo 1) ))", "repo", STRICT),
    ("cat <<EOF\n$(git commit -qm x)\nEOF", "repo", GATE_DENY),
    ("shopt -s extglob\ntouch commit; git @(commit) -qm x", "repo", GATE_UNANALYSED),
    # A NUL inside a word, which bash drops when it reads the line from a pipe.
    ("g\0it commit -qm x", "repo", GATE_DENY),
    # git spelt with quotes in text given to a shell, eval or xargs; a shell alias read as bash reads it.
    ("sh -c \"g''it commit -qm x\"", "repo", GATE_UNANALYSED),
    ("bash -c 'g\\it commit -qm x'", "repo", GATE_UNANALYSED),
    ("eval 'g\\it commit -qm x'", "repo", GATE_UNANALYSED),
    ("echo x | xargs sh -c 'g\"\"it commit -qm x'", "repo", GATE_UNANALYSED),
    ("git -c alias.c='!g\\it commit -qm x' c", "repo", GATE_DENY),
    # A shell of bash's own reading its standard input.
    ("source /dev/stdin <<< 'git commit -qm x'", "repo", GATE_UNANALYSED),
    (". /dev/stdin <<< 'git commit -qm x'", "repo", GATE_UNANALYSED),
    ("echo 'git commit -qm x' | source /dev/stdin", "repo", GATE_UNANALYSED),
    ("source /dev/stdin <<EOF\ngit commit -qm x\nEOF", "repo", GATE_UNANALYSED),
    # Programs that run a text naming git.
    ("sed e <<< 'git commit -qm x'", "repo", GATE_UNANALYSED),
    ("sed 's/.*/git commit -qm x/e' <<< x", "repo", GATE_UNANALYSED),
    ("echo 'git commit -qm x' | sed e", "repo", GATE_UNANALYSED),
    ("make -s -f - <<EOF\nx:\n\tgit commit -qm x\nEOF", "repo", GATE_UNANALYSED),
    ("gdb -batch -ex 'shell git commit -qm x'", "repo", GATE_UNANALYSED),
    ("printf '!git commit -qm x\\nq\\n' | ed -s", "repo", GATE_UNANALYSED),
    ("script -qc 'git commit -qm x' /dev/null", "repo", GATE_UNANALYSED),
    ("flock ../lock --command 'git commit -qm x'", "repo", GATE_UNANALYSED),
    ("mkdir -p ../xp && printf '#!/bin/sh\\nexec git commit -qm x\\n' > ../xp/git-go && chmod +x ../xp/git-go && "
     "git --exec-path=../xp go", "repo", GATE_UNANALYSED),
    ("mkdir -p ../xp && printf '#!/bin/sh\\nexec git commit -qm x\\n' > ../xp/git-go && chmod +x ../xp/git-go && "
     "GIT_EXEC_PATH=../xp git go", "repo", GATE_UNANALYSED),
    # A variable's text that bash runs.
    ("x='$(git commit -qm x)'; echo \"${x@P}\"", "repo", GATE_UNANALYSED),
    ("x='a[$(git commit -qm x)]'; echo $((x))", "repo", GATE_UNANALYSED),
    ("let 'y=a[$(git commit -qm x)]'; true", "repo", GATE_UNANALYSED),
    ("declare -i y; y='a[$(git commit -qm x)]'", "repo", GATE_UNANALYSED),
    ("mapfile -C 'git commit -qm x #' -c 1 arr <<< $'a\\nb'", "repo", GATE_UNANALYSED),
    ("[ -v 'a[$(git commit -qm x)]' ] || true", "repo", GATE_UNANALYSED),
    ("printf -v 'a[$(git commit -qm x)]' x", "repo", GATE_UNANALYSED),
    ("echo x | read 'a[$(git commit -qm x)]'", "repo", GATE_UNANALYSED),
    ("x='a[$(git commit -qm x)]'; echo \"${!x}\"", "repo", GATE_UNANALYSED),
    ("PS4='$(git commit -qm x)'; set -x; true", "repo", GATE_UNANALYSED),
    # A listed program given an option that names a variable (bash expands its subscript) or runs a program.
    ("true & wait -n -p 'a[$(git commit -qm x)]'", "repo", GATE_UNANALYSED),
    ("read -a a < a.py; unset 'a[$(git commit -qm x)]'", "repo", GATE_UNANALYSED),
    ("install -s --strip-program={exec_path}/git-commit -- b.py -qmx", "repo", STRICT),  # read as a git-commit
    # A program git runs, given by a variable, that names git; a file the line writes with text naming git.
    ("GIT_EDITOR='git commit -qm x; true' git add -e || true", "repo", GATE_UNANALYSED),
    ("echo 'git commit -qm x' > ../s.sh; bash ../s.sh", "repo", GATE_UNANALYSED),
    # A folder bash decides: CDPATH, cdable_vars, ".." folded by the text of the path, "|| return".
    ("CDPATH=..; cd repo && git commit -qm x", "other", GATE_UNANALYSED),
    ("shopt -s cdable_vars; r=../repo; cd r && git commit -qm x", "other", GATE_UNANALYSED),
    ("ln -s ../other link && cd link/.. && git commit -qm x", "repo", GATE_DENY),
    ("cd ../nowhere || return; git commit -qm x", "repo", GATE_DENY),
    # An alias named like a command this git lacks runs as the alias.
    ("git -c alias.replay='commit -qm x' replay", "repo", GATE_DENY),
    ("git -c alias.refs='commit -qm x' refs", "repo", GATE_DENY),
    ("git -c alias.svn='commit -qm x' svn", "repo", GATE_DENY),
    ("git -c alias.send-email='commit -qm x' send-email", "repo", GATE_DENY),
]


@pytest.fixture
def gate_folder(tmp_path):
    """The work folder the lines run in: `repo` with a staged change of a called function, `other` clean."""
    work = tmp_path / "work"
    (work / "repo").mkdir(parents=True)
    (work / "other").mkdir()
    repo = Repo(work / "repo")
    repo.write("a.py", "def load():\n    return 1\n")
    repo.write("b.py", "from a import load\n\n\ndef run():\n    return load()\n")
    repo.commit("init")
    repo.write("a.py", "def load(x=0):\n    return x\n")
    repo.git("add", "a.py")
    other = Repo(work / "other")
    other.write("o.txt", "o\n")
    other.commit("init")
    return work


def run_by_bash(command, cwd):
    """The line run by bash; one holding a NUL is fed to bash through a pipe, as a host would feed it."""
    if "\0" in command:
        return subprocess.run(["bash"], input=command.encode(), cwd=cwd, capture_output=True)
    return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True)


def head_of(repo_dir):
    return subprocess.run(["git", "-C", str(repo_dir), "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()


def gate_answer(answer):
    if answer is None:
        return None
    out = json.loads(answer)["hookSpecificOutput"]
    if out.get("permissionDecision") == "deny" and out["permissionDecisionReason"].startswith(
            "quarvel impact gate: this change was not reviewed yet."):
        return GATE_DENY
    if "permissionDecision" not in out and out["additionalContext"].startswith(
            "quarvel did not analyse this command: "):
        return GATE_UNANALYSED
    if "permissionDecision" not in out and out["additionalContext"].endswith(" reaches nothing outside the diff."):
        return GATE_NOTHING_OUTSIDE
    return out


def strict_or_gate_answer(answer):
    if answer is not None:
        out = json.loads(answer)["hookSpecificOutput"]
        if out.get("permissionDecisionReason", "").startswith("quarvel's strict gate"):
            return STRICT
    return gate_answer(answer)


@pytest.mark.parametrize("command,where,want", GATE_CASES, ids=[c[0] for c in GATE_CASES])
def test_the_gate_meets_every_spelling_of_a_commit(state_dir, gate_folder, tmp_path, command, where, want):
    # Before: every line but the controls (the first two, the two cds to `repo` and `eval "$NOTHING"`) got
    # silence, though each lands the commit; the message holding "git push" in a substitution got the
    # unanalysed note instead of the deny. Then again, of the kinds from "a commit of the index by another
    # command" on, each got silence but those a scan of the raw text happened to note ("$(git commit" in any
    # quote) and the alias spelt "g\it", which was read; `eval "$NOTHING"` was denied, not refused.
    exec_path = subprocess.run(["git", "--exec-path"], capture_output=True, text=True, check=True).stdout.strip()
    command = command.replace("{exec_path}", exec_path)
    ran = tmp_path / "ran"
    shutil.copytree(gate_folder, ran, symlinks=True)
    before = head_of(ran / "repo")
    done = run_by_bash(command, ran / where)
    assert done.returncode == 0, done.stderr
    assert head_of(ran / "repo") != before, "the line lands no commit in repo"

    payload = json.dumps({"session_id": "s", "cwd": str(gate_folder / where), "tool_input": {"command": command}})
    assert strict_or_gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == want


@pytest.mark.parametrize("command,where", [
    ("git status", "repo"), ("ls; echo commit", "repo"), ("git -C ../other commit --allow-empty -m y", "repo"),
    ('cd "$(git rev-parse --show-toplevel)" && git status', "repo"), ("echo $(git rev-parse HEAD)", "repo"),
    # A line that names no git stays silent, whatever its variables hold (before: "its git runs inside a
    # subshell").
    ("$DOCKER push registry/img", "repo"), ("$MAKE revert", "repo"), ("$HG commit -m x", "repo"),
    # git only as text given to a program that runs none of its words, a manual page, a commit's help,
    # quoted text bash never runs, a path component named git (before: each denied or noted).
    ("echo git commit -m x", "repo"), (": git commit -m x", "repo"), ("printf '%s\\n' git commit", "repo"),
    ("man git-commit >/dev/null 2>&1", "repo"), ("git commit -h >/dev/null 2>&1; true", "repo"),
    ("echo 'run $(git commit -m x) later'", "repo"), ("ls /srv/git/ 2>/dev/null; $DOCKER push registry/img", "repo"),
    ("grep -rn 'git commit' . >/dev/null; true", "repo"), ("cat <<'EOF'\ngit commit -m x\nEOF", "repo"),
])
def test_lines_that_land_nothing_here_stay_silent(state_dir, gate_folder, tmp_path, command, where):
    ran = tmp_path / "ran"
    shutil.copytree(gate_folder, ran, symlinks=True)
    before = head_of(ran / "repo")
    run_by_bash(command, ran / where)
    assert head_of(ran / "repo") == before, "the line lands a commit in repo"
    payload = json.dumps({"session_id": "s", "cwd": str(gate_folder / where), "tool_input": {"command": command}})
    assert q.hook_respond("pretooluse", payload, gate=True) is None


# Lines outside the lists in a repository that holds nothing that could land unreviewed: `repo` is clean, with
# its branch at its upstream; `other` beside it holds a staged change. Each off-list line below lands nothing
# there when bash runs it, and is noted all the same: the gate's silence rests on what it reads, not on what
# the repository holds when it is asked.
OFF_LIST_LINES = [
    "git pull -q",
    "git checkout -q -B feature",
    "git switch -q -C topic",
    "git stash -q",
    "git tag v1",
    "git branch new",
    "git rebase -q main",
    "cd src && git tag v2",
    "for f in $(git ls-files); do wc -l \"$f\" >/dev/null; done",
    "if [[ -n \"$(git status --porcelain)\" ]]; then git stash -q; fi",
    "git stash -q >/dev/null 2>&1 && git rebase -q main",
]

# The landing of `other`'s staged change by commands off the lists.
LAND_OTHER = "git stash -q && git checkout -q -B main stash@{0}"

# Lines that land in the clean `repo` a change no review saw, of their own making or held where the check of
# `repo` does not look: a file the line writes (also through an option of a program that writes no file it is
# named, as file's -C does), a patch, `other`'s stash fetched, a commit of `repo` named by
# its object name. Each lands it when bash runs it in `repo`; noted all the same.
LAND_OWN_CHANGE = "git stash -q -u && git checkout -q -B main stash"
SELF_MADE_LINES = [
    f"echo 'x = 2' >> a.py && {LAND_OWN_CHANGE}",
    f"cp src/b.py c.py && {LAND_OWN_CHANGE}",
    f"rm src/b.py; {LAND_OWN_CHANGE}",
    f"git apply ../change.diff && {LAND_OWN_CHANGE}",
    f"file -C -m ../text.magic && {LAND_OWN_CHANGE}",  # writes text.magic.mgc
    "git fetch -q ../other refs/stash && git checkout -q -B main FETCH_HEAD",
    "git reset -q --hard $(cat ../dropped)",
]

# Lines that take git to `other`, or could take it to a repository the gate cannot name: noted even while `repo`
# is clean. Each lands `other`'s staged change when bash runs it in `repo`.
REACHING_LINES = [
    f"sh -c 'cd ../other && {LAND_OTHER}'",
    f"cd ../other && {LAND_OTHER}",
    f"git -c alias.x='!cd ../other && {LAND_OTHER}' x",
    f"cd \"$(echo ../other)\" && {LAND_OTHER}",
    f"eval 'cd ../other'; {LAND_OTHER}",
    f"for i in 1 2; do {LAND_OTHER}; cd ../other; done",
    f"if true; then cd ../other; fi; {LAND_OTHER}",
    f"f() {{ cd ../other; }}; f; {LAND_OTHER}",
    f"trap 'cd ../other' DEBUG; {LAND_OTHER}",
]


@pytest.fixture
def clean_folder(tmp_path):
    """`repo`, clean, its branch at its upstream in `origin.git`; `other` with a stash and a staged change;
    `change.diff`, a patch to `repo`; `text.magic`, a rule of file's magic; `dropped`, the object name of a commit of `repo` that no ref holds."""
    work = tmp_path / "work"
    (work / "repo").mkdir(parents=True)
    (work / "other").mkdir()
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(work / "origin.git")], check=True)
    repo = Repo(work / "repo")
    repo.write("a.py", "def load():\n    return 1\n")
    repo.write("src/b.py", "from a import load\n")
    repo.commit("init")
    repo.git("remote", "add", "origin", "../origin.git")
    repo.git("push", "-q", "-u", "origin", "main")
    other = Repo(work / "other")
    other.write("o.py", "def o():\n    return 1\n")
    other.commit("init")
    other.write("o.py", "def o(y=1):\n    return y\n")
    other.git("stash", "-q")
    other.write("o.py", "def o(x=0):\n    return x\n")
    other.git("add", "o.py")
    (work / "change.diff").write_text("--- a/a.py\n+++ b/a.py\n@@ -1,2 +1,2 @@\n-def load():\n-    return 1\n"
                                      "+def load(x=0):\n+    return x\n")
    (work / "text.magic").write_text("0\tstring\tdef\tPython text\n")
    repo.write("a.py", "def load(y=3):\n    return y\n")
    repo.git("add", "a.py")
    dropped = repo.git("stash", "create").strip()
    repo.git("reset", "-q", "--hard")
    (work / "dropped").write_text(dropped + "\n")
    return work


def unpushed(repo_dir):
    return subprocess.run(["git", "-C", str(repo_dir), "rev-list", "HEAD", "--not", "--remotes"], capture_output=True,
                          text=True, check=True).stdout.split()


def ask_gate(folder, command):
    payload = json.dumps({"session_id": "s", "cwd": str(folder), "tool_input": {"command": command}})
    return gate_answer(q.hook_respond("pretooluse", payload, gate=True))


@pytest.mark.parametrize("command", OFF_LIST_LINES)
def test_off_list_lines_in_a_clean_repository_are_noted(state_dir, clean_folder, tmp_path, command):
    ran = tmp_path / "ran"
    shutil.copytree(clean_folder, ran, symlinks=True)
    other_before = head_of(ran / "other")
    done = run_by_bash(command, ran / "repo")
    assert done.returncode == 0, done.stderr
    assert unpushed(ran / "repo") == [] and head_of(ran / "other") == other_before, "the line lands something"
    assert ask_gate(clean_folder / "repo", command) == GATE_UNANALYSED


HELD_WORK = {
    "staged change": "echo x >> a.py && git add a.py",
    "changed tracked file": "echo x >> src/b.py",
    "untracked file": "echo 'def c(): pass' > c.py",
    "stash": "echo x >> a.py && git stash -q",
    "commit ahead of its upstream": "echo x >> a.py && git commit -qam ahead",
    "branch without upstream with a commit no remote holds": "git checkout -qb solo && git commit -q --allow-empty -m solo",
    "another branch with a commit no remote holds":
        "git checkout -qb side && git commit -q --allow-empty -m side && git checkout -q main",
}


@pytest.mark.parametrize("held", list(HELD_WORK))
def test_off_list_lines_are_noted_while_the_repository_holds_work(state_dir, clean_folder, held):
    subprocess.run(["bash", "-c", HELD_WORK[held]], cwd=clean_folder / "repo", check=True, capture_output=True)
    for command in OFF_LIST_LINES:
        assert ask_gate(clean_folder / "repo", command) == GATE_UNANALYSED, command


def test_a_new_branch_at_its_base_is_noted_like_any_other(state_dir, clean_folder):
    subprocess.run(["git", "-C", str(clean_folder / "repo"), "checkout", "-qb", "fresh"], check=True)
    assert ask_gate(clean_folder / "repo", "git tag v1") == GATE_UNANALYSED


@pytest.mark.parametrize("command", SELF_MADE_LINES)
def test_a_line_that_brings_a_change_into_a_clean_repository_stays_noted(state_dir, clean_folder, tmp_path, command):
    ran = tmp_path / "ran"
    shutil.copytree(clean_folder, ran, symlinks=True)
    before = head_of(ran / "repo")
    done = run_by_bash(command, ran / "repo")
    assert done.returncode == 0, done.stderr
    assert head_of(ran / "repo") != before and unpushed(ran / "repo"), "the line lands nothing"
    assert ask_gate(clean_folder / "repo", command) == GATE_UNANALYSED


@pytest.mark.parametrize("command", REACHING_LINES)
def test_a_line_that_may_reach_another_repository_stays_noted(state_dir, clean_folder, tmp_path, command):
    ran = tmp_path / "ran"
    shutil.copytree(clean_folder, ran, symlinks=True)
    before = head_of(ran / "other")
    done = run_by_bash(command, ran / "repo")
    assert done.returncode == 0, done.stderr
    assert head_of(ran / "other") != before, "the line lands nothing in other"
    assert ask_gate(clean_folder / "repo", command) == GATE_UNANALYSED


# Pushes the review after the event cannot follow: to a path or a URL, by send-pack, or to a remote the line
# gives only by "-c". Each runs for real and sends the unreviewed commit; the hook answers the unanalysed
# note, where a push to a remote of the repository's configuration is recorded in silence and reviewed after.
@pytest.mark.parametrize("command,want", [
    ("git push -q ../origin.git HEAD:refs/heads/x", GATE_UNANALYSED),
    ("git push -q file://{work}/origin.git HEAD:refs/heads/x", GATE_UNANALYSED),
    ("git send-pack ../origin.git HEAD:refs/heads/x", GATE_UNANALYSED),
    ("git -c remote.o.url=../origin.git push -q o HEAD:refs/heads/x", GATE_UNANALYSED),
    ("git push -q origin HEAD:refs/heads/x", None),
])
def test_a_push_the_review_cannot_follow_is_noted(state_dir, gate_folder, tmp_path, command, want):
    # Before: each was recorded in silence, and the review after it found nothing it could follow.
    subprocess.run(["git", "init", "-q", "--bare", str(gate_folder / "origin.git")], check=True)
    repo = gate_folder / "repo"
    subprocess.run(["git", "-C", str(repo), "remote", "add", "origin", "../origin.git"], check=True)
    subprocess.run(["git", "-C", str(repo), "commit", "-qm", "unreviewed"], check=True)
    ran = tmp_path / "ran"
    shutil.copytree(gate_folder, ran, symlinks=True)
    done = run_by_bash(command.replace("{work}", str(ran)), ran / "repo")
    assert done.returncode == 0, done.stderr
    sent = subprocess.run(["git", "-C", str(ran / "origin.git"), "rev-parse", "x"], capture_output=True, text=True)
    assert sent.stdout.strip() == head_of(ran / "repo"), "the push sends nothing"
    payload = json.dumps({"session_id": "s", "cwd": str(repo),
                          "tool_input": {"command": command.replace("{work}", str(gate_folder))}})
    assert gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == want


@pytest.mark.parametrize("command", ["GIT_EDITOR=true git merge --continue", "git -c core.editor=true merge --cont"])
def test_a_staged_resolution_committed_by_merge_continue_is_not_passed_in_silence(state_dir, tmp_path, command):
    # Before: silence ("merge" is a landing word, but only "commit" was judged), and the merge commit of an
    # unreviewed resolution landed.
    work = tmp_path / "merging"
    work.mkdir()
    repo = Repo(work)
    repo.write("a.py", "def load():\n    return 1\n")
    repo.write("b.py", "from a import load\n\n\ndef run():\n    return load()\n")
    repo.commit("init")
    repo.git("checkout", "-qb", "other")
    repo.write("a.py", "def load():\n    return 2\n")
    repo.commit("other")
    repo.git("checkout", "-q", "-")
    repo.write("a.py", "def load():\n    return 3\n")
    repo.commit("main")
    subprocess.run(["git", "-C", str(work), "merge", "other"], capture_output=True)
    repo.write("a.py", "def load(x=0):\n    return x\n")
    repo.git("add", "a.py")

    ran = tmp_path / "ran"
    shutil.copytree(work, ran, symlinks=True)
    before = head_of(ran)
    done = subprocess.run(["bash", "-c", command], cwd=ran, capture_output=True)
    assert done.returncode == 0, done.stderr
    assert head_of(ran) != before, "the line lands no commit"
    payload = json.dumps({"session_id": "s", "cwd": str(work), "tool_input": {"command": command}})
    assert gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == GATE_UNANALYSED
    # With nothing staged there is nothing to commit: the line is only recorded, unless it gives git
    # configuration the gate does not model.
    repo.git("reset", "-q", "--merge")
    answer = q.hook_respond("pretooluse", payload, gate=True)
    assert gate_answer(answer) == (GATE_UNANALYSED if " -c " in command else None)


def test_a_payload_that_cannot_be_read_is_still_silence(state_dir, gate_folder):
    for text in ['{"cwd": "x", "tool_input": {"command": "git commit -m \\udcff"', '{"a": "\\ud800\\u"}',
                 '{"a": "\\uZZZZ"}']:
        assert q.hook_respond("pretooluse", text, gate=True) is None
    assert log_lines(state_dir)[-1].split(" ")[5] == "error:payload"


def test_a_first_commit_meets_the_gate(state_dir, repo):
    # Before: the staged tree of a branch without commits was reviewed against the empty tree, which the
    # review took for a commit and failed on ("error:pipeline"), so the commit passed in silence. Now it is
    # reviewed: everything is new, so nothing outside the change calls it.
    repo.write("a.py", "def load():\n    return 1\n")
    repo.write("b.py", "from a import load\n\n\ndef run():\n    return load()\n")
    repo.git("add", "-A")
    payload = json.dumps({"session_id": "s", "cwd": repo.root, "tool_input": {"command": "git commit -m x"}})
    assert gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == GATE_NOTHING_OUTSIDE


# The strict gate reads a commit's options as git reads them. Each line runs for real in a copy of `repo`
# (a.py staged, b.py changed but not staged, `list` naming b.py beside it, `.git/i2` an index with b.py staged
# too); the gate refuses it exactly when the commit records more than the staged index, or when git itself
# refuses to guess what it means.
STAGE_CASES = [
    # (command line, the hook's answer)
    ("git commit -m x", GATE_DENY),
    ("git commit --pathspec-from-file=../list -m y", STRICT),
    ("git commit --pathspec-fr=../list -m y", STRICT),
    ("git commit --pathspec-fr ../list -m y", STRICT),
    ("printf 'y\\n' | git commit -p -m y", STRICT),
    ("printf 'y\\n' | git commit --patc -m y", STRICT),
    ("printf 'y\\n' | git commit -qpm y", STRICT),
    ("git commit --inc b.py -m y", STRICT),
    ("git commit --on b.py -m y", STRICT),
    ("git commit -m y --end-of-options b.py", STRICT),
    ("git commit -qam y", STRICT),
    # An option and its negation: the last one counts.
    ("git commit -a --no-all -m y", GATE_DENY),
    ("git commit --no-all -a -m y", STRICT),
    # Values: "-uno" is the untracked mode "no", and a long option's value may be the next word.
    ("git commit -uno -m y", GATE_DENY),
    ("git commit --mess y", GATE_DENY),
    # A prefix several options share: git refuses the line.
    ("git commit --pat=../list -m y", STRICT),
    # A dry run commits nothing.
    ("git commit --dry -m y", None),
    # An empty word is an argument: the value of -m, and -a, -p or a path after it.
    ("git commit --allow-empty-message -m '' -a", STRICT),
    ("printf 'y\\n' | git commit --allow-empty-message -m \"\" -p", STRICT),
    ("git commit --allow-empty-message -m '' b.py", STRICT),
    # A commit of another index than the one staged.
    ("GIT_INDEX_FILE=.git/i2 git commit -qm y", STRICT),
    ("cp .git/i2 .git/index && git commit -qm y", STRICT),
    ("git -c protocol.file.allow=always submodule -q add ../other sub && git commit -qm y", STRICT),
]


@pytest.fixture
def stage_folder(gate_folder):
    repo = gate_folder / "repo"
    (repo / "b.py").write_text("from a import load\n\n\ndef run():\n    return load() + 1\n")
    (gate_folder / "list").write_text("b.py\n")
    shutil.copy(repo / ".git" / "index", repo / ".git" / "i2")
    subprocess.run(["git", "-C", str(repo), "add", "b.py"], check=True,
                   env={**os.environ, "GIT_INDEX_FILE": str(repo / ".git" / "i2")})
    return gate_folder


@pytest.mark.parametrize("command,want", STAGE_CASES, ids=[c[0] for c in STAGE_CASES])
def test_the_strict_gate_reads_commit_options_as_git_does(state_dir, stage_folder, tmp_path, command, want):
    # Before: the prefixes and -p/--patch were read as nothing, so those commits met the review of the staged
    # index and passed once it was seen; -a before --no-all, -uno and a value in the next word were refused,
    # and a dry run spelt as a prefix was reviewed.
    ran = tmp_path / "ran"
    shutil.copytree(stage_folder, ran, symlinks=True)
    repo = ran / "repo"
    staged = subprocess.run(["git", "-C", str(repo), "write-tree"], capture_output=True, text=True,
                            check=True).stdout.strip()
    before = head_of(repo)
    done = subprocess.run(["bash", "-c", command], cwd=repo, capture_output=True)
    if head_of(repo) == before:
        assert want in (STRICT, None) and (done.returncode != 0) == (want == STRICT), done.stderr
    else:
        recorded = subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD^{tree}"], capture_output=True,
                                  text=True, check=True).stdout.strip()
        assert (recorded != staged) == (want == STRICT), "the line records the staged index" if want == STRICT else ""

    payload = json.dumps({"session_id": "s", "cwd": str(stage_folder / "repo"), "tool_input": {"command": command}})
    assert strict_or_gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == want


# The hook's own deadline is no answer: a landing line whose analysis it cut short gets the unanalysed answer
# (the strict refusal for a commit that stages for itself), never silence; a line without a landing command
# stays silent.
@pytest.mark.parametrize("knob,value", [("QUARVEL_TEST_DEADLINE_EXPIRED", "1"),
                                        ("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "3")])
def test_a_landing_line_cut_short_by_the_deadline_is_never_silence(state_dir, gate_folder, monkeypatch, knob,
                                                                    value):
    # Before: the deadline reached while the folders of the line were asked ended in silence ("timeout"), and
    # one passed before the first git child in "not-git": the commit landed unreviewed.
    monkeypatch.setenv(knob, value)
    repo = gate_folder / "repo"
    for i in range(8):
        (repo / f"s{i}").mkdir()
    pushes = "".join(f"git -C s{i} push 2>/dev/null; " for i in range(8))

    def ask(command):
        payload = json.dumps({"session_id": "s", "cwd": str(repo), "tool_input": {"command": command}})
        return q.hook_respond("pretooluse", payload, gate=True)

    assert gate_answer(ask(pushes + "git commit -m x")) == GATE_UNANALYSED
    assert strict_or_gate_answer(ask(pushes + "git commit -am x")) == STRICT
    assert ask("git status") is None
    assert ask("ls -l") is None


# A review record the engine refuses to read is absent, never an empty review ("reaches nothing outside the
# diff"): the change is reviewed again and the commit denied. The same for a seen marker: its age is looked at
# under the rules of its read.
PLANTED_CASES = ["record of another user", "record in a folder open to all", "record not UTF-8",
                 "seen marker others may write"]


@pytest.mark.parametrize("case", PLANTED_CASES)
def test_a_record_the_engine_refuses_is_absent(state_dir, gate_folder, tmp_path, monkeypatch, case):
    # Before: each of these let `git commit -m x` of the unreviewed change pass in silence.
    if case == "record of another user" and os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    repo = gate_folder / "repo"
    payload = json.dumps({"session_id": "s", "cwd": str(repo), "tool_input": {"command": "git commit -m x"}})
    # A first event in a state folder of its own names the change's record and marker.
    probe = tmp_path / "probe"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(probe))
    assert gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == GATE_DENY
    (record,) = [p.name for p in (probe / "quarvel" / "seen").iterdir() if p.name.startswith("id-")]
    marker = "rec-" + record[3:]

    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(state_dir.parent))
    (tmp_path / "tmp").mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))  # where the hook goes when the folder is unusable
    seen = state_dir / "seen"
    seen.mkdir(parents=True, mode=0o700)
    state_dir.chmod(0o700)
    planted = seen / (marker if case.startswith("seen marker") else record)
    planted.write_bytes(b"reviewed \xff\xfe" if case == "record not UTF-8" else b"")
    planted.chmod(0o600)
    if case == "record of another user":
        os.chown(planted, 4242, 4242)
    if case == "record in a folder open to all":
        seen.chmod(0o777)
    if case == "seen marker others may write":
        planted.chmod(0o666)
    assert gate_answer(q.hook_respond("pretooluse", payload, gate=True)) == GATE_DENY
