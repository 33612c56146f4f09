"""Shared fixtures: isolated git environment, small real repositories in temporary folders, a log of the git
children, and the argument-binding probe (the module's binding code compiled into a tiny extension of its
own)."""

import ctypes
import os
import pathlib
import shutil
import subprocess
import tempfile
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

# The variables through which the calling process hands git another repository or configuration (it may
# run inside a git hook, alias or "git -c" wrapper). The tests that are about them set them themselves.
HOST_GIT_VARIABLES = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
                      "GIT_CONFIG_COUNT", "GIT_CONFIG_SYSTEM")


def hidden_git_configuration(folder: pathlib.Path) -> dict[str, str]:
    """The environment that keeps the user's and the system's git configuration out of every git command: an
    empty user configuration file and an empty folder for the user's attributes and excludes, both in
    `folder`, no system file, and an identity of its own."""
    (folder / ".config").mkdir(parents=True, exist_ok=True)
    (folder / ".gitconfig").touch()
    return {"XDG_CONFIG_HOME": str(folder / ".config"), "GIT_CONFIG_GLOBAL": str(folder / ".gitconfig"),
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.com",
            "GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.com"}


# Set once, as this file is imported, so that a fixture of any scope (a module's repository is made before
# the first test's own fixtures run) and the scripts the tests start see no git configuration of the machine.
# HOME stays until a test's own fixture moves it: test modules read the dependency cache under it as they
# are imported.
SESSION_GIT_FOLDER = pathlib.Path(tempfile.mkdtemp(prefix="quarvel-pytest-git-"))
os.environ.update(hidden_git_configuration(SESSION_GIT_FOLDER))
for _name in list(os.environ):
    if _name in HOST_GIT_VARIABLES or _name.startswith(("GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_")):
        del os.environ[_name]


@pytest.fixture(autouse=True)
def isolated_git_env(tmp_path_factory, monkeypatch):
    """Gives each test a home of its own, so that what a test plants in the user's git configuration
    (`git config --global`, `$HOME/.gitconfig`, `$XDG_CONFIG_HOME/git/`) stays with that test."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    for name, value in hidden_git_configuration(home).items():
        monkeypatch.setenv(name, value)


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
    shutil.rmtree(SESSION_GIT_FOLDER, ignore_errors=True)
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
