"""Shared fixtures: isolated git environment, small real repositories in temporary folders, a log of the git
children, and the argument-binding probe (the module's binding code compiled into a tiny extension of its
own)."""

import ctypes
import os
import pathlib
import subprocess
import time

import pytest

import _quarvel  # noqa: F401  (fail early when PYTHONPATH does not point at the build)
import sanitized_run
from git_stand_in import put_git_first

# A module built with AddressSanitizer is loaded into an interpreter started with the sanitizer's runtime
# preloaded (scripts/test.sh). The programs that the tests and the engine start (git, the build tools) run
# without it, so that the runtime's leak check judges the interpreter alone; an interpreter that a test
# starts gets it back through the `python_env` fixture, and drops it for the programs it starts in turn.
if sanitized_run.PRELOAD:
    del os.environ["LD_PRELOAD"]


@pytest.fixture(autouse=True)
def isolated_git_env(tmp_path_factory, monkeypatch):
    """Keeps the user's and the system's git configuration out of every git command of a test."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / ".config"))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_AUTHOR_NAME", "Test")
    monkeypatch.setenv("GIT_AUTHOR_EMAIL", "test@example.com")
    monkeypatch.setenv("GIT_COMMITTER_NAME", "Test")
    monkeypatch.setenv("GIT_COMMITTER_EMAIL", "test@example.com")
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"):
        monkeypatch.delenv(name, raising=False)


class Repo:
    """A small git repository in a temporary folder."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.git("init", "-q", "-b", "main")
        # What `git config` would add for each, written at once: the suite makes hundreds of repositories.
        with open(self.path / ".git" / "config", "a", encoding="utf-8") as config:
            config.write("[commit]\n\tgpgsign = false\n[core]\n\tautocrlf = false\n")

    @property
    def root(self) -> str:
        return str(self.path)

    def git(self, *args: str, env=None) -> str:
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        done = subprocess.run(["git", "-C", str(self.path), *args], check=True, capture_output=True,
                              env=full_env)
        return done.stdout.decode("utf-8", "replace")

    def write(self, rel: str, content, mode: int | None = None) -> pathlib.Path:
        p = self.path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content, encoding="utf-8", newline="")
        if mode is not None:
            p.chmod(mode)
        return p

    def commit(self, message: str = "change", *, date: str | None = None) -> str:
        self.git("add", "-A")
        env = {"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date} if date else None
        self.git("commit", "-q", "--allow-empty", "-m", message, env=env)
        return self.head()

    def head(self) -> str:
        # Read from the ref files where they are plain (every commit asks); git answers anything else.
        git_dir = self.path / ".git"
        try:
            head = (git_dir / "HEAD").read_text(encoding="utf-8").strip()
            value = (git_dir / head[5:]).read_text(encoding="utf-8").strip() if head.startswith("ref: ") else head
            if len(value) in (40, 64) and all(c in "0123456789abcdef" for c in value):
                return value
        except (OSError, UnicodeDecodeError):
            pass
        return self.git("rev-parse", "HEAD").strip()


@pytest.fixture
def repo(tmp_path) -> Repo:
    path = tmp_path / "repo"
    path.mkdir()
    return Repo(path)


@pytest.fixture
def make_repo(tmp_path):
    counter = iter(range(1000))

    def make() -> Repo:
        path = tmp_path / f"repo{next(counter)}"
        path.mkdir()
        return Repo(path)

    return make


@pytest.fixture(scope="session")
def argprobe():
    """The module's argument binding, frame and error mapping, built into `_argprobe` with a few test-only
    entry points (see _argprobe.cpp). The build tree that holds the module builds it as a target of its own
    when it was asked for the module alone."""
    build = pathlib.Path(_quarvel.__file__).resolve().parent
    if (build / "CMakeCache.txt").exists():
        done = subprocess.run(["cmake", "--build", str(build), "--target", "_argprobe"], capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    try:
        import _argprobe
    except ImportError as e:
        pytest.skip(f"the test extension is not built beside the module: {e}")
    return _argprobe


@pytest.fixture
def python_env() -> dict:
    """The environment for a Python interpreter that a test starts and that imports the module."""
    env = dict(os.environ)
    if sanitized_run.PRELOAD:
        env["LD_PRELOAD"] = sanitized_run.PRELOAD
        # The child drops the preload again once started, before it starts git (sanitized_child/).
        site = str(pathlib.Path(__file__).parent / "sanitized_child")
        env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
    return env


@pytest.fixture
def git_log(tmp_path, monkeypatch):
    """Puts a `git` in front of PATH that records every invocation and then runs the real git; returns the
    log file (absent while git never ran)."""
    log = tmp_path / "git-calls.log"
    put_git_first(tmp_path, monkeypatch, f'echo "$@" >> "{log}"', folder="logging-git")
    return log


def pytest_unconfigure(config):
    """Under the address sanitizer, checks for leaks now, while the engine's pool workers are alive and idle.
    As the process ends they exit side by side with the check at exit, and the thread-local caches of a worker
    halfway through its exit were now and then reported as leaked. The check at exit then does not run again.
    A thread that is ending (a test's own thread, a git child's reader) is waited for first: until the process's
    thread count has held still for a while, so that no thread is halfway through running its thread-local
    destructors when the check looks."""
    try:
        check = ctypes.CDLL(None).__lsan_do_leak_check
    except (OSError, AttributeError):
        return
    wait_for_threads_to_settle()
    check()


def wait_for_threads_to_settle(still_for: float = 0.5, at_most: float = 10.0) -> None:
    def count() -> int:
        try:
            return len(os.listdir("/proc/self/task"))
        except OSError:
            return 0

    end = time.monotonic() + at_most
    last, since = count(), time.monotonic()
    while time.monotonic() < end and time.monotonic() - since < still_for:
        time.sleep(0.05)
        now = count()
        if now != last:
            last, since = now, time.monotonic()
