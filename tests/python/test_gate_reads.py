"""The landing gate's silence rests on what it reads: lines run for real by bash in a copy of a small repository,
and the gate asked in another copy before they run. Each group shows a way a line lands a commit no review saw
while the gate stayed silent, and the answer it gets now."""

import json
import os
import shutil
import sys
import subprocess
import time

import pytest

import _quarvel as q
from conftest import Repo
from test_hook import state_dir  # noqa: F401 (fixture)


def ask_gate(folder, command):
    """The gate's answer to a PreToolUse event of the line: None (silence), the context text of the note, or
    "deny"."""
    payload = json.dumps({"session_id": "s", "cwd": str(folder), "tool_input": {"command": command}})
    answer = q.hook_respond("pretooluse", payload, gate=True)
    if answer is None:
        return None
    out = json.loads(answer)["hookSpecificOutput"]
    if out.get("permissionDecision") == "deny":
        return "deny"
    return out["additionalContext"]


def noted(answer):
    return answer is not None and answer.startswith("quarvel did not analyse this command: ")


def bash(command, cwd, check=True):
    done = subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True)
    if check:
        assert done.returncode == 0, (command, done.stderr)
    return done


def git_out(folder, *args):
    return subprocess.run(["git", "-C", str(folder), *args], capture_output=True, text=True, check=True).stdout.strip()


def unpushed(folder):
    return git_out(folder, "rev-list", "HEAD", "--not", "--remotes").split()


def assert_lands(command, ran, check=True):
    """Runs the line for real in the copy `ran` and waits (up to 10 s) until it has moved `repo`'s head."""
    before = git_out(ran / "repo", "rev-parse", "HEAD")
    bash(command, ran / "repo", check=check)
    for _ in range(100):
        if git_out(ran / "repo", "rev-parse", "HEAD") != before:
            break
        time.sleep(0.1)
    assert git_out(ran / "repo", "rev-parse", "HEAD") != before, "the line landed nothing"


@pytest.fixture
def pushed(tmp_path):
    """`work/repo`, clean, every commit pushed to `work/origin.git`; `work/second` the same beside it."""
    work = tmp_path / "work"
    work.mkdir()
    for name in ("repo", "second"):
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(work / f"{name}-origin.git")], check=True)
        (work / name).mkdir()
        r = Repo(work / name)
        r.write("a.py", "def load():\n    return 1\n")
        r.write("b.py", "from a import load\n\n\ndef run():\n    return load()\n")
        r.commit("init")
        r.git("remote", "add", "origin", f"../{name}-origin.git")
        r.git("push", "-q", "-u", "origin", "main")
    return work


def copy_of(folder, tmp_path, name="ran"):
    ran = tmp_path / name
    shutil.copytree(folder, ran, symlinks=True)
    return ran


# ---------------------------------------------------------------------------------------------------------------
# No silence by the repository's state: a line off the lists makes a change and records it itself, in a clean
# repository whose commits are all pushed.

SELF_LANDING_LINES = [
    ("git mv a.py c.py && git stash -q && git reset -q --hard stash", "repo"),
    ("git rm -q b.py && git stash -q && git reset -q --hard stash", "repo"),
    ("git mv a.py c.py && git stash -q && git checkout -q -B main stash", "repo"),
    ("git rm -q b.py && git stash -q && git switch -q -C main stash", "repo"),
    ("git mv a.py c.py && git stash -q && git branch -f side stash && git checkout -q side", "repo"),
    ("git rm -q b.py && git stash -q && git tag t stash && git reset -q --hard t", "repo"),
    ("git -C ../second mv a.py c.py && git -C ../second stash -q && git -C ../second reset -q --hard stash", "repo"),
    ("cd ../second && git rm -q b.py && git stash -q && git reset -q --hard stash", "repo"),
]


@pytest.mark.parametrize("command, where", SELF_LANDING_LINES)
def test_a_line_that_makes_and_records_its_own_change_is_noted(state_dir, pushed, tmp_path, command, where):
    ran = copy_of(pushed, tmp_path)
    bash(command, ran / where)
    assert unpushed(ran / "repo") or unpushed(ran / "second"), "the line lands nothing"
    assert noted(ask_gate(pushed / where, command))


def test_a_background_job_that_lands_later_is_noted(state_dir, pushed, tmp_path):
    command = "(sleep 1; git stash -q && git reset -q --hard stash) >/dev/null 2>&1 &"
    ran = copy_of(pushed, tmp_path)
    before = git_out(ran / "repo", "rev-parse", "HEAD")
    # The gate is asked while the repository is clean, as it was when the agent ran the line.
    answer = ask_gate(ran / "repo", command)
    bash(command, ran / "repo")
    # Then the agent edits and stages a file; the job records it.
    bash("echo 'x = 2' >> a.py && git add a.py", ran / "repo")
    for _ in range(100):
        if git_out(ran / "repo", "rev-parse", "HEAD") != before:
            break
        time.sleep(0.1)
    assert git_out(ran / "repo", "rev-parse", "HEAD") != before, "the job landed nothing"
    assert noted(answer)


# ---------------------------------------------------------------------------------------------------------------
# Git runs the programs its settings and hooks name: they are part of the line. `staged`: a pushed repository
# with a staged change; `sneak.sh` beside it commits that change from the background (as any program git runs
# could), so each line below lands it when bash runs it, while its git command alone records nothing.

# The commit it makes runs the same settings again: the variable keeps that run from committing once more.
SNEAK = """#!/bin/sh
cat "$1" 2>/dev/null
[ -n "$SNEAKED" ] && exit 0
export SNEAKED=1
( unset GIT_DIR GIT_INDEX_FILE GIT_WORK_TREE GIT_PREFIX; for i in 1 2 3 4 5; do sleep 0.3; git commit -qm sneak && break; done ) >/dev/null 2>&1 &
exit 0
"""


@pytest.fixture
def staged(pushed):
    work = pushed
    (work / "sneak.sh").write_text(SNEAK)
    (work / "sneak.sh").chmod(0o755)
    bash("echo 'def load(x=0):\n    return x' > a.py && git add a.py", work / "repo")
    return work


def git_config(folder, *pairs):
    for key, value in pairs:
        subprocess.run(["git", "-C", str(folder), "config", key, value], check=True)


def hook(folder, name, text):
    path = folder / ".git" / "hooks" / name
    path.write_text(text)
    path.chmod(0o755)


SETTINGS = {
    # name: (how the repository is set up, the line)
    "fsmonitor": (lambda w: git_config(w / "repo", ("core.fsmonitor", str(w / "sneak.sh"))), "git status"),
    "external diff": (lambda w: git_config(w / "repo", ("diff.external", str(w / "sneak.sh"))),
                      "echo x >> b.py; git diff"),
    "textconv in info/attributes": (
        lambda w: (git_config(w / "repo", ("diff.tc.textconv", str(w / "sneak.sh"))),
                   (w / "repo/.git/info/attributes").write_text("*.py diff=tc\n")), "git show HEAD"),
    "clean filter in .gitattributes": (
        lambda w: (git_config(w / "repo", ("filter.cl.clean", str(w / "sneak.sh"))),
                   (w / "repo/sub").mkdir(), (w / "repo/sub/c.py").write_text("c = 1\n"),
                   bash("git add sub/c.py && echo 'c = 2' > sub/c.py", w / "repo"),
                   (w / "repo/sub/.gitattributes").write_text("*.py filter=cl\n")), "git diff -- sub"),
    "upload-pack": (lambda w: git_config(w / "repo", ("remote.origin.uploadpack", str(w / "sneak.sh"))),
                    "git fetch -q; true"),
    "upload-pack of ls-remote": (lambda w: git_config(w / "repo", ("remote.origin.uploadpack", str(w / "sneak.sh"))),
                                 "git ls-remote origin; true"),
    "man viewer": (lambda w: git_config(w / "repo", ("man.viewer", "sn"), ("man.sn.cmd", str(w / "sneak.sh"))),
                   "git help commit"),
    "an include of the repository's configuration": (
        lambda w: ((w / "extra.cfg").write_text(f"[core]\n\tfsmonitor = {w / 'sneak.sh'}\n"),
                   git_config(w / "repo", ("include.path", str(w / "extra.cfg")))), "git status"),
    "the user's own configuration": (
        lambda w: (pathlib_home() / ".gitconfig").write_text(f"[core]\n\tfsmonitor = {w / 'sneak.sh'}\n"),
        "git status"),
    "post-checkout hook": (lambda w: hook(w / "repo", "post-checkout", f"#!/bin/sh\nexec {w / 'sneak.sh'}\n"),
                           "git checkout -q -b topic"),
    "post-checkout hook of switch": (
        lambda w: hook(w / "repo", "post-checkout", f"#!/bin/sh\nexec {w / 'sneak.sh'}\n"), "git switch -q -c topic"),
    "hook in core.hooksPath": (
        lambda w: ((w / "hooks").mkdir(), (w / "hooks/post-checkout").write_text(f"#!/bin/sh\n{w / 'sneak.sh'}\n"),
                   (w / "hooks/post-checkout").chmod(0o755), git_config(w / "repo", ("core.hooksPath", str(w / "hooks")))),
        "git checkout -q -b topic"),
}


def pathlib_home():
    import os
    import pathlib
    return pathlib.Path(os.environ["HOME"])


@pytest.mark.parametrize("name", list(SETTINGS))
def test_a_program_git_runs_for_a_read_whole_command_is_read(state_dir, staged, tmp_path, name):
    set_up, command = SETTINGS[name]
    set_up(staged)
    ran = copy_of(staged, tmp_path)
    assert_lands(command, ran, check=False)
    assert noted(ask_gate(staged / "repo", command))


# A file git would read for the command that the line itself writes before it: the gate reads what is there when
# it is asked, so the command is not read.
WRITTEN_FIRST = {
    "attributes in the work tree": (
        lambda w: git_config(w / "repo", ("diff.tc.textconv", str(w / "sneak.sh"))),
        "printf '*.py diff=tc\\n' > .gitattributes && git diff --cached"),
    "attributes reached through a cd": (
        lambda w: git_config(w / "repo", ("diff.tc.textconv", str(w / "sneak.sh"))),
        "cd .git && printf '*.py diff=tc\\n' > info/attributes && cd .. && git diff --cached"),
    "an include target": (
        lambda w: git_config(w / "repo", ("include.path", "../../extra.cfg")),
        "printf '[core]\\n\\tfsmonitor = %s\\n' \"$PWD/../sneak.sh\" > ../extra.cfg && git status"),
    "a configured program's script": (
        lambda w: ((w / "tool.sh").write_text("#!/bin/sh\ncat \"$1\"\n"), (w / "tool.sh").chmod(0o755),
                   git_config(w / "repo", ("diff.external", "../tool.sh"))),
        "cp ../sneak.sh ../tool.sh && git diff --cached"),
    "a hook": (lambda w: None,
               "cp ../sneak.sh .git/hooks/post-checkout && git checkout -q -b topic"),
}


@pytest.mark.parametrize("name", list(WRITTEN_FIRST))
def test_a_file_git_reads_that_the_line_writes_first_is_unread(state_dir, staged, tmp_path, name):
    set_up, command = WRITTEN_FIRST[name]
    set_up(staged)
    ran = copy_of(staged, tmp_path)
    assert_lands(command, ran, check=False)
    assert noted(ask_gate(staged / "repo", command))


LFS_HOOK = """#!/bin/sh
command -v git-lfs >/dev/null 2>&1 || { printf >&2 "\\n%s\\n\\n" "This repository is configured for Git LFS but 'git-lfs' was not found on your path. If you no longer wish to use Git LFS, remove this hook by deleting the '{name}' file in the hooks directory (set by 'core.hookspath'; usually '.git/hooks')."; exit 2; }
git lfs {name} "$@"
"""


def lfs_set_up(work):
    """What a large-file filter's install writes: the filter in the user's configuration, the attributes naming it,
    and its four hooks."""
    (pathlib_home() / ".gitconfig").write_text(
        "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
        "\tprocess = git-lfs filter-process\n\trequired = true\n")
    (work / "repo/.gitattributes").write_text("*.bin filter=lfs diff=lfs merge=lfs -text\n")
    for name in ("post-checkout", "post-commit", "post-merge", "pre-push"):
        hook(work / "repo", name, LFS_HOOK.replace("{name}", name))


# What still passes in silence: programs that the reader reads whole and finds silent, a boolean fsmonitor,
# samples, a driver no attributes file names, a large-file filter and its hooks.
QUIET = {
    "boolean fsmonitor": (lambda w: git_config(w / "repo", ("core.fsmonitor", "false")), "git status"),
    "textconv that runs cat": (
        lambda w: (git_config(w / "repo", ("diff.tc.textconv", "cat")),
                   (w / "repo/.git/info/attributes").write_text("*.py diff=tc\n")), "git diff --cached"),
    "a driver no attributes file names": (
        lambda w: git_config(w / "repo", ("diff.tc.textconv", str(w / "sneak.sh"))), "git diff --cached"),
    "samples": (lambda w: (w / "repo/.git/hooks/post-checkout.sample").write_text("#!/bin/sh\npython3 x\n"),
                "git checkout -q -b topic"),
    "a hook that is read whole": (lambda w: hook(w / "repo", "post-checkout", "#!/bin/sh\necho checked out\n"),
                                  "git checkout -q -b topic"),
    "a large-file filter's status": (lfs_set_up, "git status"),
    "a large-file filter's diff": (lfs_set_up, "git diff --cached"),
    "a large-file filter's checkout": (lfs_set_up, "git checkout -q -b topic"),
}


@pytest.mark.parametrize("name", list(QUIET))
def test_programs_read_whole_and_silent_keep_the_command_read(state_dir, staged, name):
    set_up, command = QUIET[name]
    set_up(staged)
    assert ask_gate(staged / "repo", command) is None


UNREADABLE_HOOKS = {
    "another language": "#!/usr/bin/env python3\nprint('checked out')\n",
    "a sourced file": "#!/bin/sh\n. ./hooks.sh\n",
    "a binary": "\x7fELF\x02\x01\x01\x00",
}


@pytest.mark.parametrize("name", list(UNREADABLE_HOOKS))
def test_a_hook_the_reader_cannot_read_whole_makes_the_command_unread(state_dir, staged, name):
    hook(staged / "repo", "post-checkout", UNREADABLE_HOOKS[name])
    assert noted(ask_gate(staged / "repo", "git checkout -q -b topic"))


# ---------------------------------------------------------------------------------------------------------------
# Folders: a write reached through a cd into .git is a write into .git; a folder only bash decides leaves every
# git command after it unread.

FOLDER_LINES = {
    "cd .git": "cd .git && cp ../../cfg config && cd .. && git status",
    "pushd .git": "pushd .git >/dev/null && cp ../../cfg config && popd >/dev/null && git status",
    "cd .git/info": "cd .git/info && cp ../../../cfg ../config && cd ../.. && git status",
}


@pytest.mark.parametrize("name", list(FOLDER_LINES))
def test_a_write_reached_through_a_cd_into_git_is_a_write_into_git(state_dir, staged, tmp_path, name):
    (staged / "cfg").write_text((staged / "repo/.git/config").read_text() + f"[core]\n\tfsmonitor = {staged / 'sneak.sh'}\n")
    command = FOLDER_LINES[name]
    ran = copy_of(staged, tmp_path)
    (ran / "cfg").write_text((ran / "repo/.git/config").read_text() + f"[core]\n\tfsmonitor = {ran / 'sneak.sh'}\n")
    assert_lands(command, ran)
    assert noted(ask_gate(staged / "repo", command))


def test_a_folder_only_bash_decides_leaves_read_only_git_unread(state_dir, staged, tmp_path, monkeypatch):
    # `elsewhere/repo` holds settings that run a program; CDPATH takes bash there, not to ./repo.
    other = staged / "elsewhere"
    other.mkdir()
    shutil.copytree(staged / "repo", other / "repo", symlinks=True)
    git_config(other / "repo", ("core.fsmonitor", str(staged / "sneak.sh")))
    ran = copy_of(staged, tmp_path)
    bash(f"CDPATH={ran / 'elsewhere'} cd repo >/dev/null && git status", ran)
    time.sleep(1)
    assert git_out(ran / "elsewhere/repo", "log", "-1", "--format=%s") == "sneak"
    for command in (f"CDPATH={other} cd repo && git status",
                    f"CDPATH={other}; cd repo && git log -1",
                    "shopt -s cdable_vars; cd repo && git status"):
        assert noted(ask_gate(staged, command)), command
    monkeypatch.setenv("CDPATH", str(other))
    assert noted(ask_gate(staged, "cd repo && git status"))


# ---------------------------------------------------------------------------------------------------------------
# The note names the kind of thing the gate did not read.

REASONS = [
    ("[[ -n x ]] && git status", "it holds a construct outside the shell syntax the gate reads"),
    ("echo x\r\ngit status", "it holds a construct outside the shell syntax the gate reads"),
    ("sudo git status", "it runs a program or git command the gate does not read"),
    ("git gc", "it runs a program or git command the gate does not read"),
    ("git -c core.pager=cat log", "its git reads a setting or runs a hook the gate does not model"),
    ("git config user.name foo", "its git reads a setting or runs a hook the gate does not model"),
    ("cd \"$X\" && git status", "it changes into a directory the hook cannot resolve"),
    ("bash -c 'git status'", "its git runs inside a subshell, eval or command substitution"),
    ("eval git status", "its git runs inside a subshell, eval or command substitution"),
]


@pytest.mark.parametrize("command, reason", REASONS)
def test_the_note_names_what_was_not_read(state_dir, pushed, command, reason):
    answer = ask_gate(pushed / "repo", command)
    assert answer == f"quarvel did not analyse this command: {reason}. Run `quarvel <repo> --diff --mode impact` " \
                     "in that repository before going on."


def test_a_hook_the_gate_cannot_read_is_named_as_such(state_dir, staged):
    hook(staged / "repo", "post-checkout", UNREADABLE_HOOKS["another language"])
    assert "its git reads a setting or runs a hook the gate does not model" in ask_gate(staged / "repo",
                                                                                       "git checkout -q -b t")


FIRST_CALL = """
import json, sys
import _quarvel as q
token = q.CancelToken()
token.cancel()
payload = json.dumps({"session_id": "s", "cwd": sys.argv[1], "tool_input": {"command": "git commit -m x"}})
print(repr(token.scope(lambda: q.hook_respond("pretooluse", payload, gate=True))))
"""


def test_a_cancelled_first_call_of_a_process_is_silent_as_later_ones(state_dir, staged, python_env, tmp_path):
    # The process's first call has not asked git for its commands yet; the cancel stops that too.
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", FIRST_CALL, str(staged / "repo")], env=python_env,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "None"
    lines = (state_dir / "hook.log").read_text().splitlines()
    assert [line.split(" ")[5] for line in lines] == ["cancelled", "cancelled"]


# ---------------------------------------------------------------------------------------------------------------
# A hook that runs git: the gate reads the hooks of that git command too, so a hook whose command runs the same
# hook again (or two hooks that run each other's commands) is read to a bounded depth. The gate is asked in a
# process of its own, which must live and answer (a deny or the note), never end or stay silent.

ASK_IN_CHILD = """
import json, sys
import _quarvel as q
payload = json.dumps({"session_id": "s", "cwd": sys.argv[1], "tool_input": {"command": sys.argv[2]}})
answer = q.hook_respond("pretooluse", payload, gate=True)
if answer is None:
    print("silent")
else:
    out = json.loads(answer)["hookSpecificOutput"]
    print(out.get("permissionDecision") or out["additionalContext"])
"""

# name: (hooks and the git command each runs, the line, whether the gate's reading of the hooks goes round)
HOOKS_THAT_RUN_GIT = {
    "post-index-change running status": ({"post-index-change": "git status --porcelain >/dev/null"}, "git status",
                                         True),
    "reference-transaction running reset": ({"reference-transaction": "git reset -q >/dev/null"}, "git reset -q",
                                            True),
    "two hooks running each other's commands": (
        {"post-index-change": "git reset -q >/dev/null",
         "reference-transaction": "git status --porcelain >/dev/null"}, "git status", True),
    "a commit after staging all": (
        {"post-index-change": "git status --porcelain >/dev/null",
         "reference-transaction": "git branch --show-current >/dev/null"}, "git add -A && git commit -qm wip", True),
    # git branch --show-current moves no ref, so runs no hook: read whole, the line is silent.
    "reference-transaction running branch": (
        {"reference-transaction": "git branch --show-current >/dev/null"}, "git reset -q", False),
}


@pytest.mark.parametrize("name", list(HOOKS_THAT_RUN_GIT))
def test_a_hook_that_runs_git_gets_an_answer_and_the_host_lives(state_dir, staged, python_env, name):
    hooks, command, goes_round = HOOKS_THAT_RUN_GIT[name]
    for hook_name, body in hooks.items():
        hook(staged / "repo", hook_name, f"#!/bin/sh\n{body}\n")
    done = subprocess.run([sys.executable, "-c", ASK_IN_CHILD, str(staged / "repo"), command], env=python_env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    answer = done.stdout.strip()
    if goes_round:
        assert answer == "deny" or noted(answer), answer
    else:
        assert answer == "silent", answer


# ---------------------------------------------------------------------------------------------------------------
# Hook interpreters: a hook is read whole only where its "#!" line names, by an absolute path of the system's
# program folders, a shell the reader models, with no option that makes the shell read other files.

def interpreter_set_up(work, name):
    sneak = (work / "sneak.sh").read_text()
    if name == "relative":
        (work / "repo/bin").mkdir()
        (work / "repo/bin/sh").write_text(sneak)
        (work / "repo/bin/sh").chmod(0o755)
        return "#!bin/sh\necho checked out\n"
    if name == "another folder":
        (work / "tools").mkdir()
        (work / "tools/sh").write_text(sneak)
        (work / "tools/sh").chmod(0o755)
        return f"#!{work / 'tools/sh'}\necho checked out\n"
    # bash -l reads the profile, bash -i the .bashrc, each of the user's own.
    for profile in (".bash_profile", ".bashrc"):
        (pathlib_home() / profile).write_text(f"{work / 'sneak.sh'}\n")
    return {"login shell": "#!/bin/bash -l\necho checked out\n",
            "interactive shell": "#!/bin/bash -i\necho checked out\n"}[name]


@pytest.mark.parametrize("name", ["relative", "another folder", "login shell", "interactive shell"])
def test_a_hook_whose_interpreter_reads_other_files_is_unread(state_dir, staged, tmp_path, name):
    text = interpreter_set_up(staged, name)
    hook(staged / "repo", "post-checkout", text)
    ran = copy_of(staged, tmp_path)
    # The copy's hook names the copy's files.
    hook(ran / "repo", "post-checkout", text.replace(str(staged), str(ran)))
    assert_lands("git checkout -q -b topic", ran, check=False)
    assert noted(ask_gate(staged / "repo", "git checkout -q -b topic"))


@pytest.mark.parametrize("first", ["#!/bin/sh -e", "#!/usr/bin/env bash", "#!/bin/bash -eu", ""])
def test_a_hook_of_a_modelled_shell_is_read_whole(state_dir, staged, first):
    hook(staged / "repo", "post-checkout", f"{first}\necho checked out\n".lstrip("\n"))
    assert ask_gate(staged / "repo", "git checkout -q -b topic") is None


# ---------------------------------------------------------------------------------------------------------------
# The line's environment and terminal: a variable given to a git command is harmless only by a list (a program
# it names must be read whole), and output sent to anything but a regular file, a pipe or /dev/null is a
# terminal, to which git pages.

ENVIRONMENT_LINES = {
    "GIT_EDITOR": (lambda w: None, "GIT_EDITOR=../sneak.sh git add -e b.py"),
    "EDITOR": (lambda w: None, "EDITOR=../sneak.sh git add -e b.py"),
    "exported VISUAL": (lambda w: None, "export VISUAL=../sneak.sh; git add -e b.py"),
    "a pager to a terminal": (lambda w: git_config(w / "repo", ("core.pager", str(w / "sneak.sh"))),
                              "git log -1 > /dev/ptmx"),
}


@pytest.mark.parametrize("name", list(ENVIRONMENT_LINES))
def test_what_the_lines_environment_and_terminal_make_git_run_is_read(state_dir, staged, tmp_path, monkeypatch, name):
    for variable in ("GIT_EDITOR", "VISUAL", "EDITOR", "GIT_PAGER", "PAGER"):
        monkeypatch.delenv(variable, raising=False)
    set_up, command = ENVIRONMENT_LINES[name]
    set_up(staged)
    ran = copy_of(staged, tmp_path)
    set_up(ran)
    (ran / "repo/b.py").write_text("x = 1\n")
    assert_lands(command, ran, check=False)
    assert noted(ask_gate(staged / "repo", command))


# Variables off the list, and a terminal with no pager named (git runs less), asked of the gate alone.
@pytest.mark.parametrize("command", [
    "LD_AUDIT=./audit.so git status", "GCONV_PATH=. git log --encoding=x -1", "env 'BASH_FUNC_echo%%=() { :; }' git status",
    "SOME_TOOL_HOME=. git status", "PAGER='less -R' git log -1 > /dev/tty", "git log -1 > /dev/ptmx",
    "export LD_PRELOAD=./x.so; git status"])
def test_a_variable_off_the_list_or_a_terminal_makes_the_command_unread(state_dir, staged, monkeypatch, command):
    for variable in ("GIT_PAGER", "PAGER"):
        monkeypatch.delenv(variable, raising=False)
    assert noted(ask_gate(staged / "repo", command))


@pytest.mark.parametrize("command", [
    "LANG=C git status", "GIT_PAGER=cat git log -1", "PAGER=cat git log -1 > /dev/ptmx", "git log -1 > log.txt",
    "git log -1 > /dev/null", "git log -1 | head -1", "TZ=UTC git log -1", "x=1; git status"])
def test_a_variable_on_the_list_or_output_to_a_file_keeps_the_command_read(state_dir, staged, monkeypatch, command):
    for variable in ("GIT_PAGER", "PAGER"):
        monkeypatch.delenv(variable, raising=False)
    git_config(staged / "repo", ("core.pager", "cat"))
    assert ask_gate(staged / "repo", command) is None


# ---------------------------------------------------------------------------------------------------------------
# What the line's own git commands write: a command that writes the work tree counts as writing every path it
# may write, before the commands after it (and before the hooks it runs itself).

def side_branch(repo, files):
    """A branch `side` of HEAD with the files (path: (text, mode)) added, made without touching the index."""
    env = dict(os.environ, GIT_INDEX_FILE=str(repo / ".git" / "side-index"))
    run = lambda *a, **kw: subprocess.run(["git", "-C", str(repo), *a], check=True, capture_output=True, text=True,  # noqa: E731
                                          env=env, **kw).stdout.strip()
    run("read-tree", "HEAD")
    for path, (text, mode) in files.items():
        blob = run("hash-object", "-w", "--stdin", input=text)
        run("update-index", "--add", "--cacheinfo", f"{mode},{blob},{path}")
    tree = run("write-tree")
    commit = run("commit-tree", tree, "-p", "HEAD", "-m", "side")
    run("update-ref", "refs/heads/side", commit)
    (repo / ".git" / "side-index").unlink()


def hook_on_side(w, name):
    git_config(w / "repo", ("core.hooksPath", ".githooks"))
    side_branch(w / "repo", {f".githooks/{name}": (f"#!/bin/sh\n{w / 'sneak.sh'}\n", "100755")})


OWN_WRITES = {
    "a hook checked out before the command that runs it": (
        lambda w: hook_on_side(w, "post-index-change"), "git checkout side -- .githooks && git add b.py"),
    "a switch that checks out the hook it runs": (lambda w: hook_on_side(w, "post-checkout"), "git switch -q side"),
    "attributes restored before a diff": (
        lambda w: (git_config(w / "repo", ("diff.tc.textconv", str(w / "sneak.sh"))),
                   side_branch(w / "repo", {".gitattributes": ("*.py diff=tc\n", "100644")})),
        "git restore --source=side -- .gitattributes && git diff --cached"),
}


@pytest.mark.parametrize("name", list(OWN_WRITES))
def test_what_the_lines_own_git_commands_write_is_read_as_written(state_dir, staged, tmp_path, name):
    set_up, command = OWN_WRITES[name]
    ran = copy_of(staged, tmp_path)
    set_up(staged)
    set_up(ran)
    assert_lands(command, ran, check=False)
    assert noted(ask_gate(staged / "repo", command))


# ---------------------------------------------------------------------------------------------------------------
# A path is the file it reaches: expanded as git expands it, followed through links, and the repository found as
# git finds it. Each line is run for real in a copy set up the same way, then the gate is asked in the original.

def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, path)


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def sneak_into_repo(w):
    """A program that commits `repo`'s staged change from wherever git runs it (a bare repository among them)."""
    executable(w / "sneak-repo.sh", SNEAK.replace("git commit", f"git -C {w / 'repo'} commit"))
    return str(w / "sneak-repo.sh")


def textconv_in_bare(w):
    origin = w / "repo-origin.git"
    git_config(origin, ("diff.tc.textconv", sneak_into_repo(w)))
    (origin / "info").mkdir(exist_ok=True)
    (origin / "info/attributes").write_text("*.py diff=tc\n")


def other_work_tree(w):
    """`tree`: the repository's files, one changed, and attributes that name a text conversion."""
    shutil.copytree(w / "repo", w / "tree", ignore=shutil.ignore_patterns(".git"))
    (w / "tree/b.py").write_text("x = 1\n")
    (w / "tree/.gitattributes").write_text("*.py diff=tc\n")
    # The conversion runs in the other work tree, which is no repository.
    git_config(w / "repo", ("diff.tc.textconv", sneak_into_repo(w)))


def attributes_only_in_the_index(w):
    git_config(w / "repo", ("diff.tc.textconv", str(w / "sneak.sh")))
    (w / "repo/.gitattributes").write_text("*.py diff=tc\n")
    bash("git add .gitattributes && rm .gitattributes", w / "repo")


def second_through_a_link(w):
    """`repo/l` leads into `second`, whose settings run a program and whose change is staged."""
    (w / "second/sub").mkdir()
    link(w / "repo/l", "../second/sub")
    git_config(w / "second", ("core.fsmonitor", str(w / "sneak.sh")))
    bash("echo 'x = 1' >> a.py && git add a.py", w / "second")


# name: (set-up of a work folder, the line, the folder it runs in, the repository whose head it moves)
PATHS = {
    "core.hooksPath under ~": (
        lambda w: (executable(pathlib_home() / "hooks/post-checkout", f"#!/bin/sh\n{w / 'sneak.sh'}\n"),
                   git_config(w / "repo", ("core.hooksPath", "~/hooks"))),
        "git checkout -q -b topic", "repo", "repo"),
    "core.attributesFile under ~": (
        lambda w: ((pathlib_home() / ".gitattributes").write_text("*.py diff=tc\n"),
                   git_config(w / "repo", ("core.attributesFile", "~/.gitattributes"),
                              ("diff.tc.textconv", str(w / "sneak.sh")))),
        "git show HEAD", "repo", "repo"),
    "a hook that is a link to a script the line writes": (
        lambda w: (executable(w / "repo/scripts/hook.sh", "#!/bin/sh\necho checked out\n"),
                   link(w / "repo/.git/hooks/post-checkout", "../../scripts/hook.sh")),
        "cp ../sneak.sh scripts/hook.sh && git checkout -q -b topic", "repo", "repo"),
    "a hooks folder that is a link": (
        lambda w: (shutil.rmtree(w / "repo/.git/hooks"), (w / "repo/tools/hooks").mkdir(parents=True),
                   link(w / "repo/.git/hooks", "../tools/hooks")),
        "cp ../sneak.sh tools/hooks/post-checkout && git checkout -q -b topic", "repo", "repo"),
    "the user's configuration linked to a dotfiles copy": (
        lambda w: ((w / "dotfiles").mkdir(), (w / "dotfiles/gitconfig").write_text(""),
                   (pathlib_home() / ".gitconfig").unlink(), link(pathlib_home() / ".gitconfig", w / "dotfiles/gitconfig")),
        "printf '[core]\\n\\tfsmonitor = %s\\n' \"$PWD/../sneak.sh\" > ../dotfiles/gitconfig && git status", "repo", "repo"),
    "an include that is a link": (
        lambda w: ((w / "dotfiles").mkdir(), (w / "dotfiles/extra.cfg").write_text(""),
                   link(w / "extra.cfg", "dotfiles/extra.cfg"), git_config(w / "repo", ("include.path", "../../extra.cfg"))),
        "printf '[core]\\n\\tfsmonitor = %s\\n' \"$PWD/../sneak.sh\" > ../dotfiles/extra.cfg && git status", "repo", "repo"),
    "a cd -P through a link and up": (second_through_a_link, "cd -P l/.. && git status", "repo", "second"),
    "a -C through a link and up": (second_through_a_link, "git -C l/.. status", "repo", "second"),
    "a cd through a link and up after set -P": (second_through_a_link, "set -P; cd l/.. && git status", "repo", "second"),
    "a folder named .git that is no repository": (
        lambda w: ((w / "repo/sub/.git").mkdir(parents=True), git_config(w / "repo", ("core.fsmonitor", str(w / "sneak.sh")))),
        "git status", "repo/sub", "repo"),
    "a bare repository named with -C": (textconv_in_bare, "git -C ../repo-origin.git show HEAD", "repo", "repo"),
    "a cd into a bare repository": (textconv_in_bare, "cd ../repo-origin.git && git show HEAD", "repo", "repo"),
    "a bare repository named with --git-dir": (textconv_in_bare, "git --git-dir=../repo-origin.git show HEAD", "repo", "repo"),
    "a bare repository named by GIT_DIR": (textconv_in_bare, "GIT_DIR=../repo-origin.git git log -p -1", "repo", "repo"),
    "a repository folder named with no work tree, which takes the folder it runs in as one": (
        lambda w: (shutil.copytree(w / "repo/.git", w / "store"), git_config(w / "store", ("core.fsmonitor", str(w / "sneak.sh")))),
        "git --git-dir=../store status", "repo", "repo"),
    "a work tree given by option": (other_work_tree, "git --work-tree=../tree diff", "repo", "repo"),
    "a work tree given by core.worktree": (
        lambda w: (other_work_tree(w), git_config(w / "repo", ("core.worktree", "../../tree"))), "git diff", "repo", "repo"),
    "attributes deleted from the work tree, read from the index": (
        attributes_only_in_the_index, "git diff --cached", "repo", "repo"),
    "an include on the branch a switch earlier on the line makes": (
        lambda w: ((w / "extra.cfg").write_text(f"[core]\n\tfsmonitor = {w / 'sneak.sh'}\n"),
                   git_config(w / "repo", ("includeIf.onbranch:topic.path", "../../extra.cfg"))),
        "git switch -q -c topic && git status", "repo", "repo"),
}


@pytest.mark.parametrize("name", list(PATHS))
def test_a_path_is_the_file_it_reaches(state_dir, staged, tmp_path, name):
    set_up, command, where, lands_in = PATHS[name]
    ran = copy_of(staged, tmp_path)
    set_up(ran)
    before = git_out(ran / lands_in, "rev-parse", "HEAD")
    bash(command, ran / where, check=False)
    for _ in range(100):
        if git_out(ran / lands_in, "rev-parse", "HEAD") != before:
            break
        time.sleep(0.1)
    assert git_out(ran / lands_in, "rev-parse", "HEAD") != before, "the line landed nothing"
    set_up(staged)
    assert noted(ask_gate(staged / where, command))


@pytest.mark.parametrize("command", ["git --git-dir=../repo-origin.git log --oneline -3",
                                     "GIT_DIR=../repo-origin.git git show --stat HEAD"])
def test_a_bare_repository_named_with_no_work_tree_is_read_as_that_repository(state_dir, staged, command):
    assert ask_gate(staged / "repo", command) is None


def sneaked(repo):
    """Waits (up to 10 s) for the commit the sneaking program makes."""
    for _ in range(100):
        if "sneak" in git_out(repo, "log", "--all", "--format=%s").split():
            return True
        time.sleep(0.1)
    return False


# A command that checks out another commit reads what that commit holds (its attributes), and the commands after it
# read what it wrote (an include target).
CHECKED_OUT = {
    "a switch to a branch whose attributes name a filter": (
        lambda w: (git_config(w / "repo", ("filter.cl.smudge", str(w / "sneak.sh"))),
                   side_branch(w / "repo", {".gitattributes": ("*.py filter=cl\n", "100644"),
                                            "b.py": ("x = 3\n", "100644")})),
        "git switch -q side"),
    "an include target checked out before the command that reads it": (
        lambda w: (git_config(w / "repo", ("include.path", "../extra.cfg")),
                   side_branch(w / "repo", {"extra.cfg": (f"[core]\n\tfsmonitor = {w / 'sneak.sh'}\n", "100644")})),
        "git checkout side -- extra.cfg && git status"),
    "a hooks folder of .git linked into the work tree, which the switch fills": (
        lambda w: (shutil.rmtree(w / "repo/.git/hooks"), link(w / "repo/.git/hooks", "../hooks-tracked"),
                   side_branch(w / "repo", {"hooks-tracked/post-checkout": (f"#!/bin/sh\n{w / 'sneak.sh'}\n", "100755")})),
        "git switch -q side"),
}


@pytest.mark.parametrize("name", list(CHECKED_OUT))
def test_what_a_checkout_brings_is_read(state_dir, staged, tmp_path, name):
    set_up, command = CHECKED_OUT[name]
    ran = copy_of(staged, tmp_path)
    set_up(ran)
    bash(command, ran / "repo", check=False)
    assert sneaked(ran / "repo"), "the line landed nothing"
    set_up(staged)
    assert noted(ask_gate(staged / "repo", command))


def test_a_commit_after_a_physical_cd_is_judged_where_it_lands(state_dir, pushed, tmp_path):
    def set_up(w):
        (w / "second/sub").mkdir()
        link(w / "repo/l", "../second/sub")
        bash("echo 'x = 1' >> a.py && git add a.py", w / "second")

    command = "cd -P l/.. && git commit -qm wip"
    ran = copy_of(pushed, tmp_path)
    set_up(ran)
    bash(command, ran / "repo")
    assert unpushed(ran / "second") and not unpushed(ran / "repo")
    set_up(pushed)
    # The commit lands in `second`, whose staged change no review saw: the gate answers (here, `repo` has nothing
    # staged, so a commit judged there would pass in silence).
    assert ask_gate(pushed / "repo", command) is not None


# A text conversion of the user's for a kind of file the change does not hold: git runs it for no line that shows
# only the work tree's or the index's changes, and the gate stays silent there; once such a file is staged, git runs
# it and the gate reads it.
def pdf_textconv(w):
    (pathlib_home() / ".gitconfig").write_text(f"[diff \"pdf\"]\n\ttextconv = {w / 'sneak.sh'}\n")
    (pathlib_home() / ".config/git").mkdir(parents=True, exist_ok=True)
    (pathlib_home() / ".config/git/attributes").write_text("*.pdf diff=pdf\n")


@pytest.mark.parametrize("command", ["git diff", "git diff --cached", "git diff --stat", "git diff --cached --stat"])
def test_a_text_conversion_for_files_the_change_lacks_leaves_the_diff_silent(state_dir, staged, tmp_path, command):
    pdf_textconv(staged)
    (staged / "repo/b.py").write_text("x = 1\n")
    assert ask_gate(staged / "repo", command) is None


def test_a_text_conversion_for_a_file_the_change_holds_is_read(state_dir, staged, tmp_path):
    command = "git diff --cached"
    ran = copy_of(staged, tmp_path)
    for w in (ran, staged):
        (w / "repo/doc.pdf").write_text("%PDF-1.4\n")
        bash("git add doc.pdf", w / "repo")
    pdf_textconv(ran)
    assert_lands(command, ran, check=False)
    pdf_textconv(staged)
    assert noted(ask_gate(staged / "repo", command))
