"""The main job (scripts/main_job.py, what scripts/run.sh runs): the context of a change as a person reads
it, the whole document with --json, and a non-zero exit whenever there is no context to show."""

import json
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
