"""What git runs is git's answer. Every hook git documents and every setting and variable whose value names a
program (the one catalogue, src/git/program_settings.hpp) is armed with a small script that git can run and the
gate cannot read whole; each command form of the gate's read-whole list is run by bash with git's own trace of the
children it starts (GIT_TRACE2_EVENT), and the gate is asked about the same line with only those programs armed
(it must note the line) and with every other one armed (it must stay silent)."""

import http.server
import json
import os
import pathlib
import re
import shutil
import subprocess
import threading

import pytest

import _quarvel as q
from test_hook import state_dir  # noqa: F401 (fixture)

CATALOGUE = pathlib.Path(__file__).resolve().parents[2] / "src" / "git" / "program_settings.hpp"


def catalogue():
    """The settings (section, has a subsection, variable, use), the variables and the hooks of the catalogue."""
    text = CATALOGUE.read_text()
    settings = re.findall(r'\{"(\w*)", (true|false), "(\w*)", ProgramUse::(\w+)', text)
    variables = re.findall(r'\{"([A-Z_]+)", ProgramUse::(\w+)\}', text)
    hooks_text = text[text.index("HOOK_NAMES"):]
    hooks = re.findall(r'"([a-z0-9-]+)"', hooks_text[:hooks_text.index("});")])
    return [(s, sub == "true", n, use) for s, sub, n, use in settings], variables, hooks


# The subsections the armed keys get, by section.
SUBSECTIONS = {"diff": ["arm"], "filter": ["arm"], "merge": ["arm"], "remote": ["origin"], "man": ["arm"],
               "browser": ["arm"], "difftool": ["arm"], "mergetool": ["arm"], "guitool": ["arm"], "tar": ["arm"],
               "trailer": ["arm"], "sendemail": ["arm"], "submodule": ["sub"],
               "credential": ["https://example.invalid"]}
# Keys whose value names a tool of another key rather than a program: they are set to that tool's name.
TOOL_NAMES = {"man.viewer", "help.browser", "web.browser", "diff.tool", "diff.guitool", "merge.tool",
              "merge.guitool"}
# Keys not armed, and why: the hooks are armed in the hooks folder itself; a remote helper's name would take the
# remote from git's own transport, and a proxy is a URL.
NOT_ARMED = {"core.hookspath", "remote.origin.vcs", "remote.origin.proxy"}
# git honours it only from the user's or the system's configuration.
GLOBAL_ONLY = {"uploadpack.packobjectshook"}


def armed_keys():
    settings, _, _ = catalogue()
    keys = []
    for section, has_sub, name, use in settings:
        if section == "gpg" and has_sub:
            subs = ["openpgp", "x509", "ssh"] if name == "program" else ["ssh"]
        else:
            subs = SUBSECTIONS.get(section, ["arm"]) if has_sub else [None]
        for sub in subs:
            # The process filter of a driver of its own: with one, git takes no clean or smudge of the driver.
            if section == "filter" and name == "process":
                sub = "armp"
            variable = name or "log"
            key = f"{section}.{sub}.{variable}" if sub else f"{section}.{variable}"
            if key not in NOT_ARMED:
                keys.append(key)
    return keys


# What each armed program does once it has said it ran: enough for git to go on.
# A long-running filter that passes every file through unchanged (git's pkt-line protocol, version 2).
PROCESS_FILTER = r"""
import sys
i, o = sys.stdin.buffer, sys.stdout.buffer
def read():
    size = int(i.read(4), 16)
    return None if size == 0 else i.read(size - 4)
def packets():
    out = []
    while (p := read()) is not None:
        out.append(p)
    return out
def write(*items):
    for p in items:
        o.write(b"0000" if p is None else b"%04x" % (len(p) + 4) + p)
    o.flush()
packets(); write(b"git-filter-server\n", b"version=2\n", None)
packets(); write(b"capability=clean\n", b"capability=smudge\n", None)
while True:
    try:
        packets()
    except ValueError:
        break
    data = b"".join(packets())
    write(b"status=success\n", None)
    for k in range(0, len(data), 65000):
        write(data[k:k + 65000])
    write(None, None)
"""


def behaviour(key):
    if key.endswith(".process"):
        return 'exec python3 "$(dirname "$0")/../process_filter.py"'
    if key == "core.fsmonitor":
        # A token and "/": every path may have changed.
        return "printf 'token\\0/\\0'"
    if key.endswith(".textconv") or key == "interactive.difffilter":
        return 'cat "$@"'
    if key.endswith((".clean", ".smudge")):
        return "cat"
    if key.endswith("uploadpack"):
        return 'exec git upload-pack "$@"'
    if key.endswith("receivepack"):
        return 'exec git receive-pack "$@"'
    if key == "uploadpack.packobjectshook":
        return 'exec "$@"'
    return "exit 0"


def file_name(key):
    return re.sub(r"[^\w.-]", "_", key)


def recorder(path, behaviour_text):
    # `case` is outside the syntax the gate reads whole: a program or hook the gate reads makes the line noted.
    # Each also says it ran in the folder's log: git starts some programs without a trace of it (a manual viewer
    # it executes in its own place).
    path.write_text(f"#!/bin/sh\ncase x in x) : ;; esac\necho \"$0\" >> \"$(dirname \"$0\")/ran.log\"\n"
                    f"{behaviour_text}\n")
    path.chmod(0o755)


def run(args, cwd, **kw):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True, **kw)


FAKE_SIGNED = """tree {tree}
parent {parent}
author A <a@b.c> 1700000000 +0000
committer A <a@b.c> 1700000000 +0000
gpgsig -----BEGIN PGP SIGNATURE-----
 
 iQEzBAABCAAdFiEE
 -----END PGP SIGNATURE-----

signed
"""


def build(work):
    """work/repo: a history with a resolved conflict, a signed-looking top commit, a tag, a branch, a submodule
    with a change, an origin it pushed to, a staged change and an unstaged one; its index stat data is stale
    whenever it is copied. Returns the base configuration texts of the repository and of its submodule."""
    work.mkdir()
    env = dict(os.environ, GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")
    g = lambda *a, cwd=work / "repo": run(["git", *a], cwd, env=env)  # noqa: E731
    run(["git", "init", "-q", "-b", "main", "sub-origin"], work)
    (work / "sub-origin/s.py").write_text("s = 1\n")
    run(["git", "add", "."], work / "sub-origin")
    run(["git", "commit", "-qm", "s"], work / "sub-origin", env=env)
    run(["git", "init", "-q", "--bare", "-b", "main", "origin.git"], work)
    run(["git", "init", "-q", "-b", "main", "repo"], work)
    (work / "repo/a.py").write_text("def load():\n    return 1\n")
    (work / "repo/b.py").write_text("from a import load\n")
    (work / "repo/doc.dat").write_text("data\n")
    g("add", ".")
    g("commit", "-qm", "init")
    g("-c", "protocol.file.allow=always", "submodule", "add", "-q", "../sub-origin", "sub")
    g("commit", "-qm", "sub")
    g("checkout", "-q", "-b", "side")
    (work / "repo/a.py").write_text("def load():\n    return 2\n")
    g("commit", "-qam", "side")
    g("checkout", "-q", "main")
    (work / "repo/a.py").write_text("def load():\n    return 3\n")
    g("commit", "-qam", "main")
    subprocess.run(["git", "merge", "-q", "side"], cwd=work / "repo", env=env, capture_output=True)
    (work / "repo/a.py").write_text("def load():\n    return 4\n")
    g("commit", "-qam", "merged")
    g("tag", "t")
    (work / "repo/b.py").write_text("from a import load\n\n")
    g("commit", "-qam", "to sign")
    # The last commit again, with a signature: the same tree and parent.
    tree = g("rev-parse", "HEAD^{tree}").stdout.strip()
    parent = g("rev-parse", "HEAD~1").stdout.strip()
    signed = subprocess.run(["git", "hash-object", "-t", "commit", "-w", "--stdin"], cwd=work / "repo", check=True,
                            capture_output=True, text=True,
                            input=FAKE_SIGNED.format(tree=tree, parent=parent)).stdout.strip()
    g("update-ref", "HEAD", signed)
    g("remote", "add", "origin", "../origin.git")
    g("remote", "add", "sshrem", "ssh://example.invalid/r.git")
    g("push", "-q", "origin", "main", "side")
    (work / "repo/a.py").write_text("def load(x=0):\n    return x\n")
    g("add", "a.py")
    (work / "repo/b.py").write_text("from a import load\nload()\n")
    (work / "repo/sub/s.py").write_text("s = 2\n")
    (work / "repo/new.py").write_text("n = 1\n")
    # Colour even without a terminal, so that an interactive staging runs its diff filter.
    with open(work / "repo/.git/config", "a") as f:
        f.write("[color]\n\tui = always\n")
    # a.py has drivers; b.py has none, so that an external diff is what git runs for it.
    attributes = "a.py diff=arm merge=arm filter=arm\ns.py diff=arm filter=arm\n*.dat filter=armp\n"
    for git_dir in (work / "repo/.git", work / "repo/.git/modules/sub"):
        (git_dir / "info").mkdir(exist_ok=True)
        (git_dir / "info/attributes").write_text(attributes)
    return {d: (work / d / "config").read_text() for d in ("repo/.git", "repo/.git/modules/sub")}


class Armed:
    """The repository with any part of the catalogue armed: configuration entries, hooks and variables."""

    def __init__(self, work):
        self.work = work
        self.base = build(work)
        self.keys = armed_keys()
        _, variables, hooks = catalogue()
        self.variables = [name for name, _ in variables]
        self.hooks = hooks
        self.items = ([f"{where}{k}" for where in ("", "sub:") for k in self.keys] +
                      [f"{where}hook:{h}" for where in ("", "sub:") for h in hooks] +
                      [f"env:{v}" for v in self.variables])
        for folder in ("prog", "prog-sub", "prog-env"):
            (work / folder).mkdir()
        (work / "process_filter.py").write_text(PROCESS_FILTER)
        for k in self.keys:
            for folder in ("prog", "prog-sub"):
                recorder(work / folder / file_name(k), behaviour(k))
        for v in self.variables:
            recorder(work / "prog-env" / v, "exit 0")
        for git_dir in ("repo/.git", "repo/.git/modules/sub"):
            for h in hooks:
                recorder(work / git_dir / "hooks" / h, "exit 0")

    def value(self, key, folder):
        if key in TOOL_NAMES:
            return "arm"
        return str(self.work / folder / file_name(key))

    def arm(self, items):
        """Arms exactly `items` (in the repository given by `root`); returns the environment variables."""
        items = set(items)
        for git_dir, prefix, folder in (("repo/.git", "", "prog"), ("repo/.git/modules/sub", "sub:", "prog-sub")):
            lines = []
            for k in self.keys:
                if prefix + k in items and k not in GLOBAL_ONLY:
                    section, _, variable = k.rpartition(".")
                    head, _, sub = section.partition(".")
                    header = f'{head} "{sub}"' if sub else head
                    lines.append(f"[{header}]\n\t{variable} = {self.value(k, folder)}\n")
            (self.work / git_dir / "config").write_text(self.base[git_dir] + "".join(lines))
            for h in self.hooks:
                (self.work / git_dir / "hooks" / h).chmod(0o755 if f"{prefix}hook:{h}" in items else 0o644)
        home = pathlib.Path(os.environ["HOME"])
        globals_ = [k for k in GLOBAL_ONLY if k in items]
        (home / ".gitconfig").write_text("".join(
            f"[{k.rpartition('.')[0]}]\n\t{k.rpartition('.')[2]} = {self.value(k, 'prog')}\n" for k in globals_))
        return {v: str(self.work / "prog-env" / v) for v in self.variables if f"env:{v}" in items}

    def started(self, trace):
        """The armed items whose programs git started, from the trace's child_start events and the log the
        programs keep (which it empties)."""
        out = set()
        names = {file_name(k): k for k in self.keys}
        kinds = {"prog": "", "prog-sub": "sub:", "prog-env": "env:"}
        for folder, prefix in kinds.items():
            log = self.work / folder / "ran.log"
            for line in log.read_text().splitlines() if log.exists() else []:
                name = pathlib.Path(line).name
                if folder == "prog-env" or name in names:
                    out.add(prefix + names.get(name, name))
            log.unlink(missing_ok=True)
        for line in trace.read_text().splitlines() if trace.exists() else []:
            event = json.loads(line)
            if event.get("event") != "child_start":
                continue
            argv = " ".join(event.get("argv", []))
            if event.get("child_class") == "hook":
                out.add(("sub:" if "modules/sub" in argv else "") + "hook:" + event["hook_name"])
                continue
            for m in re.finditer(r"/prog(-sub|-env)?/([\w.-]+)", argv):
                kind, name = m.group(1), m.group(2)
                out.add({None: "", "-sub": "sub:", "-env": "env:"}[kind] + names.get(name, name))
        return out


# The command forms of the gate's read-whole list, each a line that lands nothing.
FORMS = [
    "git add b.py", "git add -A", "git add -p", "git annotate a.py", "git apply --stat ../p.patch",
    "git apply --check ../p.patch", "git blame a.py", "git branch", "git branch --show-current",
    "git cat-file -p HEAD:a.py", "git cat-file --textconv HEAD:a.py", "git cat-file --filters HEAD:a.py",
    "git check-attr -a a.py", "git check-ignore -q x.py", "git check-mailmap 'A <a@b.c>'",
    "git check-ref-format refs/heads/x", "git checkout -q -b topic", "git checkout -q --detach",
    "git checkout -q -- b.py", "git cherry origin/main", "git clean -n", "git config --list", "git config user.name",
    "git count-objects", "git describe --always --dirty", "git diff", "git diff --stat", "git diff --cached",
    "git diff HEAD~1", "git diff --submodule=diff", "git diff-files -p", "git diff-index -p HEAD",
    "git diff-tree -p HEAD~1", "git fetch -q", "git for-each-ref", "git grep load", "git help commit",
    "git log --oneline", "git log -p -2", "git log -1 --format=%G?", "git log -1 --format=%GS",
    "git log --show-signature -1", "git log --remerge-diff -2", "git log --stat -2", "git ls-files",
    "git ls-remote origin", "git ls-tree HEAD", "git merge-base HEAD side", "git mv b.py c.py", "git name-rev HEAD",
    "git notes list", "git range-diff side~1..side main~2..main", "git reflog", "git reflog -p -2",
    "git remote -v", "git remote show origin", "git reset -q", "git reset -q -- a.py", "git restore b.py",
    "git restore --staged a.py", "git restore -s side -- a.py", "git rev-list HEAD", "git rev-parse HEAD",
    "git rm -q --cached b.py", "git shortlog -s HEAD", "git show", "git show --stat", "git show HEAD:a.py",
    "git show-branch", "git show-ref", "git sparse-checkout list", "git stage b.py", "git stash list",
    "git status", "git status -v", "git status --porcelain", "git submodule status", "git submodule summary",
    "git switch -q -c topic", "git tag", "git var GIT_AUTHOR_IDENT", "git verify-commit HEAD", "git version",
    "git whatchanged -1", "git worktree list",
]


def ask(armed, env, command):
    """The gate's answer, with the armed variables in the environment: None (silence), the note, or "deny"."""
    saved = {v: os.environ.get(v) for v in armed.variables}
    try:
        for v in armed.variables:
            os.environ.pop(v, None)
        os.environ.update(env)
        payload = json.dumps({"session_id": "s", "cwd": str(armed.work / "repo"), "tool_input": {"command": command}})
        answer = q.hook_respond("pretooluse", payload, gate=True)
    finally:
        for v, value in saved.items():
            if value is None:
                os.environ.pop(v, None)
            else:
                os.environ[v] = value
    if answer is None:
        return None
    out = json.loads(answer)["hookSpecificOutput"]
    return out.get("permissionDecision") or out["additionalContext"]


# Programs git takes one of another's place: a driver's command or its text conversion, the external diff of
# the variable or of the setting, a clean or a smudge or a process filter, the signature program of a format or
# the general one, the transports. Where git starts one of a role, the gate may read the others of it.
def role(item):
    prefix, key = ("sub:", item[4:]) if item.startswith("sub:") else ("", item)
    for start, name in (("filter.", "filter"), ("gpg.", "signature"), ("diff.arm.", "diff driver"),
                        ("remote.", "transport"), ("uploadpack.", "transport"), ("core.sshcommand", "transport"),
                        ("env:GIT_SSH", "transport"), ("diff.external", "external diff"),
                        ("env:GIT_EXTERNAL_DIFF", "external diff"), ("man.", "manual")):
        if key.startswith(start):
            return prefix + name
    return item


def culprit(armed, command, items):
    """One of the armed items the gate notes the line for (by halves)."""
    while len(items) > 1:
        half = items[:len(items) // 2]
        items = half if ask(armed, armed.arm(half), command) is not None else items[len(items) // 2:]
    return items[0]


# Programs the gate reads for a form though git started none of them here: the gate does not model which paths
# a form shows or changes (a filter or a driver's program counts wherever an attributes file names it for some
# path, a text conversion wherever the form shows changes), nor whether git finds a change at all. Only this
# side of the test allows for it: a program git starts is never allowed to go unread.
BY_PATHS = {
    "git checkout -q -- b.py": {"filter"},
    "git restore b.py": {"filter"},
    "git add b.py": {"filter"},
    "git stage b.py": {"filter"},
    "git restore -s side -- a.py": {"hook:post-index-change"},
    "git diff": {"diff driver"},
    "git diff --submodule=diff": {"diff driver"},
    "git diff --cached": {"external diff"},
    "git log -p -2": {"diff driver", "filter"},
    "git log --stat -2": {"filter"},
    "git reflog -p -2": {"diff driver", "filter"},
    "git show": {"diff driver", "filter"},
    "git show --stat": {"filter"},
    "git show HEAD:a.py": {"filter"},
    "git whatchanged -1": {"filter"},
    "git fetch -q": {"hook:reference-transaction", "hook:pre-auto-gc"},
}


def test_the_gate_reads_what_git_starts_for_each_form_and_nothing_else(state_dir, tmp_path):
    armed = Armed(tmp_path / "work")
    (armed.work / "p.patch").write_text(run(["git", "diff", "--no-color"], armed.work / "repo").stdout)
    # Which programs git starts for each form, everything armed: each form in a fresh copy of the repository.
    everything = armed.arm(armed.items)
    started = {}
    for k, command in enumerate(FORMS):
        copy = tmp_path / f"run{k}"
        shutil.copytree(armed.work, copy, symlinks=True)
        # The copies name the programs of the original: the trace reads the same names.
        trace = tmp_path / f"trace{k}.json"
        subprocess.run(["bash", "-c", command], cwd=copy / "repo", stdin=subprocess.DEVNULL, capture_output=True,
                       env=dict(os.environ, **everything, GIT_TRACE2_EVENT=str(trace)), timeout=60)
        started[command] = armed.started(trace)
        # The variable takes the setting's place: where git ran it, the form runs again without it, so that the
        # setting's program is seen started too.
        if "env:GIT_EXTERNAL_DIFF" in started[command]:
            shutil.rmtree(copy)
            shutil.copytree(armed.work, copy, symlinks=True)
            trace.unlink(missing_ok=True)
            without = {v: p for v, p in everything.items() if v != "GIT_EXTERNAL_DIFF"}
            subprocess.run(["bash", "-c", command], cwd=copy / "repo", stdin=subprocess.DEVNULL, capture_output=True,
                           env=dict(os.environ, **without, GIT_TRACE2_EVENT=str(trace)), timeout=60)
            started[command] |= armed.started(trace)
    misses = []
    for command in FORMS:
        ran = started[command]
        # Every other program armed, git starts none of them: the gate is silent.
        roles = {role(i) for i in ran} | BY_PATHS.get(command, set())
        others = [i for i in armed.items if role(i) not in roles]
        answer = ask(armed, armed.arm(others), command)
        if answer is not None:
            misses.append(f"{command!r}: noted for {culprit(armed, command, others)}, which git does not start")
        # Each program git starts, armed alone: the gate notes the line.
        for item in sorted(ran):
            answer = ask(armed, armed.arm([item]), command)
            if answer is None:
                misses.append(f"{command!r}: silent though git starts {item}")
    assert not misses, "\n".join(misses)


# A partial clone fetches an object it lacks from its promisor remote when a form reads it: the transport runs
# for forms off the transport commands. Which forms fetch depends on which objects are missing; these may or may
# not, so the gate reads the transport for them without git starting it here.
LAZY_BY_OBJECTS = {
    "git status", "git status -v", "git status --porcelain", "git checkout -q -- b.py", "git restore b.py",
    "git restore --staged a.py", "git reset -q", "git reset -q -- a.py", "git checkout -q --detach",
    "git diff", "git diff --stat", "git diff --cached", "git diff --submodule=diff", "git diff-files -p",
    "git diff-index -p HEAD", "git describe --always --dirty", "git cat-file -p HEAD:a.py",
    "git cat-file --textconv HEAD:a.py", "git cat-file --filters HEAD:a.py", "git show HEAD:a.py", "git ls-tree HEAD",
    "git grep load", "git blame a.py", "git annotate a.py", "git stash list", "git switch -q -c topic",
    "git checkout -q -b topic", "git log --oneline", "git reflog", "git whatchanged -1",
}


def test_a_partial_clone_fetches_through_the_transport_the_gate_reads(state_dir, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")
    src = work / "src"
    run(["git", "init", "-q", "-b", "main", str(src)], work)
    for k, text in enumerate(["1", "2", "3"]):
        (src / "a.py").write_text(f"def load():\n    return {text}\n")
        (src / "b.py").write_text(f"from a import load\n{'#' * k}\n")
        run(["git", "add", "."], src)
        run(["git", "commit", "-qm", f"c{k}"], src, env=env)
    run(["git", "branch", "side", "HEAD~1"], src)
    run(["git", "clone", "-q", "--bare", str(src), "origin.git"], work)
    run(["git", "config", "uploadpack.allowFilter", "true"], work / "origin.git")
    run(["git", "clone", "-q", "--filter=blob:none", f"file://{work / 'origin.git'}", "repo"], work)
    repo = work / "repo"
    run(["git", "branch", "side", "origin/side"], repo)
    (repo / "a.py").write_text("def load(x=0):\n    return x\n")
    run(["git", "add", "a.py"], repo)
    (repo / "b.py").write_text("from a import load\nload()\n")
    (work / "p.patch").write_text(run(["git", "diff", "--no-color"], repo).stdout)
    (work / "prog").mkdir()
    program = work / "prog" / "uploadpack"
    recorder(program, 'exec git upload-pack "$@"')
    run(["git", "config", "remote.origin.uploadpack", str(program)], repo)
    log = work / "prog" / "ran.log"

    def ask_in(folder, command):
        payload = json.dumps({"session_id": "s", "cwd": str(folder), "tool_input": {"command": command}})
        return q.hook_respond("pretooluse", payload, gate=True)

    misses = []
    started = 0
    for k, command in enumerate(FORMS):
        copy = tmp_path / f"run{k}"
        shutil.copytree(work, copy, symlinks=True)
        log.unlink(missing_ok=True)
        subprocess.run(["bash", "-c", command], cwd=copy / "repo", stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
        fetched = log.exists()
        started += fetched
        answer = ask_in(repo, command)
        if fetched and answer is None:
            misses.append(f"{command!r}: silent though git fetches through the transport")
        if not fetched and answer is not None and command not in LAZY_BY_OBJECTS:
            misses.append(f"{command!r}: noted, though git fetches nothing")
        shutil.rmtree(copy)
    assert started > 5, "the partial clone fetched nothing: the test shows nothing"
    assert not misses, "\n".join(misses)


class AskForCredentials(http.server.BaseHTTPRequestHandler):
    """An http remote that wants a password for everything, so that git asks its credential helper."""

    def do_GET(self):  # noqa: N802 (the server's name for it)
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="r"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


# name: (configuration of the repository, with PORT for the server's port; the line)
CREDENTIALS = {
    "an http remote": ({"remote.web.url": "http://127.0.0.1:PORT/r.git", "credential.helper": "HELPER"},
                       "git ls-remote web"),
    "a remote made http by a rewrite": ({"remote.web.url": "here:r.git", "url.http://127.0.0.1:PORT/.insteadOf": "here:",
                                         "credential.http://127.0.0.1:PORT.helper": "HELPER"}, "git fetch -q web"),
    "a helper for the host in another case": ({"remote.web.url": "http://localhost:PORT/r.git",
                                               "credential.http://LocalHost:PORT.helper": "HELPER"},
                                              "git remote show web"),
    "a listing of the remotes": ({"remote.web.url": "http://127.0.0.1:PORT/r.git", "credential.helper": "HELPER"},
                                 "git remote -v"),
}


@pytest.mark.parametrize("name", list(CREDENTIALS))
def test_a_credential_helper_runs_where_git_asks_for_a_password(state_dir, tmp_path, name):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AskForCredentials)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        settings, command = CREDENTIALS[name]
        repo = tmp_path / "repo"
        run(["git", "init", "-q", str(repo)], tmp_path)
        helper = tmp_path / "helper"
        recorder(helper, "exit 0")
        for key, value in settings.items():
            key = key.replace("PORT", str(server.server_port))
            value = value.replace("PORT", str(server.server_port)).replace("HELPER", str(helper))
            run(["git", "config", key, value], repo)
        subprocess.run(["bash", "-c", command], cwd=repo, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                       env=dict(os.environ, GIT_TERMINAL_PROMPT="0", GIT_ASKPASS="", SSH_ASKPASS=""))
    finally:
        server.shutdown()
        server.server_close()
    asked = (tmp_path / "ran.log").exists()
    payload = json.dumps({"session_id": "s", "cwd": str(repo), "tool_input": {"command": command}})
    answer = q.hook_respond("pretooluse", payload, gate=True)
    assert asked == (answer is not None), (asked, answer)
    assert asked == (name != "a listing of the remotes")


# Programs of the user's configuration that serve only some paths or only a patch: each line is noted exactly
# where git starts the program (its trace and the program's own log say so), and silent where it starts none.
USER_PROGRAMS = {
    "an external diff": ('[diff]\n\texternal = {prog}\n', None),
    "a text conversion for an ending of names": ('[core]\n\tattributesFile = ~/.gitattributes\n'
                                                 '[diff "pdf"]\n\ttextconv = {prog}\n', "*.pdf diff=pdf\n"),
}
USER_PROGRAM_LINES = [
    "git status", "git diff", "git diff --cached", "git diff -- a.py", "git diff --stat", "git diff HEAD~3 HEAD~2",
    "git diff --stat HEAD~1", "git diff HEAD~3..HEAD -- '*.py'", "git diff main~2 --stat", "cd docs && git diff",
    "git log --oneline", "git log -p -1", "git log -p -3", "git log -p -1 -- a.py", "git log --stat -2",
    "git log -p --max-count=4 -- a.py", "git log -n 3 --stat", "git whatchanged -1", "git show", "git show --stat",
    "git show HEAD~2", "git show --name-only HEAD", "git show HEAD:a.py | head -5", "git show HEAD~2:docs/doc.pdf",
    "git blame -L 1,1 a.py", "git blame docs/doc.pdf", "git grep load", "git add -A", "git cat-file -p HEAD",
    "echo more >> docs/doc.pdf && git diff", "python3 -c \"open('docs/doc.pdf', 'a').write('x')\" && git diff",
    "echo more >> docs/doc.pdf && git add -A && git diff --cached", "git log -p", "git diff --stat HEAD~3",
]


@pytest.mark.parametrize("name", list(USER_PROGRAMS))
def test_a_program_of_the_users_configuration_is_read_where_git_starts_it(state_dir, tmp_path, name):
    config, attributes = USER_PROGRAMS[name]
    work = tmp_path / "work"
    repo = work / "repo"
    (repo / "docs").mkdir(parents=True)
    env = dict(os.environ, GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")
    run(["git", "init", "-q", "-b", "main"], repo)
    # The history: the PDF changes only in the third commit from the top.
    for k, (path, text) in enumerate([("a.py", "def load():\n    return 1\n"), ("docs/doc.pdf", "%PDF 1\n"),
                                      ("docs/doc.pdf", "%PDF 2\n"), ("a.py", "def load():\n    return 2\n"),
                                      ("README", "Load.\n")]):
        (repo / path).write_text(text)
        run(["git", "add", "-A"], repo)
        run(["git", "commit", "-qm", f"c{k}"], repo, env=env)
    (repo / "a.py").write_text("def load(x=0):\n    return x\n")
    run(["git", "add", "a.py"], repo)
    (repo / "b.py").write_text("b = 1\n")
    run(["git", "add", "b.py"], repo)
    (repo / "b.py").write_text("b = 2\n")
    program = work / "prog" / "program"
    program.parent.mkdir()
    recorder(program, 'cat "$@"')
    home = pathlib.Path(os.environ["HOME"])
    (home / ".gitconfig").write_text(config.format(prog=program))
    if attributes:
        (home / ".gitattributes").write_text(attributes)
    misses = []
    started_somewhere = set()
    for k, command in enumerate(USER_PROGRAM_LINES):
        payload = json.dumps({"session_id": "s", "cwd": str(repo), "tool_input": {"command": command}})
        answer = q.hook_respond("pretooluse", payload, gate=True)
        copy = tmp_path / f"run{k}"
        shutil.copytree(work, copy, symlinks=True)
        log = work / "prog" / "ran.log"
        log.unlink(missing_ok=True)
        subprocess.run(["bash", "-c", command], cwd=copy / "repo", stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
        started = log.exists()
        if started:
            started_somewhere.add(command)
        if started and answer is None:
            misses.append(f"{command!r}: silent though git starts the program")
        if not started and answer is not None:
            misses.append(f"{command!r}: noted, though git starts nothing")
        shutil.rmtree(copy)
    assert len(started_somewhere) >= 4, f"git started the program for too few lines: {sorted(started_somewhere)}"
    assert not misses, "\n".join(misses)
