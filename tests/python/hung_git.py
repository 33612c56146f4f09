"""A `git` that hangs on one subcommand, for tests that stop a request while it waits on its git child: the
stand-in writes its process id and sleeps when its arguments hold the word, and runs the real git
otherwise. Also whether such a child is gone, and the wait until it has started."""

import os
import shutil
import stat
import time


def install_hung_git(tmp_path, monkeypatch, word):
    """Puts the stand-in first on PATH, hanging on `word`; returns the file that receives the process ids."""
    real = shutil.which("git")
    bindir = tmp_path / "hungbin"
    bindir.mkdir(exist_ok=True)
    pids = tmp_path / "hung.pids"
    script = bindir / "git"
    script.write_text(
        "#!/bin/sh\n"
        'for a in "$@"; do\n'
        f'  if [ "$a" = "{word}" ]; then echo $$ >> "{pids}"; exec sleep 120; fi\n'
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


def wait_for_hung_git(pids, worker, box, what):
    """Waits until the hung git child has written its process id while the worker still runs."""
    deadline = time.monotonic() + 60
    while not (pids.exists() and pids.read_text().strip()):
        assert time.monotonic() < deadline, f"{what} never started"
        assert worker.is_alive(), box
        time.sleep(0.02)
