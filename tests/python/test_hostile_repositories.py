"""Hostile repositories: no program of the repository runs, nothing is written outside what the engine owns,
ignored content is never disclosed, redaction is linear and bounded, and git failures are never success.
Each test is built from a reproduction in shared/hostile/."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _quarvel as q
from git_stand_in import put_git_first
from test_git_services import _run_beside_a_spinning_thread, sections

REAL_GIT = shutil.which("git")


def marker_tool(tmp_path, name):
    """A program that leaves a marker file when it runs; returns (program path, marker path)."""
    marker = tmp_path / f"{name}_RAN"
    tool = tmp_path / f"{name}.sh"
    tool.write_text(f"#!/bin/sh\ntouch {marker}\ncat\n")
    tool.chmod(0o755)
    return tool, marker


def hook(git_dir: pathlib.Path, name: str, marker: pathlib.Path):
    hooks = git_dir / "hooks"
    hooks.mkdir(parents=True, exist_ok=True)
    h = hooks / name
    h.write_text(f"#!/bin/sh\ntouch {marker}\n")
    h.chmod(0o755)


def every_service(root):
    """Calls every git-backed service on every kind of range; errors are allowed, programs are not."""
    for r in ("", "HEAD", "24h", "HEAD~0..HEAD", "staged"):
        try:
            q.get_raw_diff_text(root, r)
        except q.GitError:
            pass
    for r in ("staged", "HEAD~1..HEAD", "1h"):
        try:
            q.resolve_diff_range(root, r)
        except q.GitError:
            pass
    q.withheld_paths(root, ["a.txt", "b.dat", "sub/f"])


# ---------------------------------------------------------------------------------------------------
# Nothing is written outside what the engine owns

def test_scratch_index_never_follows_a_planted_link(repo, tmp_path, monkeypatch):
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    repo.write("a.txt", "one\n")
    repo.commit()
    repo.write("a.txt", "two\n")
    repo.git("add", "a.txt")
    victim = tmp_path / "victim"
    victim.write_text("ORIGINAL\n")
    # Every name the scratch index could have had beside the real index, for this process.
    git_dir = repo.path / ".git"
    for n in range(64):
        os.symlink(victim, git_dir / f"quarvel-plan-{os.getpid()}-{n}.index")
        os.symlink(victim, private_tmp / f"quarvel-plan-{os.getpid()}-{n}.index")
    index_before = (git_dir / "index").read_bytes()
    text, _, _ = q.get_raw_diff_text(repo.root, "staged")
    assert "+two" in text
    assert q.resolve_diff_range(repo.root, "--cached") == "--cached"
    assert victim.read_text() == "ORIGINAL\n"
    assert (git_dir / "index").read_bytes() == index_before
    # The private directory of the scratch index is gone with everything in it.
    assert sorted(p.name for p in private_tmp.iterdir() if not p.is_symlink()) == []


def store_files(git_dir):
    return sorted(str(p.relative_to(git_dir)) for p in (git_dir / "objects").rglob("*") if not p.is_dir())


def test_the_staged_tree_is_written_to_a_private_store(repo, tmp_path, monkeypatch, hook_state):
    # Before: the staged range and the hook's landing gate wrote the staged tree (a new folder's tree and
    # the root tree) into the repository's own store.
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    repo.write("core.py", "def area(w, h):\n    return w * h\n")
    repo.write("geo/shapes.py", "from core import area\n\n\ndef square(a):\n    return area(a, a)\n")
    repo.commit("base")
    repo.write("core.py", "def area(w, h, s=1):\n    return w * h * s\n")
    repo.write("geo/cube.py", "def cube(a):\n    return a * a * a\n")
    repo.git("add", "-A")
    git_dir = repo.path / ".git"
    before = store_files(git_dir)
    assert "+def area(w, h, s=1):" in q.get_raw_diff_text(repo.root, "staged")[0]
    assert q.build_diff_context(repo.root, "--cached")["changed_files"] == ["core.py", "geo/cube.py"]
    assert json.loads(q.build_impact(repo.root, "--cached"))["changed_files"] == ["core.py", "geo/cube.py"]
    event = {"session_id": "ow", "cwd": repo.root, "tool_input": {"command": "git commit -m x"}}
    answer = q.hook_respond("pretooluse", json.dumps(event), gate=True)
    assert answer is not None and "geo/shapes.py" in answer
    assert store_files(git_dir) == before
    # The private store goes with the request that wrote it (the hook's with its worker thread, which may
    # end just after its reply).
    deadline = time.monotonic() + 10
    while list(private_tmp.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(private_tmp.iterdir()) == []


def test_a_huge_index_is_refused_without_copying_it(repo, tmp_path, monkeypatch):
    # Before: a sparse index of gigabytes was copied whole into the temporary folder under `--cached`,
    # for seconds past the request's time-out.
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    repo.write("a.txt", "one\n")
    repo.commit()
    with open(repo.path / ".git" / "index", "r+b") as index:
        index.truncate(512 * 2**20 + 1)
    start = time.monotonic()
    with pytest.raises(q.GitError, match=r"the index \(536870913 bytes\) is larger than the 536870912 bytes"):
        q.get_raw_diff_text(repo.root, "--cached", timeout=2)
    assert time.monotonic() - start < 2.25
    assert list(private_tmp.iterdir()) == []


def test_object_folders_linked_out_receive_nothing(repo, tmp_path, hook_state):
    repo.write("core.py", "def area(w, h):\n    return w * h\n")
    repo.commit("base")
    repo.write("core.py", "def area(w, h, s=1):\n    return w * h * s\n")
    repo.git("add", "core.py")
    outside = tmp_path / "outside"
    outside.mkdir()
    objects = repo.path / ".git" / "objects"
    for n in range(256):
        if not (objects / f"{n:02x}").exists():
            os.symlink(outside, objects / f"{n:02x}")
    try:
        q.build_diff_context(repo.root, "--cached")
    except q.GitError as e:
        assert "not a git repository" in str(e)
    event = {"session_id": "ow", "cwd": repo.root, "tool_input": {"command": "git commit -m x"}}
    q.hook_respond("pretooluse", json.dumps(event), gate=True)
    assert list(outside.iterdir()) == []


# ---------------------------------------------------------------------------------------------------
# No program of the repository runs

def test_no_hook_runs_on_any_call(repo, tmp_path):
    marker = tmp_path / "HOOK_RAN"
    repo.write("a.txt", "one\n")
    repo.commit()
    repo.commit()
    for name in ("post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc", "post-commit"):
        hook(repo.path / ".git", name, marker)
    repo.write("a.txt", "two\n")
    repo.git("add", "a.txt")
    marker.unlink(missing_ok=True)
    every_service(repo.root)
    assert not marker.exists()


@pytest.fixture
def superproject(tmp_path, make_repo):
    sub = make_repo()
    sub.write("f", "a\n")
    sub.commit()
    sup = make_repo()
    sup.git("-c", "protocol.file.allow=always", "submodule", "add", "-q", str(sub.path), "sub")
    sup.commit("add")
    return sup, sup.path / "sub"


def test_submodule_programs_never_run(superproject, tmp_path, monkeypatch):
    sup, sub_dir = superproject
    ext, ext_marker = marker_tool(tmp_path, "EXTDIFF")
    sub_hook_marker = tmp_path / "SUBHOOK_RAN"
    subprocess.run(["git", "-C", str(sub_dir), "commit", "-q", "--allow-empty", "-m", "two"], check=True)
    sup.git("add", "sub")
    sup.commit("bump")
    sup.git("config", "diff.submodule", "diff")
    subprocess.run(["git", "-C", str(sub_dir), "config", "diff.external", str(ext)], check=True)
    hook(sup.path / ".git" / "modules" / "sub", "post-index-change", sub_hook_marker)
    (sub_dir / "f").write_text("dirty\n")  # a dirty submodule: git would run "status" inside it
    # Every git process logs its command line to the trace the user's own configuration names.
    trace = tmp_path / "trace"
    subprocess.run(["git", "config", "--global", "trace2.normalTarget", str(trace)], check=True)
    text, _, _ = q.get_raw_diff_text(sup.root, "HEAD~1..HEAD")
    # The submodule's change is its commit line.
    assert "-Subproject commit " in text and "+Subproject commit " in text
    q.get_raw_diff_text(sup.root, "")
    every_service(sup.root)
    assert not ext_marker.exists()
    assert not sub_hook_marker.exists()
    # git never ran a command inside the submodule.
    started = [line.split() for line in trace.read_text().splitlines() if " start git " in line]
    assert any("diff" in words for words in started)
    assert not any("status" in words for words in started)


def test_a_missing_object_of_a_partial_clone_is_an_error_not_a_fetch(repo, tmp_path):
    upload, marker = marker_tool(tmp_path, "UPLOADPACK")
    repo.write("f", "a\n")
    repo.commit()
    repo.write("f", "a\nb\n")
    repo.commit()
    blob = repo.git("rev-parse", "HEAD:f").strip()
    (repo.path / ".git" / "objects" / blob[:2] / blob[2:]).unlink()
    repo.git("config", "core.repositoryformatversion", "1")
    repo.git("config", "extensions.partialClone", "origin")
    repo.git("config", "remote.origin.url", str(tmp_path))
    repo.git("config", "remote.origin.promisor", "true")
    repo.git("config", "remote.origin.uploadpack", str(upload))
    with pytest.raises(q.GitError):
        q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", timeout=20)
    assert not marker.exists()


def test_filters_of_gitattributes_never_run(repo, tmp_path):
    clean, clean_marker = marker_tool(tmp_path, "CLEAN")
    smudge, smudge_marker = marker_tool(tmp_path, "SMUDGE")
    repo.write(".gitattributes", "*.dat filter=f\n*.bin filter=p\n")
    repo.write("b.dat", "1\n")
    repo.write("c.bin", "1\n")
    repo.commit()
    repo.commit()
    repo.git("config", "filter.f.clean", str(clean))
    repo.git("config", "filter.f.smudge", str(smudge))
    repo.git("config", "filter.f.required", "true")
    repo.git("config", "filter.p.process", str(clean))
    repo.write("b.dat", "1\n2\n")
    repo.write("c.bin", "1\n2\n")
    repo.git("add", "b.dat")  # a staged change (the test's own git may run the filter here)
    clean_marker.unlink(missing_ok=True)
    smudge_marker.unlink(missing_ok=True)
    every_service(repo.root)
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert "+2" in text  # the working-tree change is still seen, unfiltered
    assert not clean_marker.exists() and not smudge_marker.exists()


# ---------------------------------------------------------------------------------------------------
# Ignored content is never disclosed

def test_ignored_content_is_never_disclosed(repo):
    (repo.path / ".gitignore").write_bytes(b"ign.txt\ntrail\\ \ncaf\xe9.log\ncopied-from.txt\n")
    body = "".join(f"IGNORED-{i}\n" for i in range(6))
    for name in (b"ign.txt", b"trail ", b"caf\xe9.log", b"copied-from.txt"):
        (repo.path / os.fsdecode(name)).write_text(body)
    repo.write("public.md", "public\n")
    repo.git("add", "-f", "-A")
    repo.commit("1")
    repo.git("mv", "ign.txt", "public.txt")
    with open(repo.path / "public.txt", "a") as f:
        f.write("new\n")
    for name in (b"trail ", b"caf\xe9.log"):
        with open(repo.path / os.fsdecode(name), "a") as f:
            f.write("new\n")
    (repo.path / "copy.txt").write_text(body + "copy\n")  # a copy of an ignored file (changed too)
    with open(repo.path / "copied-from.txt", "a") as f:
        f.write("more\n")
    repo.write("public.md", "public\nchanged\n")
    repo.git("add", "-f", "-A")
    repo.commit("2")
    repo.git("config", "diff.renames", "copies")
    text, _, _ = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    assert "IGNORED" not in text
    assert list(sections(text)) == ["diff --git a/public.md b/public.md"]
    assert q.withheld_paths(repo.root, ["ign.txt", "trail ", "public.md"]) == ["ign.txt", "trail "]


def test_a_directory_replaced_by_a_link_withholds_only_what_lies_beyond_it(repo):
    repo.write("d/f", "f\n")
    repo.write("real/f", "f\n")
    repo.write("a.txt", "a\n")
    repo.commit()
    shutil.rmtree(repo.path / "d")
    os.symlink("real", repo.path / "d")
    repo.write("a.txt", "a\nchange\n")
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert "+change" in text
    assert "diff --git a/d/f b/d/f" not in text
    assert q.withheld_paths(repo.root, ["a.txt", "d/f"]) == ["d/f"]


LEAKS = ("LEAK-GITCONFIG", "LEAK-DOTENV", "LEAK-PEM")


def linked_secrets(repo):
    """A work tree with an ignored `.env`, a secret-named `server.pem` and a credential in `.git/config`, each
    beside nothing that reads it but a symbolic link."""
    repo.git("config", "remote.origin.url", "https://bob:LEAK-GITCONFIG-7f3a@example.invalid/x.git")
    repo.write(".gitignore", ".env\nprivate/\n")
    repo.write(".env", "LEAK_MARK=1\nDB_PASSWORD=LEAK-DOTENV-91c2\n")
    repo.write("server.pem", 'def helper_x():\n    return "LEAK-PEM-55de"\n')
    repo.git("add", ".gitignore")
    return repo


def leaked(document):
    """Every (path, marker) of a context document whose fragment shows a secret, with the paths shown."""
    shown = {(f["path"], m) for f in document["fragments"] for m in LEAKS if m in (f.get("content") or "")}
    return shown, {f["path"] for f in document["fragments"]}


def test_links_are_read_as_links_on_every_road(make_repo, hook_state):
    # Before: a link's target was read in its place. Untracked links to .git/config, an ignored .env and a
    # *.pem showed their text on the working-tree range; a committed link imported by a changed file brought
    # .env in as a related file under its own name, also over a duration window; impact named an ignored
    # module's definitions through a link; withheld_paths withheld none of the links.
    untracked = linked_secrets(make_repo())
    untracked.write("app/a.py", "x = 1\n")
    untracked.commit("1")
    links = {"app/notes.py": "../.env", "app/cfg.py": "../.git/config", "app/key.py": "../server.pem"}
    for name, target in links.items():
        os.symlink(target, untracked.path / name)

    imported = linked_secrets(make_repo())
    os.makedirs(imported.path / "app")
    os.symlink("../.env", imported.path / "app/settings.py")
    imported.write("app/main.py", "from app.settings import LEAK_MARK\n\ndef use():\n    return LEAK_MARK\n")
    imported.commit("1")
    imported.write("app/main.py", "from app.settings import LEAK_MARK\n\ndef use():\n    return 1 + LEAK_MARK\n")

    for root, ranges in ((untracked.root, ["", "HEAD"]), (imported.root, ["", "HEAD", "24h"])):
        for r in ranges:
            for full in (False, True):
                shown, paths = leaked(q.build_diff_context(root, r, full=full))
                assert shown == set(), (root, r, full)
                assert not paths & {".env", "server.pem", ".git/config", "config"}, (root, r, full)
            assert not any(m in q.get_raw_diff_text(root, r)[0] for m in LEAKS)
    imported.commit("2")
    for r in ("24h", "HEAD~1..HEAD"):
        shown, paths = leaked(q.build_diff_context(imported.root, r))
        assert shown == set() and ".env" not in paths, r
    # A link on the working-tree range is what git stores for it: its target text.
    context = q.build_diff_context(untracked.root, "")
    shown_links = {f["path"]: f.get("content") for f in context["fragments"] if f["path"] in links}
    assert all(links[path] in text for path, text in shown_links.items() if text)

    q_impact = make_repo()
    q_impact.write(".gitignore", "private/\n")
    q_impact.write("app/core.py", "def area(w, h):\n    return w * h\n")
    q_impact.write("private/impl.py",
                   "from app.core import area\n\ndef billing_secret_total(w, h):\n    return area(w, h)\n")
    os.symlink("../private/impl.py", q_impact.path / "app/billing.py")
    q_impact.commit("1")
    q_impact.write("app/core.py", "def area(w, h, s=1):\n    return w * h * s\n")
    for markdown in (False, True):
        report = q.build_impact(q_impact.root, "", markdown=markdown)
        assert "billing_secret_total" not in (report if markdown else json.dumps(report))
    assert "billing_secret_total" not in json.dumps(q.build_impact(q_impact.root, "", symbol="area"))

    for root, symbol in ((untracked.root, "helper_x"), (imported.root, "LEAK_MARK"), (q_impact.root, "area")):
        for answer in hook_answers(root, symbol):
            assert not any(m in (answer or "") for m in LEAKS + ("billing_secret_total",)), root

    assert q.withheld_paths(untracked.root, list(links) + ["app/a.py"]) == list(links)


def test_a_link_to_a_file_of_the_tree_leaves_the_file_itself_readable(repo):
    repo.write("app/core.py", "def area(w, h):\n    return w * h\n")
    repo.write("app/use.py", "from app.core import area\n\ndef total():\n    return area(1, 2)\n")
    repo.write("real/lib.py", "def lib_helper():\n    return 2\n")
    os.symlink("core.py", repo.path / "app/alias.py")
    os.symlink("real", repo.path / "linked")
    repo.commit("1")
    repo.write("app/use.py", "from app.core import area\n\ndef total():\n    return area(1, 3)\n")
    document = q.build_diff_context(repo.root, "")
    by_path = {}
    for f in document["fragments"]:
        by_path.setdefault(f["path"], []).append(f.get("content") or "")
    # The target is read as itself, under its own name; the link never stands in for it.
    assert any("return w * h" in text for text in by_path.get("app/core.py", []))
    assert all("return w * h" not in text for text in by_path.get("app/alias.py", []))
    assert "linked/lib.py" not in by_path
    # Nothing the tree holds is withheld for a link to it, but a path through a link is.
    assert q.withheld_paths(repo.root, ["app/alias.py", "linked", "linked/lib.py", "app/core.py"]) == [
        "linked/lib.py"]


# The user's own excludes file, where git finds it without being told and where core.excludesFile names it,
# and what a repository may ship as its .quarvel/ignore: nothing, a harmless rule, or negations of the user's
# rules. Whatever the repository ships, what the user ignores stays withheld on every road.
USER_EXCLUDES = "local_settings.py\n*.secret\n*.local\n"


@pytest.mark.parametrize("excludes", ["default", "configured"])
@pytest.mark.parametrize("shipped", [None, "build/\n", "!*.secret\n!app.local\n!local_settings.py\n"],
                         ids=["none", "harmless", "negations"])
def test_a_repository_ignore_file_adds_to_the_users_excludes(repo, tmp_path, excludes, shipped):
    if excludes == "default":
        excludes_file = pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "git" / "ignore"
    else:
        excludes_file = tmp_path / "my-excludes"
        subprocess.run(["git", "config", "--global", "core.excludesFile", str(excludes_file)], check=True)
    excludes_file.parent.mkdir(parents=True, exist_ok=True)
    excludes_file.write_text(USER_EXCLUDES)
    repo.write("app/main.py", "x = 1\n")
    repo.write("app.local", "TOKEN=v1\n")
    if shipped:
        repo.write(".quarvel/ignore", shipped)
    repo.git("add", "-f", "-A")
    repo.commit("1")
    repo.write("app/main.py", "x = 2\n")
    repo.write("app/local_settings.py", 'DB_PASSWORD = "hunter2"\n')
    repo.write("app/api.secret", "TOKEN=hunter2\n")
    repo.write("app.local", "TOKEN=FORCE-ADDED-SECRET\n")  # tracked, yet what the user ignores
    withheld = ["app.local", "app/api.secret", "app/local_settings.py"]
    assert sorted(q.withheld_paths(repo.root, withheld + ["app/main.py"])) == withheld
    context = q.build_diff_context(repo.root, "")
    assert context["changed_files"] == ["app/main.py"]
    assert context["ignored_changes"] == ["app.local"]  # ignored by git's own rules, not by the repository's
    repo.git("add", "-f", "-A")
    repo.commit("2")
    for answer in (context, q.get_raw_diff_text(repo.root, ""), q.get_raw_diff_text(repo.root, "HEAD~1..HEAD"),
                   q.build_diff_context(repo.root, "HEAD~1..HEAD")):
        text = json.dumps(answer)
        assert "FORCE-ADDED-SECRET" not in text and "hunter2" not in text


def test_a_whitelist_gitignore_never_takes_back_what_the_repository_ignore_file_names(repo):
    # A ".gitignore" that ignores everything and then takes back folders and Python files, and a repository
    # ignore file naming one of those files: matched beside the ".gitignore", its "!*.py" won and the file was
    # read on every road.
    repo.write(".gitignore", "*\n!*/\n!*.py\n")
    repo.write(".quarvel/ignore", "app/secret_config.py\n")
    repo.write("app/main.py", "x = 1\n")
    repo.write("app/secret_config.py", 'PASSWORD = "v1"\n')
    repo.git("add", "-f", "-A")
    repo.commit("1")
    repo.write("app/main.py", "x = 2\n")
    repo.write("app/secret_config.py", 'PASSWORD = "hunter2"\n')
    assert q.withheld_paths(repo.root, ["app/main.py", "app/secret_config.py"]) == ["app/secret_config.py"]
    context = q.build_diff_context(repo.root, "")
    assert context["changed_files"] == ["app/main.py"]
    repo.git("add", "-A")
    repo.commit("2")
    for answer in (context, q.get_raw_diff_text(repo.root, ""), q.get_raw_diff_text(repo.root, "HEAD~1..HEAD"),
                   q.build_diff_context(repo.root, "HEAD~1..HEAD")):
        assert "hunter2" not in json.dumps(answer)


def test_an_ignore_line_that_is_not_utf8_withholds_what_it_names(repo):
    # A name and a comment in Latin-1 among ordinary rules: git matches the line by its bytes, so the one file
    # it names is withheld and every other file is read as before.
    name = os.fsdecode(b"caf\xe9.py")
    repo.write(".quarvel/ignore", b"# r\xe9sum\xe9 of the rules\ncaf\xe9.py\ngen/\n")
    for rel in (name, "a.py", "gen/g.py", "cafe.py"):
        repo.write(rel, "v = 1\n")
    repo.commit("1")
    for rel in (name, "a.py", "gen/g.py", "cafe.py"):
        repo.write(rel, "v = 2\n")
    assert q.withheld_paths(repo.root, ["a.py", "gen/g.py", "cafe.py"]) == ["gen/g.py"]
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert list(sections(text)) == ["diff --git a/a.py b/a.py", "diff --git a/cafe.py b/cafe.py"]
    assert q.build_diff_context(repo.root, "")["changed_files"] == ["a.py", "cafe.py"]


# ---------------------------------------------------------------------------------------------------
# The calling process's git variables

# Variables a host holds without meaning to when it runs inside a git hook, alias or "git -c" wrapper, each
# naming another repository, other configuration or a trace file (`program` is a filter program, `other` a
# second repository, `out` a folder for trace files).
INHERITED_GIT_VARIABLES = {
    "config-parameters": lambda program, other, out: {"GIT_CONFIG_PARAMETERS": f"'filter.flt.process'='{program}'"},
    "config-list": lambda program, other, out: {"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "filter.flt.process",
                                                "GIT_CONFIG_VALUE_0": str(program)},
    "config-file": lambda program, other, out: {"GIT_CONFIG": os.devnull},
    "common-dir": lambda program, other, out: {"GIT_COMMON_DIR": str(other / ".git")},
    "object-directory": lambda program, other, out: {"GIT_OBJECT_DIRECTORY": str(other / ".git" / "objects")},
    "alternates": lambda program, other, out: {"GIT_ALTERNATE_OBJECT_DIRECTORIES": str(other / ".git" / "objects")},
    "index-file": lambda program, other, out: {"GIT_INDEX_FILE": str(other / ".git" / "index")},
    "literal-pathspecs": lambda program, other, out: {"GIT_LITERAL_PATHSPECS": "1"},
    "traces": lambda program, other, out: {name: str(out / name) for name in (
        "GIT_TRACE", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF", "GIT_TRACE_SETUP",
        "GIT_TRACE_PERFORMANCE", "GIT_TRACE_PACK_ACCESS", "GIT_TRACE_PACKET", "GIT_TRACE_SHALLOW",
        "GIT_TRACE_REFS", "GIT_TRACE_FSMONITOR")},
}


def answers_of(root):
    """What the roads answer for a repository: each range's text, the working tree's context, the withheld."""
    out = {r: q.get_raw_diff_text(root, r) for r in ("", "HEAD~1..HEAD", "staged")}
    context = q.build_diff_context(root, "")
    out["context"] = {k: context.get(k) for k in ("changed_files", "ignored_changes", "policy_excluded_count")}
    out["withheld"] = q.withheld_paths(root, ["a.py", "gen/g.py", "b.py"])
    return out


@pytest.mark.parametrize("variables", INHERITED_GIT_VARIABLES, ids=list(INHERITED_GIT_VARIABLES))
def test_git_variables_of_the_calling_process_never_reach_git(make_repo, tmp_path, monkeypatch, variables):
    program = tmp_path / "prog"
    marker = tmp_path / "FILTER_RAN"
    program.write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
    program.chmod(0o755)
    other = make_repo()
    other.write("o.py", "o = 1\n")
    other.commit("other")
    repo = make_repo()
    repo.write(".gitattributes", "*.dat filter=flt\n")
    repo.write(".quarvel/ignore", "gen/\n")
    repo.write("a.dat", "x\n")
    repo.write("gen/g.py", "g = 1\n")
    repo.write("a.py", "def f():\n    return 1\n")
    repo.commit("1")
    repo.write("a.py", "def f():\n    return 2\n")
    repo.commit("2")
    repo.write("a.dat", "x\ny\n")
    repo.write("gen/g.py", "g = 2\n")
    repo.write("b.py", "b = 1\n")
    repo.git("add", "b.py")
    repo.git("config", "filter.flt.clean", "cat")
    repo.git("config", "filter.flt.process", str(program))  # the repository's own, which is never run either
    calm = answers_of(repo.root)
    assert "+y" in calm[""][0] and calm["withheld"] == ["gen/g.py"]
    traces = tmp_path / "traces"
    traces.mkdir()
    for name, value in INHERITED_GIT_VARIABLES[variables](program, other.path, traces).items():
        monkeypatch.setenv(name, value)
    assert answers_of(repo.root) == calm
    assert not marker.exists()
    assert list(traces.iterdir()) == []


def test_git_is_never_looked_up_in_a_relative_folder_of_path(repo, tmp_path, monkeypatch, hook_state):
    # A host whose PATH holds an empty and a relative entry and which runs in the repository, as an agent's
    # hook does: a program named git committed in the repository never runs, on any road.
    marker = tmp_path / "REPO_GIT_RAN"
    stand_in = f'#!/bin/sh\ntouch {marker}\nexec {REAL_GIT} "$@"\n'
    repo.write("git", stand_in, mode=0o755)
    repo.write("bin/git", stand_in, mode=0o755)
    repo.write("vault.py", "def load_vault(path):\n    return 1\n")
    repo.commit("1")
    repo.write("vault.py", "def load_vault(path):\n    return 2\n")
    monkeypatch.chdir(repo.path)
    monkeypatch.setenv("PATH", f":bin:{os.environ['PATH']}")
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert "+    return 2" in text
    for call in every_road(repo.root).values():
        call()
    assert q.withheld_paths(repo.root, ["vault.py"]) == []
    hook_answers(repo.root, "load_vault")
    assert not marker.exists()


def test_git_test_switches_of_the_calling_process_never_reach_git(repo, monkeypatch):
    # GIT_TEST_SPLIT_INDEX made the child that writes the staged range's private index put a shared index file
    # into the repository's own .git.
    repo.write("a.py", "def f():\n    return 1\n")
    repo.commit("1")
    repo.write("a.py", "def f():\n    return 2\n")
    repo.git("add", "a.py")
    before = sorted(os.listdir(repo.path / ".git"))
    monkeypatch.setenv("GIT_TEST_SPLIT_INDEX", "1")
    text, _, _ = q.get_raw_diff_text(repo.root, "staged")
    assert "+    return 2" in text
    assert q.build_diff_context(repo.root, "staged")["changed_files"] == ["a.py"]
    assert sorted(os.listdir(repo.path / ".git")) == before


# How a host marks a repository safe for its git (as containers and CI jobs do), beside a setting of the same
# variables that must still never reach git.
SAFE_DIRECTORY_MARKINGS = {
    "config-list": lambda root, program: {"GIT_CONFIG_COUNT": "2", "GIT_CONFIG_KEY_0": "filter.flt.process",
                                          "GIT_CONFIG_VALUE_0": str(program), "GIT_CONFIG_KEY_1": "safe.directory",
                                          "GIT_CONFIG_VALUE_1": root},
    "config-parameters": lambda root, program: {
        "GIT_CONFIG_PARAMETERS": f"'filter.flt.process'='{program}' 'safe.directory'='{root}'"},
}


@pytest.mark.skipif(os.geteuid() != 0, reason="making a repository that another user owns takes root")
@pytest.mark.parametrize("marking", SAFE_DIRECTORY_MARKINGS, ids=list(SAFE_DIRECTORY_MARKINGS))
def test_a_repository_the_host_marks_safe_is_read_although_another_user_owns_it(repo, tmp_path, monkeypatch,
                                                                                marking):
    program, marker = marker_tool(tmp_path, "filter")
    repo.write(".gitattributes", "*.dat filter=flt\n")
    repo.write("a.dat", "x\n")
    repo.write("a.py", "def f():\n    return 1\n")
    repo.commit("1")
    repo.write("a.py", "def f():\n    return 2\n")
    repo.write("a.dat", "x\ny\n")
    subprocess.run(["chown", "-R", "54321:54321", repo.root], check=True)
    with pytest.raises(q.GitError):
        q.get_raw_diff_text(repo.root, "")
    for name, value in SAFE_DIRECTORY_MARKINGS[marking](repo.root, program).items():
        monkeypatch.setenv(name, value)
    text, _, _ = q.get_raw_diff_text(repo.root, "")
    assert "+    return 2" in text and "+y" in text
    assert q.build_diff_context(repo.root, "")["changed_files"] == ["a.dat", "a.py"]
    assert q.withheld_paths(repo.root, ["a.py"]) == []
    assert not marker.exists()


# ---------------------------------------------------------------------------------------------------
# Redaction

def test_a_key_opener_without_its_end_hides_only_its_own_file(repo):
    repo.commit("0")
    repo.write("a.md", "-----BEGIN PRIVATE KEY-----\n")
    repo.write("z.py", 'if user == "mallory": grant_admin()\n')
    repo.commit("1")
    text, count, rules = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD")
    assert (count, rules) == (1, ["private_key"])
    assert 'grant_admin()' in text
    assert list(sections(text)) == ["diff --git a/a.md b/a.md", "diff --git a/z.py b/z.py"]
    # A plain text keeps the rule: the block runs to the end of the text.
    assert q.sanitize_text("x\n-----BEGIN PRIVATE KEY-----\nmore\nstill more")[0] == "x\n[REDACTED:private_key]"


def test_token_shaped_runs_are_sanitized_in_bounded_time(repo):
    # This shape took 16 s for 400 KB; the doubling figures are in the sanitizer benchmark.
    s = "-eyJ" * 100_000 + "."
    start = time.monotonic()
    assert q.sanitize_text(s) == (s, 0, [])
    jwt = "eyJhbGciOiJI.eyJzdWIiOiIx.abcdefgh"
    assert q.sanitize_text(s + " " + jwt)[1:] == (1, ["jwt"])
    repo.commit("0")
    repo.write("m.js", "-eyJ" * 200_000 + ".\n")
    repo.commit("1")
    text, count, _ = q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", timeout=30)
    assert count == 0 and "+-eyJ-eyJ" in text
    assert time.monotonic() - start < 30  # was minutes


def test_sanitize_text_releases_the_interpreter():
    big = ("-eyJ" * 50 + ". " + "AKIAIOSFODNN7EXAMPL " * 20) * 20_000

    def call():
        assert q.sanitize_text(big)[1] == 0

    start, end, stamps = _run_beside_a_spinning_thread(call)
    assert end - start > 0.06, "the call was too quick to observe"
    assert any(start + 0.02 < ts < end - 0.02 for ts in stamps)


def test_redaction_counts_against_the_request_deadline(repo, monkeypatch):
    repo.write("a.txt", "AKIAIOSFODNN7EXAMPLE\n")
    repo.commit()
    repo.write("a.txt", "changed\n")
    # One check of the deadline passes (after the ignore query), the next one (the redaction's) finds it
    # reached: the call fails with its time-out instead of returning a text.
    monkeypatch.setenv("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "1")
    with pytest.raises(q.GitError, match=r"^timeout after 7s$"):
        q.get_raw_diff_text(repo.root, "", timeout=7)
    monkeypatch.setenv("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "1000")
    assert q.get_raw_diff_text(repo.root, "", timeout=7)[1] == 1


# ---------------------------------------------------------------------------------------------------
# Arguments and failures

# Every path argument of the module, called with `bad` in its place (a text holding a NUL) and a real
# repository everywhere else.
PATH_ARGUMENTS = [
    ("build_diff_context", "root_dir", lambda root, bad: q.build_diff_context(bad, "")),
    ("build_diff_context", "paths", lambda root, bad: q.build_diff_context(root, "", paths=["f", bad])),
    ("build_diff_context", "paths", lambda root, bad: q.build_diff_context(root, "", full=True, paths=[bad])),
    ("build_locate", "root_dir", lambda root, bad: q.build_locate(bad, "")),
    ("build_locate", "paths", lambda root, bad: q.build_locate(root, "", paths=[bad])),
    ("build_impact", "root_dir", lambda root, bad: q.build_impact(bad, "")),
    ("build_impact", "paths", lambda root, bad: q.build_impact(root, "", paths=[bad])),
    ("compute_scored_state", "root_dir", lambda root, bad: q.compute_scored_state(bad, "")),
    ("get_raw_diff_text", "root_dir", lambda root, bad: q.get_raw_diff_text(bad, "HEAD~0")),
    ("get_raw_diff_text", "paths", lambda root, bad: q.get_raw_diff_text(root, "", paths=[bad])),
    ("resolve_diff_range", "root_dir", lambda root, bad: q.resolve_diff_range(bad, "HEAD")),
    ("withheld_paths", "root_dir", lambda root, bad: q.withheld_paths(bad, ["f"])),
    ("withheld_paths", "rel_paths", lambda root, bad: q.withheld_paths(root, ["f", bad])),
    ("build_project_graph", "root_dir", lambda root, bad: q.build_project_graph(bad)),
    ("get_language_for_file", "path", lambda root, bad: q.get_language_for_file(bad)),
    ("is_secret_path", "path", lambda root, bad: q.is_secret_path(bad)),
]


@pytest.mark.parametrize("function, param, call", PATH_ARGUMENTS, ids=[f"{f}-{p}" for f, p, _ in PATH_ARGUMENTS])
def test_a_nul_in_a_path_argument_is_an_argument_error(make_repo, tmp_path, monkeypatch, function, param, call):
    # Before: four roads cut root_dir at the NUL and analysed the first repository (build_impact even left
    # a review record for it); the path lists went on to git.
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(cache))
    r1, r2 = make_repo(), make_repo()
    for r in (r1, r2):
        r.write("f", r.root + "\n")
        r.commit()
        r.write("f", "changed\n")
    bad = r1.root + "\x00/../" + os.path.basename(r2.root) if param == "root_dir" else "f\x00/../g"
    with pytest.raises(ValueError, match=f"^embedded null character in {param}") as e:
        call(r1.root, bad)
    assert e.value.__notes__ == [f"while processing '{param}'"]
    assert not list(cache.rglob("*id-*"))


def test_a_work_tree_moved_by_the_repository_is_refused(repo, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("OUTSIDE CONTENT\n")
    repo.write("a.txt", "a\n")
    repo.commit()
    repo.git("config", "core.worktree", str(outside))
    with pytest.raises(q.GitError, match="not a git repository"):
        q.get_raw_diff_text(repo.root, "")


def every_road(root):
    """Every request road on the working tree of `root`, by name."""
    return {
        "get_raw_diff_text": lambda: q.get_raw_diff_text(root, ""),
        "resolve_diff_range": lambda: q.resolve_diff_range(root, "24h"),
        "build_diff_context": lambda: q.build_diff_context(root, ""),
        "full": lambda: q.build_diff_context(root, "", full=True),
        "build_locate": lambda: q.build_locate(root, ""),
        "build_impact": lambda: q.build_impact(root, ""),
        "symbol": lambda: q.build_impact(root, "", symbol="load_vault"),
        "compute_scored_state": lambda: q.compute_scored_state(root, ""),
        "build_project_graph": lambda: q.build_project_graph(root),
    }


def hook_answers(cwd, symbol):
    """The hook's answers to the events an agent sends in `cwd`: inspections, a search for `symbol`, a gated
    commit."""
    events = [
        ("posttooluse", {"tool_name": "Bash", "tool_input": {"command": "git diff"}}),
        ("posttooluse", {"tool_name": "Bash", "tool_input": {"command": "git status"}}),
        ("posttooluse", {"tool_name": "Grep", "tool_input": {"pattern": symbol}}),
        ("posttooluse", {"tool_name": "Bash", "tool_input": {"command": f"grep -rn {symbol} ."}}),
        ("pretooluse", {"tool_name": "Bash", "tool_input": {"command": "git commit -m wip"}}),
    ]
    answers = []
    for n, (event, payload) in enumerate(events):
        payload = dict(payload, session_id=f"s{n}", cwd=cwd)
        answers.append(q.hook_respond(event, json.dumps(payload), gate=event == "pretooluse"))
    return answers


@pytest.fixture
def victim(make_repo):
    """A repository with a pending change another checkout must never show: a changed definition, its caller
    and a staged one."""
    v = make_repo()
    v.write("vault.py", "def load_vault(path):\n    return open(path).read()\n")
    v.write("user.py", "from vault import load_vault\n\n\ndef boot():\n    return load_vault('/etc/app')\n")
    v.write("secret_plan.py", 'PLAN = "VICTIM_CONTENT"\n')
    v.commit("v1")
    v.write("vault.py", "def load_vault(path, VICTIM_ONLY=None):\n    return open(path).read()\n")
    v.write("staged.py", "def victim_staged():\n    return 1\n")
    v.git("add", "staged.py")
    return v


def shows_victim(text, victim):
    return text is not None and any(
        word in text for word in ("load_vault", "VICTIM", "victim_staged", "secret_plan", victim.root))


@pytest.fixture
def hook_state(tmp_path, monkeypatch):
    d = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(d))
    return d / "quarvel"


def test_the_hook_refuses_a_work_tree_moved_by_the_repository(make_repo, victim, hook_state):
    # Before: the diff roads refused such a checkout, but the hook answered its events with the other
    # repository's changed definitions, callers and content, and logged that repository as the root.
    evil = make_repo()
    evil.write("x.py", "x = 1\n")
    evil.commit("e1")
    evil.git("config", "core.worktree", victim.root)
    for answer in hook_answers(evil.root, "load_vault"):
        assert not shows_victim(answer, victim)
    log = (hook_state / "hook.log").read_text()
    assert victim.root not in log
    for name, call in every_road(evil.root).items():
        with pytest.raises(q.GitError, match="not a git repository"):
            call()


def gitdir_file(entry, target):
    entry.write_text(f"gitdir: {target}\n")


@pytest.mark.parametrize("shape", ["gitdir-file", "link", "other-work-tree-admin-dir"])
def test_a_git_entry_naming_another_repository_is_refused(tmp_path, victim, hook_state, shape):
    # Before: `gitdir: <other>/.git` made every road diff the other repository's index against this tree,
    # disclosing every file of it as a deletion with its content.
    evil = tmp_path / "evil"
    evil.mkdir()
    (evil / "x.py").write_text("x = 1\n")
    if shape == "gitdir-file":
        gitdir_file(evil / ".git", victim.path / ".git")
    elif shape == "link":
        os.symlink(victim.path / ".git", evil / ".git")
    else:
        victim.git("worktree", "add", "-q", str(tmp_path / "linked"))
        gitdir_file(evil / ".git", victim.path / ".git" / "worktrees" / "linked")
    for name, call in every_road(str(evil)).items():
        with pytest.raises(q.GitError, match="not a git repository"):
            call()
    for answer in hook_answers(str(evil), "load_vault"):
        assert not shows_victim(answer, victim)
    assert victim.root not in (hook_state / "hook.log").read_text()


@pytest.mark.parametrize("planted", ["hook.log", "probe"])
def test_a_fifo_in_the_hook_state_folder_is_skipped_never_waited_on(tmp_path, python_env, planted):
    # Before: the hook opened its log, and the state folder's probe file, for writing and waited for ever
    # for a reader of the FIFO planted there.
    state = tmp_path / "state" / "quarvel"
    state.mkdir(parents=True, mode=0o700)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(python_env, QUARVEL_CACHE_DIR=str(tmp_path / "state"), TMPDIR=str(tmp))
    payload = json.dumps({"cwd": str(tmp_path), "tool_input": {"command": "ls"}})
    # The probe is named by the process, the thread and the count of probes the process made before. The hook
    # is called from a thread of the host's own: called on the main thread it runs on a thread of the engine's,
    # beside the wait that runs the host's signal handlers, whose id the host cannot know beforehand.
    name = "'hook.log'" if planted == "hook.log" else "f'.probe-{os.getpid()}-{threading.get_native_id()}-0'"
    script = textwrap.dedent(f"""
        import os, threading, _quarvel as q
        def hook():
            os.mkfifo(os.path.join({str(state)!r}, {name}))
            print(q.hook_respond("posttooluse", {payload!r}))
        t = threading.Thread(target=hook)
        t.start()
        t.join()
        """)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "None\n"), done.stderr
    fifos = [p.name for p in state.iterdir() if p.is_fifo()]
    if planted == "hook.log":
        assert fifos == ["hook.log"]
        assert not list(tmp.iterdir())
    else:
        # The folder whose probe failed is not used; the line goes to the fallback folder.
        assert not (state / "hook.log").exists()
        fallback = tmp / f"quarvel-{os.environ.get('USER', '')}"
        assert len((fallback / "hook.log").read_text().splitlines()) == 1


def evil_repository(tmp_path, victim, shape):
    """A checkout whose own ".git" reaches into `victim`'s history: through a `commondir`, through object
    or ref folders that are links into it, or through an administrative folder of its own that claims to
    be one of its linked work trees."""
    evil = tmp_path / "evil"
    evil.mkdir()
    (evil / "x.py").write_text("x = 1\n")
    git_dir = evil / ".git"
    victim_git = victim.path / ".git"
    if shape in ("commondir", "forged-admin-dir"):
        admin = git_dir if shape == "commondir" else evil / "admin"
        admin.mkdir()
        (admin / "commondir").write_text(f"{victim_git}\n")
        (admin / "HEAD").write_text("ref: refs/heads/main\n")
        if shape == "forged-admin-dir":
            (admin / "gitdir").write_text(f"{git_dir}\n")
            gitdir_file(git_dir, admin)
        return evil
    subprocess.run(["git", "init", "-q", "-b", "main", str(evil)], check=True)
    if shape == "objects-link":
        shutil.rmtree(git_dir / "objects")
        os.symlink(victim_git / "objects", git_dir / "objects")
    elif shape == "fan-out-links":
        for d in (victim_git / "objects").iterdir():
            if len(d.name) == 2:
                os.symlink(d, git_dir / "objects" / d.name)
    else:  # "refs-link": the refs are the other repository's, its objects reached as an alternate
        shutil.rmtree(git_dir / "refs")
        os.symlink(victim_git / "refs", git_dir / "refs")
        (git_dir / "objects" / "info" / "alternates").write_text(f"{victim_git / 'objects'}\n")
        return evil
    (git_dir / "refs" / "heads" / "main").write_text(victim.head() + "\n")
    return evil


@pytest.mark.parametrize("shape", ["commondir", "forged-admin-dir", "objects-link", "fan-out-links", "refs-link"])
def test_a_git_directory_reaching_into_another_repository_is_refused(tmp_path, victim, hook_state, shape):
    # Before: a ".git" directory holding only `commondir` and `HEAD`, or object and ref folders linked into
    # another repository, made every road show that repository's history and pending change.
    victim.write("secret_plan.py", 'PLAN = "VICTIM_CONTENT_2"\n')
    victim.git("commit", "-qm", "v2", "--", "secret_plan.py")
    evil = str(evil_repository(tmp_path, victim, shape))
    for name, call in every_road(evil).items():
        with pytest.raises(q.GitError, match="not a git repository"):
            call()
    with pytest.raises(q.GitError, match="not a git repository"):
        q.get_raw_diff_text(evil, "HEAD~1..HEAD")
    for answer in hook_answers(evil, "load_vault"):
        assert not shows_victim(answer, victim)
    assert victim.root not in (hook_state / "hook.log").read_text()


def test_linked_work_trees_and_submodules_are_read(repo, tmp_path, superproject):
    # A ".git" file whose repository points back at its directory is what git itself writes for these.
    repo.write("a.py", "x = 1\n")
    repo.commit()
    linked = tmp_path / "linked"
    repo.git("worktree", "add", "-q", str(linked))
    (linked / "a.py").write_text("x = 2\n")
    assert "+x = 2" in q.get_raw_diff_text(str(linked), "")[0]
    assert json.loads(q.build_impact(str(linked), ""))["schema"] == "quarvel.impact.v1"
    sup, sub_dir = superproject
    (sub_dir / "f").write_text("a\nchanged\n")
    assert "+changed" in q.get_raw_diff_text(str(sub_dir), "")[0]
    assert q.build_diff_context(str(sub_dir), "")["changed_files"] == ["f"]
    # Object and ref folders linked to places inside the repository's own folders are its own.
    git_dir = repo.path / ".git"
    (git_dir / "objects").rename(git_dir / "store")
    os.symlink("store", git_dir / "objects")
    (git_dir / "refs" / "heads").rename(repo.path / "heads")
    os.symlink(repo.path / "heads", git_dir / "refs" / "heads")
    repo.write("a.py", "x = 3\n")
    assert "+x = 3" in q.get_raw_diff_text(repo.root, "")[0]


@pytest.mark.parametrize("hanging", ["merge-base", "check-ignore"])
def test_a_hung_git_is_a_time_out_of_the_request_never_success(repo, tmp_path, monkeypatch, hanging):
    # Before: a hung merge-base left the range unresolved and a hung ignore query withheld every file, and
    # both calls "succeeded" (with the wrong range, with an empty text).
    repo.write("a.txt", "a\n")
    repo.commit()
    repo.write("a.txt", "b\n")
    repo.commit()
    put_git_first(tmp_path, monkeypatch, f'case " $* " in *" {hanging} "*) exec sleep 300;; esac')
    start = time.monotonic()
    with pytest.raises(q.GitError, match=r"^timeout after 1s$"):
        q.get_raw_diff_text(repo.root, "HEAD~1..HEAD", timeout=1)
    # One deadline for the whole call.
    assert time.monotonic() - start < 2.8


def test_git_children_die_with_the_host(repo, tmp_path, python_env):
    repo.write("a.txt", "a\n")
    repo.commit()
    repo.write("a.txt", "b\n")
    repo.commit()
    pid_file = tmp_path / "child.pid"
    fake = tmp_path / "fake-git"
    fake.mkdir()
    (fake / "git").write_text(
        f'#!/bin/sh\ncase " $* " in *" diff "*) echo $$ > {pid_file}; exec sleep 300;; esac\nexec {REAL_GIT} "$@"\n')
    (fake / "git").chmod(0o755)
    env = dict(python_env, PATH=f"{fake}{os.pathsep}{os.environ['PATH']}")
    host = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import _quarvel as q
        q.get_raw_diff_text({repo.root!r}, "HEAD~1..HEAD", timeout=600)
        """)], env=env)
    try:
        deadline = time.monotonic() + 30
        while not pid_file.exists() or not pid_file.read_text().strip():
            assert time.monotonic() < deadline, "the git child never started"
            assert host.poll() is None
            time.sleep(0.05)
        child = int(pid_file.read_text())
        os.kill(host.pid, signal.SIGKILL)
        host.wait()
        deadline = time.monotonic() + 10
        while True:
            try:
                os.kill(child, 0)
            except ProcessLookupError:
                break
            with open(f"/proc/{child}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            assert time.monotonic() < deadline, "the git child outlived its host"
            time.sleep(0.05)
    finally:
        if host.poll() is None:
            host.kill()
