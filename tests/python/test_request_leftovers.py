"""Nothing a request started outlives its answer: a request that a deadline ends while one of its git children
still works has ended that child (and everything it started), closed its pipes and removed its private folders
by the time it returns, on every road and whichever git question hangs."""

import os
import pathlib
import time

import pytest

import _quarvel as q
import sanitized_run
from git_stand_in import put_git_first, process_alive

MARGIN_SECS = 2.0 * (4 if sanitized_run.SANITIZED else 1)


def open_descriptors(kept_folder=None):
    """The process's open descriptors, less those of files under `kept_folder`: the segments of the fragment
    cache, which the process keeps open between requests to read their entries (a bounded set)."""
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if kept_folder is None or not target.startswith(str(kept_folder) + os.sep):
            fds.add(fd)
    return fds


def own_children():
    kids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            kids.update(pathlib.Path(f"/proc/self/task/{task}/children").read_text().split())
        except FileNotFoundError:
            pass
    return kids


def hang_git_on(tmp_path, monkeypatch, words):
    """A git that records its process id and sleeps (with a grandchild) when its subcommand is one of `words`."""
    pids = tmp_path / "hung.pids"
    cases = "|".join(words)
    put_git_first(tmp_path, monkeypatch,
                  'for a in "$@"; do case "$a" in ' + cases + ')\n'
                  f'  echo $$ >> "{pids}"; sleep 20 & echo $! >> "{pids}"; wait; exit 1;; esac; done\n',
                  folder="hung-git")
    return pids


def hook_event(root):
    import json
    return json.dumps({"session_id": "s", "cwd": root, "tool_name": "Bash",
                       "tool_input": {"command": "git commit -m x"}})


ROADS = {
    "impact-show": (["show"], lambda root: q.build_impact(root, "HEAD~1..HEAD", timeout=1)),
    "impact-cat-file": (["cat-file"], lambda root: q.build_impact(root, "HEAD~1..HEAD", timeout=1)),
    "context-cached-cat-file": (["cat-file"], lambda root: q.build_diff_context(root, "--cached", timeout=1)),
    "context-range-show": (["show", "cat-file"], lambda root: q.build_diff_context(root, "HEAD~1..HEAD", timeout=1)),
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_request_cut_short_leaves_no_child_pipe_or_folder(repo, tmp_path, monkeypatch, road):
    for i in range(3):
        repo.write(f"m{i}.py", f"def f{i}(x):\n    return x + 1\n")
    repo.commit()
    for i in range(3):
        repo.write(f"m{i}.py", f"def f{i}(x):\n    return x + 2\n")
    repo.commit()
    for i in range(3):
        repo.write(f"m{i}.py", f"def f{i}(x):\n    return x + 3\n")
    repo.git("add", "-A")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(cache))
    words, call = ROADS[road]
    pids_file = hang_git_on(tmp_path, monkeypatch, words)
    fds_before = open_descriptors(cache)
    kids_before = own_children()
    started = time.monotonic()
    call(repo.root)
    took = time.monotonic() - started
    fds_after = open_descriptors(cache)
    kids_after = own_children()
    left = sorted(os.listdir(scratch))
    pids = [int(p) for p in pids_file.read_text().split()] if pids_file.exists() else []
    # A child the request killed may take a moment to be torn down on a loaded machine; one left running
    # sleeps for 20 s.
    settle = time.monotonic() + 0.5
    while any(process_alive(p) for p in pids) and time.monotonic() < settle:
        time.sleep(0.02)
    alive = [p for p in pids if process_alive(p)]
    for p in alive:
        os.kill(p, 9)
    assert pids, "no git question hung: the case shows nothing"
    assert took < 1 + MARGIN_SECS
    assert alive == [], "a hung child outlived the request"
    assert kids_after - kids_before == set(), "a child (or its zombie) of the request is still there"
    assert fds_after - fds_before == set(), [os.readlink(f"/proc/self/fd/{f}") for f in fds_after - fds_before
                                            if os.path.exists(f"/proc/self/fd/{f}")]
    assert left == []


# A git that misbehaves on one subcommand: floods 500 MB of output, or closes its output and keeps running.
FAULTS = {
    "flood": 'head -c 500000000 /dev/zero | tr "\\0" "x"; exit 0',
    "closed output": "exec 1>&-; sleep 20; exit 0",
}
FAULTY_ROADS = {
    "impact": lambda root: q.build_impact(root, "HEAD~1..HEAD", timeout=1),
    "context --cached": lambda root: q.build_diff_context(root, "--cached", timeout=1),
}
# What a request may take past its deadline with such a git: ending a child is not waiting for it.
FAULTY_MARGIN_SECS = 0.25 + (1.0 if sanitized_run.SANITIZED else 0.25)


@pytest.mark.parametrize("fault,word", [("flood", "cat-file"), ("flood", "diff"), ("flood", "show"),
                                        ("closed output", "cat-file")])
@pytest.mark.parametrize("road", sorted(FAULTY_ROADS))
def test_a_faulty_git_is_ended_by_the_deadline(repo, tmp_path, monkeypatch, fault, word, road):
    # Before: a reader's cat-file child that closed its output was given until the deadline to finish on its
    # own after the request had its answer, and then waited for (nearly 2 s with timeout=1).
    for i in range(12):
        repo.write(f"m{i}.py", f"def f{i}(x):\n    return x + 1\n\n\ndef g{i}(y):\n    return f{i}(y)\n")
    repo.commit()
    for i in range(12):
        repo.write(f"m{i}.py", f"def f{i}(x):\n    return x + 2\n\n\ndef g{i}(y):\n    return f{i}(y)\n")
    repo.commit()
    for i in range(12):
        repo.write(f"m{i}.py", f"def f{i}(x):\n    return x + 3\n\n\ndef g{i}(y):\n    return f{i}(y)\n")
    repo.git("add", "-A")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(cache))
    put_git_first(tmp_path, monkeypatch,
                  f'for a in "$@"; do case "$a" in {word}) {FAULTS[fault]};; esac; done', folder="faulty-git")
    fds_before = open_descriptors(cache)
    kids_before = own_children()
    started = time.monotonic()
    try:
        FAULTY_ROADS[road](repo.root)
    except q.GitError:
        pass  # a git that answers nonsense may be refused; what counts is when and how the request ends
    took = time.monotonic() - started
    assert took < 1 + FAULTY_MARGIN_SECS
    assert own_children() - kids_before == set()
    assert open_descriptors(cache) - fds_before == set()
    assert sorted(os.listdir(scratch)) == []
