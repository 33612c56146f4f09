"""get_raw_diff_text, resolve_diff_range and withheld_paths on small real repositories."""

import pathlib
import threading

import pytest

import _quarvel as q
from git_stand_in import put_git_first

AWS = "AKIAIOSFODNN7EXAMPLE"
DAY = 24 * 3600


def sections(text):
    """Maps each 'diff --git' header line of a patch to its section text."""
    out = {}
    current = None
    for line in text.splitlines(keepends=True):
        if line.startswith("diff --git "):
            current = line.rstrip("\n")
            out[current] = ""
        if current is not None:
            out[current] += line
    return out


def git_date(seconds_ago):
    import time
    return f"@{int(time.time()) - seconds_ago} +0000"


# ---------------------------------------------------------------------------------------------------
# resolve_diff_range

def test_resolve_diff_range_windows_and_ranges(repo):
    repo.write("a.txt", "one\n")
    old = repo.commit("old", date=git_date(3 * DAY))
    repo.write("a.txt", "two\n")
    repo.commit("new", date=git_date(60))
    assert q.resolve_diff_range(repo.root, "24h") == old
    assert q.resolve_diff_range(repo.root, "2d") == old
    assert q.resolve_diff_range(repo.root, "main..HEAD") == "main..HEAD"
    assert q.resolve_diff_range(repo.root, "HEAD~1...HEAD") == "HEAD~1...HEAD"
    assert q.resolve_diff_range(repo.root, "") == ""
    # Nothing older than the window: the empty tree.
    assert q.resolve_diff_range(repo.root, "30d") == "4b825dc642cb6eb9a060e54bf8d69288fbee4904"


@pytest.mark.parametrize("text", ["1.5h", "99999999999999999999h"])
def test_malformed_window_is_a_git_error(repo, text):
    repo.write("a.txt", "one\n")
    repo.commit()
    with pytest.raises(q.GitError) as e:
        q.resolve_diff_range(repo.root, text)
    assert str(e.value).startswith(f"invalid duration '{text}'")


@pytest.mark.parametrize("text", ["--output=stolen.txt", "-Ostolen.txt", "HEAD..--output=stolen.txt"])
def test_option_shaped_ranges_are_refused(repo, text, monkeypatch, tmp_path):
    repo.write("a.txt", "one\n")
    repo.commit()
    repo.write("a.txt", "two\n")
    repo.commit()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(q.GitError) as e:
        q.get_raw_diff_text(repo.root, text)
    assert "invalid diff range" in str(e.value)
    if text.startswith("-"):
        with pytest.raises(q.GitError):
            q.resolve_diff_range(repo.root, text)
    for where in (repo.path, tmp_path, pathlib.Path.cwd()):
        assert not list(where.rglob("stolen*")), where


def test_option_shaped_paths_are_refused(repo, tmp_path, monkeypatch):
    repo.write("a.txt", "one\n")
    repo.commit()
    monkeypatch.chdir(tmp_path)
    for paths in (["--output=stolen.txt"], [":(glob)*"], ["../outside"]):
        with pytest.raises(q.GitError) as e:
            q.get_raw_diff_text(repo.root, "", paths=paths)
        assert "invalid path" in str(e.value)
    assert not list(tmp_path.rglob("stolen*")) and not list(repo.path.rglob("stolen*"))


def test_not_a_repository(tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    with pytest.raises(q.GitError) as e:
        q.get_raw_diff_text(str(plain), "")
    assert str(e.value).startswith("not a git repository")


@pytest.mark.parametrize("folder", ["plain", "missing"])
@pytest.mark.parametrize("text", ["24h", "", "HEAD~1..HEAD", "HEAD"])
def test_resolving_outside_a_repository_is_a_git_error(tmp_path, folder, text):
    # Before: git's failure read as "no commit", so a window resolved to the empty tree as if HEAD were unborn
    # and other texts came back unchanged.
    root = tmp_path / folder
    if folder == "plain":
        root.mkdir()
    with pytest.raises(q.GitError):
        q.resolve_diff_range(str(root), text)


# ---------------------------------------------------------------------------------------------------
# get_raw_diff_text

def test_withheld_files_are_left_out_and_removed_credentials_redacted(repo):
    repo.write(".gitignore", "build/\n")
    repo.write("src/app.py", "x = 1\n")
    repo.write("config.py", f"KEY = '{AWS}'\nOTHER = 1\n")
    repo.write("package-lock.json", "{}\n")
    repo.write("certs/site.pem", "cert\n")
    repo.write("home/.npmrc", "token\n")
    repo.write("build/out.log", "log\n")
    repo.write("old.key", "k\n")
    repo.write("gone.py", "bye\n")
    repo.git("add", "-f", "build/out.log")
    repo.commit("base")
    repo.write("src/app.py", "x = 2\n")
    repo.write("config.py", "OTHER = 1\n")
    repo.write("package-lock.json", '{"a": 1}\n')
    repo.write("certs/site.pem", "cert2\n")
    repo.write("home/.npmrc", "token2\n")
    repo.write("build/out.log", "log2\n")
    (repo.path / "old.key").unlink()
    (repo.path / "gone.py").unlink()
    repo.commit("change")

    text, count, rules = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    heads = list(sections(text))
    assert heads == [
        "diff --git a/config.py b/config.py",
        "diff --git a/gone.py b/gone.py",
        "diff --git a/src/app.py b/src/app.py",
    ]
    assert f"-KEY = '[REDACTED:aws_access_key]'\n" in text
    assert AWS not in text
    assert (count, rules) == (1, ["aws_access_key"])
    assert text.endswith("\n") and not text.endswith("\n\n")
    assert "+x = 2\n" in text and "-bye\n" in text


def test_lockfile_only_change_is_empty(repo):
    repo.write("package-lock.json", "{}\n")
    repo.write("sub/Cargo.lock", "a\n")
    repo.commit()
    repo.write("package-lock.json", "{ }\n")
    repo.write("sub/Cargo.lock", "b\n")
    repo.commit()
    assert q.get_raw_diff_text(repo.root, "HEAD~1..HEAD") == ("", 0, [])


def test_renames_and_mode_changes_are_judged_by_their_paths(repo):
    repo.write("notes.txt", "some notes\n" * 5)
    repo.write("plain.txt", "plain text\n" * 5)
    repo.write("run.sh", "echo hi\n", mode=0o644)
    repo.write("deploy.key", "not really\n", mode=0o644)
    body = "".join(f"line {i}\n" for i in range(20))
    repo.write("draft.pem", body)
    repo.write("doc.txt", body.replace("line", "row"))
    repo.commit("base")
    # Renamed with a content change out of a secret name: both names are judged, so it is withheld (its
    # context lines are the secret file's).
    (repo.path / "draft.pem").unlink()
    repo.write("draft.txt", body + "one more\n")
    (repo.path / "doc.txt").unlink()
    repo.write("doc.key", body.replace("line", "row") + "one more\n")
    repo.git("mv", "notes.txt", "ключ.pem")       # quoted by git, and secret by extension
    repo.git("mv", "plain.txt", "naïve notes.txt")  # quoted by git, kept
    (repo.path / "run.sh").chmod(0o755)
    (repo.path / "deploy.key").chmod(0o755)
    repo.commit("rename and chmod")
    text, count, rules = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    heads = list(sections(text))
    assert len(heads) == 2, text
    assert heads[0] == 'diff --git a/plain.txt "b/na\\303\\257ve notes.txt"'
    assert 'rename to "na\\303\\257ve notes.txt"' in text
    assert heads[1] == "diff --git a/run.sh b/run.sh"
    assert "new mode 100755" in text
    assert "draft." not in text and "line 3" not in text
    assert "\\320" not in text and "deploy.key" not in text and "doc." not in text
    assert (count, rules) == (0, [])


def test_working_tree_staged_and_path_restriction(repo):
    repo.write("a.py", "a = 1\n")
    repo.write("b/c.py", "c = 1\n")
    repo.commit()
    repo.write("a.py", "a = 2\n")
    repo.write("b/c.py", "c = 2\n")
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert list(sections(text)) == ["diff --git a/a.py b/a.py", "diff --git a/b/c.py b/b/c.py"]
    text, _, _ = q.get_raw_diff_text(repo.root, "", paths=["b/"])
    assert list(sections(text)) == ["diff --git a/b/c.py b/b/c.py"]
    # From a subdirectory without paths: restricted to it; with paths, they count from the top level.
    text, _, _ = q.get_raw_diff_text(str(repo.path / "b"), "")
    assert list(sections(text)) == ["diff --git a/b/c.py b/b/c.py"]
    text, _, _ = q.get_raw_diff_text(str(repo.path / "b"), "", paths=["a.py"])
    assert list(sections(text)) == ["diff --git a/a.py b/a.py"]
    text, _, _ = q.get_raw_diff_text(repo.root, "", paths=["b", "."])
    assert len(sections(text)) == 2
    repo.git("add", "a.py")
    for staged in ("--cached", "staged"):
        text, _, _ = q.get_raw_diff_text(repo.root, staged)
        assert list(sections(text)) == ["diff --git a/a.py b/a.py"], staged


def test_repository_configuration_never_runs_programs(repo, tmp_path):
    marker_dir = tmp_path / "markers"
    marker_dir.mkdir()
    tool = tmp_path / "tool.sh"
    tool.write_text(f"#!/bin/sh\ntouch {marker_dir}/$1\ncat \"$2\" 2>/dev/null\nexit 0\n")
    tool.chmod(0o755)
    repo.write("a.txt", "one\n")
    repo.write(".gitattributes", "*.txt diff=conv\n")
    repo.commit()
    repo.write("a.txt", "two\n")
    repo.commit()
    # Set last: the test's own git commands above must not run the tool either.
    repo.git("config", "core.fsmonitor", f"{tool} fsmonitor")
    repo.git("config", "diff.external", f"{tool} external")
    repo.git("config", "diff.conv.textconv", f"{tool} textconv")
    repo.git("config", "diff.conv.command", f"{tool} command")
    repo.write("a.txt", "three\n")
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert "+three" in text
    text, _, _ = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    assert "+two" in text
    q.resolve_diff_range(repo.root, "1h")
    q.withheld_paths(repo.root, ["a.txt"])
    assert list(marker_dir.iterdir()) == []


# ---------------------------------------------------------------------------------------------------
# withheld_paths

def test_withheld_paths(repo):
    repo.write(".gitignore", "*.log\nbuild/\n")
    repo.write("tracked.log", "x\n")
    repo.git("add", "-f", "tracked.log")
    repo.commit()
    given = ["src/app.py", "config/.npmrc", ".git/HEAD", "certs/site.pem", "README.md", "tracked.log",
             "build/x.o", ".github/workflows/ci.yml", "../escape.txt", "/etc/passwd", "certs/site.pem"]
    assert q.withheld_paths(repo.root, given) == [
        "config/.npmrc", ".git/HEAD", "certs/site.pem", "tracked.log", "build/x.o", "../escape.txt",
        "/etc/passwd", "certs/site.pem"]
    assert q.withheld_paths(repo.root, []) == []
    assert q.withheld_paths(repo.root, ("README.md",)) == []


def test_withheld_paths_fails_closed(tmp_path):
    # No repository at all, and an unusable git: every path is withheld.
    missing = tmp_path / "does-not-exist"
    assert q.withheld_paths(str(missing), ["a.py", "b.py"]) == ["a.py", "b.py"]


def test_failing_ignore_query_withholds_everything(repo, tmp_path, monkeypatch):
    repo.write("a.py", "a = 1\n")
    repo.write(".quarvel/ignore", "gen/\n")
    repo.commit()
    repo.write("a.py", "a = 2\n")
    put_git_first(tmp_path, monkeypatch, 'case " $* " in *" check-ignore "*) exit 128;; esac')
    assert q.withheld_paths(repo.root, ["a.py", "b/c.txt"]) == ["a.py", "b/c.txt"]
    assert q.get_raw_diff_text(repo.root, "") == ("", 0, [])


def test_quarvel_ignore_rules_withhold(repo):
    repo.write("src/a.py", "a = 1\n")
    repo.write("src/gen/out.py", "g = 1\n")
    repo.write("src/.quarvel/ignore", "gen/\n")
    repo.commit()
    repo.write("src/a.py", "a = 2\n")
    repo.write("src/gen/out.py", "g = 2\n")
    assert q.withheld_paths(repo.root, ["src/a.py", "src/gen/out.py"]) == ["src/gen/out.py"]
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert list(sections(text)) == ["diff --git a/src/a.py b/src/a.py"]


def test_withheld_paths_arguments():
    with pytest.raises(TypeError) as e:
        q.withheld_paths("/tmp", "a.py")
    assert e.value.__notes__ == ["while processing 'rel_paths'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'rel_paths'"):
        q.withheld_paths("/tmp")


# ---------------------------------------------------------------------------------------------------
# Threads

def test_concurrent_calls_match_serial_results(make_repo):
    repos = []
    for i in range(3):
        r = make_repo()
        r.write("a.py", f"v = {i}\n")
        r.write("key.txt", f"K={AWS}\n")
        r.commit()
        r.write("a.py", f"v = {i + 1}\n")
        r.write("key.txt", "K=0\n")
        r.commit()
        repos.append(r)
    calls = []
    for r in repos:
        calls.append((q.get_raw_diff_text, (r.root, "HEAD~1..HEAD")))
        calls.append((q.resolve_diff_range, (r.root, "HEAD~1..HEAD")))
        calls.append((q.withheld_paths, (r.root, ["a.py", "x/.netrc", "key.txt"])))
        calls.append((q.count_tokens, (f"some text {r.root}",)))
    serial = [fn(*args) for fn, args in calls]
    results = [None] * (len(calls) * 3)
    errors = []

    def worker(slot, fn, args):
        try:
            results[slot] = fn(*args)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(k, *calls[k % len(calls)])) for k in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == serial * 3


def _run_beside_a_spinning_thread(call):
    """Runs call() while another Python thread records a timestamp every millisecond (it needs the interpreter
    for each, and leaves the cores to the call in between); returns (start, end, stamps)."""
    import time
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.wait(0.001):
            stamps.append(time.monotonic())

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    return start, end, stamps


def test_count_tokens_releases_the_interpreter():
    big = "word " * 8_000_000

    def call():
        assert q.count_tokens(big) == 8_000_001

    start, end, stamps = _run_beside_a_spinning_thread(call)
    assert end - start > 0.06, "the call was too quick to observe"
    margin = 0.02
    # Another Python thread ran while the call was computing.
    assert any(start + margin < ts < end - margin for ts in stamps)


def test_git_entry_points_release_the_interpreter(repo, tmp_path, monkeypatch):
    repo.write("a.py", "a = 1\n")
    repo.commit()
    repo.write("a.py", "a = 2\n")
    put_git_first(tmp_path, monkeypatch, "sleep 0.15")
    calls = [
        lambda: q.get_raw_diff_text(repo.root, ""),
        lambda: q.resolve_diff_range(repo.root, "1h"),
        lambda: q.withheld_paths(repo.root, ["a.py"]),
    ]
    for call in calls:
        start, end, stamps = _run_beside_a_spinning_thread(call)
        assert end - start > 0.1
        assert any(start + 0.03 < ts < end - 0.03 for ts in stamps)
