"""The main job (scripts/main_job.py, what scripts/run.sh runs): the context of a change as a person reads
it, the whole document with --json, and a non-zero exit whenever there is no context to show."""

import json
import re
import os
import pathlib
import subprocess
import sys

import pytest

MAIN_JOB = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "main_job.py"


def run_main_job(*args, env, flags=()):
    return subprocess.run([sys.executable, *flags, str(MAIN_JOB), *args], capture_output=True, text=True, env=env)


@pytest.fixture
def changed_repo(repo):
    repo.write("lib.py", "def helper(x):\n    return x + 1\n\n\ndef other():\n    return 0\n")
    repo.write("app.py", "from lib import helper\n\n\ndef main():\n    return helper(2)\n")
    repo.commit("first")
    # The escape sequence stands in the source as bytes a terminal would act on.
    repo.write("lib.py", "def helper(x):\n    return x + 2  # \x1b[2J\n\n\ndef other():\n    return 0\n")
    repo.commit("Bump the helper\n\nA longer body.")
    return repo


def test_sections_in_reading_order(changed_repo, python_env):
    done = run_main_job(changed_repo.root, env=python_env)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    heads = ["Change in repo", "Changed fragments (", "Related fragments (", "Limits"]
    at = [out.index(h) for h in heads]
    assert at == sorted(at), out
    change = out[:at[1]]
    assert "range: HEAD~1..HEAD (" in change
    assert "Bump the helper (+2 lines)" in change
    assert "    lib.py  [" in change
    changed = out[at[1]:at[2]]
    assert "  lib.py\n    1-2  function helper\n" in changed
    assert "2 |     return x + 2  # \\x1b[2J" in changed   # the text, with control bytes shown, never sent
    assert "\x1b" not in out
    assert "app.py" in out[at[2]:at[3]]
    assert "budget: " in out[at[3]:]

    listed = run_main_job(changed_repo.root, "--list", env=python_env)
    assert listed.returncode == 0, listed.stderr
    assert "  lib.py\n    1-2  function helper\n" in listed.stdout
    assert " | " not in listed.stdout


def test_json_is_the_whole_document(changed_repo, python_env):
    done = run_main_job(changed_repo.root, "--json", "--budget", "500", env=python_env)
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)
    assert doc["schema"] == "quarvel.context.v1"
    assert doc["changed_files"] == ["lib.py"]
    assert doc["provenance"]["selection"]["budget_tokens"] == 500
    assert any(f["role"] == "changed" and f["path"] == "lib.py" and "content" in f for f in doc["fragments"])


def test_limits_say_what_was_cut_short(changed_repo, python_env):
    env = dict(python_env, QUARVEL_TEST_DEADLINE_EXPIRED="1")
    done = run_main_job(changed_repo.root, "--list", env=env)
    assert done.returncode == 0, done.stderr
    limits = done.stdout[done.stdout.index("Limits"):]
    assert "status: partial" in limits
    assert "cut short: deadline: the request reached its deadline" in limits


def test_working_tree_range(changed_repo, python_env):
    changed_repo.write("app.py", "from lib import helper\n\n\ndef main():\n    return helper(3)\n")
    done = run_main_job(changed_repo.root, "--range", "", "--list", env=python_env)
    assert done.returncode == 0, done.stderr
    assert "range: the working tree against HEAD" in done.stdout
    assert "    app.py  [" in done.stdout


def test_the_range_line_names_what_the_working_tree_is_read_against(changed_repo, python_env):
    first = changed_repo.git("rev-parse", "HEAD~1").strip()
    cases = [
        ("HEAD~1", f"range: HEAD~1 (the working tree against {first[:12]})"),
        ("24h", "range: 24h (the working tree against no files)"),   # every commit is within the window
        ("", f"range: the working tree against HEAD ({changed_repo.head()[:12]})"),
    ]
    for given, line in cases:
        done = run_main_job(changed_repo.root, "--list", f"--range={given}", env=python_env)
        assert done.returncode == 0, done.stderr
        assert f"\n  {line}\n" in done.stdout, (given, done.stdout)


def test_no_context_is_an_error(tmp_path, changed_repo, python_env):
    not_a_repo = tmp_path / "plain"
    not_a_repo.mkdir()
    failed = run_main_job(str(not_a_repo), env=python_env)
    assert failed.returncode == 1 and failed.stdout == ""
    assert failed.stderr.startswith("main_job: ") and "Traceback" not in failed.stderr

    # A module without the context function, then no module at all (-S: not even an installed one).
    stub = tmp_path / "stub"
    stub.mkdir()
    (stub / "_quarvel.py").write_text("def count_tokens(text):\n    return 0\n")
    env = dict(os.environ, PYTHONPATH=str(stub))
    missing = run_main_job(changed_repo.root, env=env)
    assert missing.returncode == 2 and missing.stdout == ""
    assert "has no build_diff_context" in missing.stderr
    empty = tmp_path / "empty"
    empty.mkdir()
    absent = run_main_job(changed_repo.root, env=dict(os.environ, PYTHONPATH=str(empty)), flags=("-S",))
    assert absent.returncode == 2 and absent.stdout == ""
    assert "cannot be imported" in absent.stderr


RUN_SH = MAIN_JOB.parent / "run.sh"


def limits_of(out: str) -> str:
    return out[out.index("\nLimits\n"):]


def test_a_first_commit_is_read_against_no_files(make_repo, python_env):
    first = make_repo()
    first.write("lib.py", "def helper(x):\n    return x + 1\n")
    head = first.commit("first")
    done = run_main_job(first.root, env=python_env)
    assert done.returncode == 0, done.stderr
    assert f"range: the first commit, {head[:12]} (its files against no files)" in done.stdout
    assert "  lib.py\n    1-2  function helper\n    > 1 | def helper(x):\n    > 2 |     return x + 1\n" in done.stdout

    # Where there is no last commit to show, the message says what to give instead.
    unborn = make_repo()
    unborn.write("lib.py", "x = 1\n")
    shallow_source = make_repo()
    shallow_source.write("lib.py", "x = 1\n")
    shallow_source.commit("one")
    shallow_source.write("lib.py", "x = 2\n")
    shallow_source.commit("two")
    shallow = shallow_source.path.parent / "shallow"
    subprocess.run(["git", "clone", "-q", "--depth", "1", f"file://{shallow_source.root}", str(shallow)], check=True)
    for where, says in ((unborn.root, "has no commit yet: give --range ''"), (shallow, "not in this shallow clone")):
        failed = run_main_job(str(where), env=python_env)
        assert failed.returncode == 1 and failed.stdout == "", failed.stdout
        assert failed.stderr.startswith("main_job: ") and says in failed.stderr, failed.stderr
    # An explicit range is the caller's: it is not replaced.
    given = run_main_job(first.root, "--range", "HEAD~1..HEAD", env=python_env)
    assert given.returncode == 1 and "bad revision" in given.stderr


def test_the_changed_lines_are_marked(repo, python_env):
    odd = "dir with space/caf\u00e9.py"
    before = "def helper(x):\n    a = 1\n    b = 2\n    c = 3\n    return a + b + c + x\n"
    repo.write("lib.py", before)
    repo.write(odd, before)
    repo.commit("first")
    # Line 2 changed, line 3 removed, a line added after line 4 ("+" at its start in the patch, too).
    after = "def helper(x):\n    a = 10\n    c = 3\n    ++x\n    return a + c + x\n"
    repo.write("lib.py", after)
    repo.write(odd, after)
    repo.commit("second")
    done = run_main_job(repo.root, env=python_env)
    assert done.returncode == 0, done.stderr
    expected = ("    1-5  function helper\n      1 | def helper(x):\n    > 2 |     a = 10\n      3 |     c = 3\n"
                "    > 4 |     ++x\n    > 5 |     return a + c + x\n")
    for path in ("lib.py", odd):
        assert f"  {path}\n{expected}" in done.stdout, done.stdout
    assert "each line the change added or changed marked >" in done.stdout

    # The working tree against HEAD: its own changed lines.
    repo.write("lib.py", after.replace("c = 3", "c = 4"))
    done = run_main_job(repo.root, "--range", "", env=python_env)
    assert "      2 |     a = 10\n    > 3 |     c = 4\n      4 |     ++x\n" in done.stdout, done.stdout


def changed_section(out: str) -> str:
    return out[out.index("\nChanged fragments ("):out.index("\nRelated fragments (")]


def test_every_line_of_a_file_the_working_tree_adds_is_marked(make_repo, python_env):
    # An untracked file is in no patch; a staged new file is, whole. Read against HEAD, against a revision, and
    # in a repository without a commit, where there is no HEAD to name.
    repo = make_repo()
    repo.write("lib.py", "def helper(x):\n    return x + 1\n")
    head = repo.commit("first")
    repo.write("fresh.py", "def made(y):\n    return y * 2\n")
    repo.write("staged.py", "def put(z):\n    return z - 1\n")
    repo.git("add", "staged.py")
    whole = {"fresh.py": "    1-2  function made\n    > 1 | def made(y):\n    > 2 |     return y * 2\n",
             "staged.py": "    1-2  function put\n    > 1 | def put(z):\n    > 2 |     return z - 1\n"}
    for given, says in (("", f"range: the working tree against HEAD ({head[:12]})"),
                        ("HEAD", f"range: HEAD (the working tree against {head[:12]})")):
        done = run_main_job(repo.root, f"--range={given}", env=python_env)
        assert done.returncode == 0, done.stderr
        assert f"\n  {says}\n" in done.stdout, done.stdout
        changed = changed_section(done.stdout)
        for path, text in whole.items():
            assert f"  {path}\n{text}" in changed, (given, changed)

    unborn = make_repo()
    unborn.write("first.py", "def start():\n    return 0\n")
    done = run_main_job(unborn.root, "--range=", env=python_env)
    assert done.returncode == 0, done.stderr
    assert "\n  range: the working tree against no files (the repository has no commit yet)\n" in done.stdout
    assert "HEAD" not in done.stdout
    assert "  first.py\n    1-2  function start\n    > 1 | def start():\n    > 2 |     return 0\n" in done.stdout


def test_the_report_names_the_folder_it_read(changed_repo, python_env):
    done = run_main_job(changed_repo.root, "--list", env=python_env)
    assert f"\n  work tree: {changed_repo.root}\n" in done.stdout, done.stdout
    # A folder below the top of the work tree: the engine reads the files under it alone, and the change is
    # outside it.
    (changed_repo.path / "docs").mkdir()
    for repo_arg in (str(changed_repo.path / "docs"), "docs"):
        done = subprocess.run([sys.executable, str(MAIN_JOB), repo_arg, "--list"], capture_output=True, text=True,
                              env=python_env, cwd=changed_repo.root)
        assert done.returncode == 0, done.stderr
        assert "changed files: none" in done.stdout
        assert (f"\n  work tree: {changed_repo.root}, read from REPO {repo_arg}, a folder inside it: only the "
                "files under docs/ are read (the change and the related files); paths are shown from the top\n"
                ) in done.stdout, done.stdout


def test_the_patch_reader_numbers_the_new_text(tmp_path):
    sys.path.insert(0, str(MAIN_JOB.parent))
    try:
        import main_job
    finally:
        sys.path.remove(str(MAIN_JOB.parent))
    patch = "\n".join([
        "diff --git a/a.txt b/a.txt", "--- a/a.txt", "+++ b/a.txt",
        "@@ -1,3 +1,4 @@", " one", "-two", "+++ three", "+four", "", "\\ No newline at end of file",
        "@@ -10 +11,2 @@", "+eleven", " twelve",
        "diff --git a/gone.txt b/gone.txt", "--- a/gone.txt", "+++ /dev/null", "@@ -1 +0,0 @@", "-gone",
        'diff --git "a/t\\303\\251 \\"q\\".txt" "b/t\\303\\251 \\"q\\".txt"', "new file mode 100644",
        "--- /dev/null", '+++ "b/t\\303\\251 \\"q\\".txt"', "@@ -0,0 +1 @@", "+new",
    ])
    assert main_job.added_lines(patch) == {"a.txt": {2, 3, 11}, 't\u00e9 "q".txt': {1}}


def test_each_limit_line_says_what_happened(repo, python_env):
    # Many callers of one changed function, each kept to its one strongest link.
    repo.write("lib.py", "def helper(x):\n    return x + 1\n")
    for i in range(6):
        repo.write(f"use{i}.py", f"from lib import helper\n\n\ndef use{i}():\n    return helper({i})\n")
    repo.commit("first")
    repo.write("lib.py", "def helper(x):\n    return x + 2\n")
    repo.commit("second")
    done = run_main_job(repo.root, "--list", env=dict(python_env, QUARVEL_MAX_EDGES_PER_NODE="1"))
    assert done.returncode == 0, done.stderr
    limits = limits_of(done.stdout)
    assert "status: complete (no work was cut short; the caps below applied)" in limits, limits
    assert "nothing was cut short" not in limits
    assert re.search(r"capped: edge_limit: \d+ fragments kept only their 1 strongest out-going links "
                     r"\(\d+ links dropped\)", limits), limits

    done = run_main_job(repo.root, "--list", env=python_env)
    assert "no limit applied: nothing was cut short" in limits_of(done.stdout)


def big_python(size: int, step: int) -> str:
    parts = [f"def target_fn(x):\n    return x + {step}\n\n"]
    length = len(parts[0])
    i = 0
    while length < size:
        parts.append(f"def f_{i}(x):\n    return x + {i}\n")
        length += len(parts[-1])
        i += 1
    return "".join(parts)


def test_a_file_too_large_says_whether_it_was_read(repo, python_env):
    # big.py: read, but its tree outgrows the memory trees may take; huge.py: a new file over the size cap of a
    # changed file, never read.
    repo.write("big.py", big_python(60_000, 0))
    repo.commit("first")
    repo.write("big.py", big_python(60_000, 1))
    repo.write("huge.py", ("x = 1  # " + "z" * 990 + "\n") * 5_100)
    repo.commit("second")
    done = run_main_job(repo.root, "--list", env=dict(python_env, QUARVEL_TEST_TREE_BUDGET=str(800 << 10)))
    assert done.returncode == 0, done.stderr
    limits = limits_of(done.stdout)
    assert ("limited file: big.py (file_too_large: read, but its syntax tree would not fit in memory: cut into "
            "lines without one)") in limits, limits
    assert "limited file: huge.py (file_too_large: over its size cap, not read; none of it is shown)" in limits
    assert "cut short: file_too_large: a file was too large: over its size cap, or its syntax tree" in limits


def test_the_change_class_tags_are_explained(repo, python_env):
    repo.write("lib.py", "def helper(x):\n    return x + 1\n\n\ndef other():\n    return 0\n")
    repo.write("one.py", "X = 1\n")
    repo.commit("first")
    repo.write("lib.py", "def helper(x):\n    y = x\n    return y + 2\n\n\ndef other():\n    return 0\n")
    repo.write("one.py", "X = 2\n")
    repo.commit("second")
    done = run_main_job(repo.root, "--list", env=python_env)
    change = done.stdout[:done.stdout.index("Changed fragments")]
    assert "    lib.py  [content]\n" in change and "    one.py  [unknown]\n" in change, change
    assert "  [content]: edits of several lines in a row" in change
    assert "  [unknown]: only single-line edits" in change
    assert "[layout]" not in change


@pytest.fixture
def scripts_without_set_up(tmp_path):
    """A copy of the run script beside a set-up that only leaves a mark that it ran, and fails."""
    scripts = tmp_path / "clone" / "scripts"
    scripts.mkdir(parents=True)
    for name in ("run.sh", "main_job.py"):
        (scripts / name).write_bytes((MAIN_JOB.parent / name).read_bytes())
        (scripts / name).chmod(0o755)
    marker = tmp_path / "set-up-ran"
    (scripts / "bootstrap.sh").write_text(f"#!/bin/sh\ntouch '{marker}'\nexit 7\n")
    (scripts / "bootstrap.sh").chmod(0o755)
    return scripts / "run.sh", marker


def test_help_and_a_wrong_argument_answer_before_the_set_up(scripts_without_set_up, repo):
    run_sh, marker = scripts_without_set_up
    env = dict(os.environ, PYTHON=sys.executable)
    helped = subprocess.run([str(run_sh), "--help"], capture_output=True, text=True, env=env)
    assert helped.returncode == 0, helped.stderr
    assert helped.stdout.startswith(f"usage: {run_sh}") and "--range" in helped.stdout
    for wrong in (["--bogus"], ["--budget", "-1"], ["--budget", "many"], [str(repo.path / "missing")]):
        failed = subprocess.run([str(run_sh), *wrong], capture_output=True, text=True, env=env)
        assert failed.returncode == 2 and f"usage: {run_sh}" in failed.stderr, (wrong, failed.stderr)
    assert not marker.exists()
    # Right arguments go on to the set-up.
    ran = subprocess.run([str(run_sh), repo.root, "--list"], capture_output=True, text=True, env=env)
    assert ran.returncode == 7 and marker.exists()


def test_the_dependency_cache_lies_where_the_other_caches_do(tmp_path):
    # The set-up's fetch of pinned packages, with nothing to fetch: it names its cache on its last line.
    scripts = tmp_path / "clone" / "scripts"
    scripts.mkdir(parents=True)
    (scripts / "fetch_deps.sh").write_bytes((MAIN_JOB.parent / "fetch_deps.sh").read_bytes())
    (scripts / "deps.lock").write_text("# nothing pinned\n")
    home = tmp_path / "home"
    base = {k: v for k, v in os.environ.items() if k not in ("QV_DEPS_CACHE", "XDG_CACHE_HOME")}
    for extra, cache in (({"XDG_CACHE_HOME": str(tmp_path / "xdg")}, tmp_path / "xdg" / "quarvel-deps"),
                         ({}, home / ".cache" / "quarvel-deps"),
                         ({"XDG_CACHE_HOME": ""}, home / ".cache" / "quarvel-deps"),
                         ({"QV_DEPS_CACHE": str(tmp_path / "own")}, tmp_path / "own")):
        done = subprocess.run(["bash", str(scripts / "fetch_deps.sh")], capture_output=True, text=True,
                              env=dict(base, HOME=str(home), **extra))
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == str(cache), (extra, done.stdout)
        assert (cache / "npm").is_dir()
