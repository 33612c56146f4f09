"""A `git` put first on PATH in front of the real one, for tests that watch or stop the engine's git
children: a shell script runs first and then hands over to the real git. Also the stand-in that hangs on
one subcommand (it writes its process id and sleeps), whether such a child is gone, and the wait until it
has started."""

import os
import shutil
import stat
import time


def put_git_first(tmp_path, monkeypatch, script_body, folder="stand-in-git"):
    """Puts a `git` first on PATH that runs `script_body` (sh) before the real git; returns its folder."""
    real = shutil.which("git")
    bindir = tmp_path / folder
    bindir.mkdir(exist_ok=True)
    script = bindir / "git"
    script.write_text(f'#!/bin/sh\n{script_body}\nexec "{real}" "$@"\n')
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    return bindir


def install_hung_git(tmp_path, monkeypatch, word):
    """Puts a `git` first on PATH that hangs when its arguments hold `word`; returns the file that receives
    the process ids of the hung children."""
    pids = tmp_path / "hung.pids"
    put_git_first(tmp_path, monkeypatch,
                  'for a in "$@"; do\n'
                  f'  if [ "$a" = "{word}" ]; then echo $$ >> "{pids}"; exec sleep 120; fi\n'
                  "done", folder="hung-git")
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


def wait_for_hung_git(pids, worker, box, what):
    """Waits until the hung git child has written its process id while the worker still runs."""
    deadline = time.monotonic() + 60
    while not (pids.exists() and pids.read_text().strip()):
        assert time.monotonic() < deadline, f"{what} never started"
        assert worker.is_alive(), box
        time.sleep(0.02)
