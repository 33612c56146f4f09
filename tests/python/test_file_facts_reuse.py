"""Reuse of what a request reads of every candidate (corpus term counts, include targets) across requests:
a request that finds them kept (in the process, or in the pack another process wrote) answers exactly as
one that reads every file; a file edited since is read again; a damaged pack is not used."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import _quarvel as q
from reuse_run import child_result, comparable

FILES = {
    "lib/list.h": "#pragma once\nstruct list { int n; };\nint list_total(struct list *l);\n",
    "lib/list.c": "#include \"list.h\"\n\nstatic int count_items(struct list *l) {\n  return l->n;\n}\n\n"
                  "int list_total(struct list *l) {\n  return count_items(l) + 1;\n}\n",
    "lib/sum.c": "#include \"list.h\"\n\nint sum_lists(struct list *a, struct list *b) {\n"
                 "  return list_total(a) + list_total(b);\n}\n",
    "lib/other.c": "#include <stdio.h>\n\nint unrelated_printer(void) {\n  return printf(\"x\");\n}\n",
    "tools/report.py": "def count_items(lists):\n    return sum(list_total(x) for x in lists)\n\n\n"
                       "def list_total(x):\n    return x\n",
    "docs/lists.md": "# Lists\n\nCall `list_total` to count the items of a list.\n",
}

def packs(cache_dir):
    base = pathlib.Path(cache_dir) / "facts-v1"
    return sorted(p for p in base.iterdir() if p.is_file() and p.suffix != ".ids") if base.exists() else []


@pytest.fixture
def list_repo(repo):
    for rel, text in FILES.items():
        repo.write(rel, text)
    repo.commit("initial")
    repo.write("lib/list.c", FILES["lib/list.c"].replace("+ 1", "+ 2"))
    return repo


def test_kept_facts_answer_as_fresh_ones(list_repo, tmp_path, monkeypatch, python_env):
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(cache))
    cold = child_result(list_repo.root, cache, python_env)
    paths = {f["path"] for f in cold["fragments"]}
    assert "lib/sum.c" in paths, "the file that includes the changed file's header is found"
    assert len(packs(cache)) == 1

    assert comparable(q.build_diff_context(list_repo.root, "")) == cold
    assert comparable(q.build_diff_context(list_repo.root, "")) == cold
    assert child_result(list_repo.root, cache, python_env) == cold


@pytest.mark.parametrize("edit", ["include", "drop_include", "untracked"])
def test_files_edited_since_are_read_again(list_repo, tmp_path, monkeypatch, python_env, edit):
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(cache))
    child_result(list_repo.root, cache, python_env)
    assert comparable(q.build_diff_context(list_repo.root, ""))["fragments"]
    if edit == "include":
        list_repo.write("lib/other.c", "#include \"list.h\"\n" + FILES["lib/other.c"])
    elif edit == "drop_include":
        list_repo.write("lib/sum.c", FILES["lib/sum.c"].replace("#include \"list.h\"\n", ""))
    else:
        list_repo.write("lib/extra.c", "#include \"list.h\"\n\nint extra_total(struct list *l) {\n"
                                       "  return list_total(l);\n}\n")
    fresh = child_result(list_repo.root, tmp_path / "fresh", python_env)
    assert child_result(list_repo.root, cache, python_env) == fresh
    assert comparable(q.build_diff_context(list_repo.root, "")) == fresh
    paths = {f["path"] for f in fresh["fragments"]}
    if edit == "include":
        assert "lib/other.c" in paths
    elif edit == "untracked":
        assert "lib/extra.c" in paths


def test_damaged_pack_is_not_used(list_repo, tmp_path, python_env):
    cache = tmp_path / "cache"
    cold = child_result(list_repo.root, cache, python_env)
    (pack,) = packs(cache)
    data = pack.read_bytes()
    for damaged in (data[: len(data) // 2], data[:-1] + bytes([data[-1] ^ 0xFF]), b""):
        pack.write_bytes(damaged)
        assert child_result(list_repo.root, cache, python_env) == cold
        assert len(pack.read_bytes()) > len(data) // 2, "written whole again"


# ---------------------------------------------------------------------------------------------------
# Facts are those of the bytes read, whatever id git names the file by

# The child: the context and the impact of the change in the repository and range it is given, without the
# latencies, which differ from run to run.
ANSWERS_CHILD = r"""
import json, sys
import _quarvel as q
print(json.dumps(answers(sys.argv[1], sys.argv[2]), sort_keys=True, default=str))
"""

ANSWERS = r"""
def answers(root, rng):
    import json
    import _quarvel as q
    context = q.build_diff_context(root, rng)
    context.pop("latency", None)
    impact = json.loads(q.build_impact(root, rng))
    for key in ("latency", "timing", "elapsed_ms"):
        impact.pop(key, None)
    return {"context": json.loads(json.dumps(context, sort_keys=True, default=str)), "impact": impact}
"""
exec(ANSWERS)

CALLER_OLD = "import registry\n\n\ndef report(rows):\n    return registry.render(rows)\n"
CALLER_NEW = "from ledger import settle_balance\n\n\ndef report(rows):\n    return settle_balance(rows, 3)\n"
# CALLER_OLD as long as CALLER_NEW.
CALLER_SAME_SIZE = CALLER_OLD + "#" * (len(CALLER_NEW) - len(CALLER_OLD) - 1) + "\n"
# The ways a file's bytes change under git's id and the same stat data but its change time: marked unchanged,
# rewritten with its size and modification time restored, long after the first request read it or at once.
SAME_STAT = ("same size and times", "same size and times at once")


def child_answers(root, rng, cache_dir, python_env):
    env = dict(python_env, QUARVEL_TOKEN_CACHE_DIR=str(cache_dir))
    done = subprocess.run([sys.executable, "-c", ANSWERS + ANSWERS_CHILD, root, rng], env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def ledger_repo(repo, how, caller=CALLER_OLD):
    """A change of `settle_balance`, and a file whose text (by default the old one, which does not call it) the
    change leaves as it is; the range to ask."""
    repo.write("ledger.py", "def settle_balance(rows, days):\n    return sum(rows) * days\n")
    repo.write("report.py", caller)
    for i in range(6):
        repo.write(f"pad/p{i}.py", f"def pad_{i}(x):\n    return x + {i}\n")
    repo.commit("base")
    repo.write("ledger.py", "def settle_balance(rows, days, rate=1):\n    return sum(rows) * days * rate\n")
    if how in ("assume-unchanged", "skip-worktree") + SAME_STAT:
        return ""
    repo.commit("change")
    if how == "forged loose object over a packed one":
        repo.git("gc", "-q")
    if how == "replace ref removed":
        repo.git("replace", report_blob(repo), new_blob(repo, CALLER_NEW))
    return "HEAD~1..HEAD"


def report_blob(repo):
    return repo.git("rev-parse", "HEAD:report.py").strip()


def new_blob(repo, text):
    return subprocess.run(["git", "-C", repo.root, "hash-object", "-w", "--stdin"], check=True, capture_output=True,
                          input=text.encode()).stdout.decode().strip()


def forge_loose(repo, blob, text):
    """Puts the loose object of TEXT at BLOB's name: git answers BLOB with TEXT, unless a pack holds BLOB."""
    objects = repo.path / ".git" / "objects"
    other = new_blob(repo, text)
    loose = objects / blob[:2] / blob[2:]
    loose.parent.mkdir(exist_ok=True)
    if loose.exists():
        loose.chmod(0o644)
    loose.write_bytes((objects / other[:2] / other[2:]).read_bytes())


def give_new_text(repo, how):
    """Changes what git answers for report.py's text where its id stays the same (or, once the replacement is
    removed, what it answered before): the new text calls the changed function."""
    if how in ("assume-unchanged", "skip-worktree"):
        repo.git("update-index", f"--{how}", "report.py")
        repo.write("report.py", CALLER_NEW)
    elif how in SAME_STAT:
        repo.git("update-index", "--assume-unchanged", "report.py")
        path = repo.path / "report.py"
        before = path.stat()
        path.write_text(CALLER_NEW)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = path.stat()
        assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
    elif how == "replace ref":
        repo.git("replace", report_blob(repo), new_blob(repo, CALLER_NEW))
    elif how == "replace ref removed":
        repo.git("replace", "-d", report_blob(repo))
    else:  # a loose object whose bytes do not hash to its name
        blob = report_blob(repo)
        if how == "forged loose object" and not (repo.path / ".git" / "objects" / blob[:2] / blob[2:]).exists():
            pytest.skip("the blob is packed")
        forge_loose(repo, blob, CALLER_NEW)


def callers_in(answer):
    return "report.py" in json.dumps(answer["impact"]) and any(
        f["path"].endswith("report.py") for f in answer["context"]["fragments"])


@pytest.mark.parametrize("how", ["assume-unchanged", "skip-worktree", "replace ref", "forged loose object",
                                 "replace ref removed", "forged loose object over a packed one", *SAME_STAT])
def test_facts_are_those_of_the_bytes_read(repo, tmp_path, monkeypatch, python_env, how):
    # Before: after one request on report.py's old text, a warm request took the facts kept under the id git
    # still names the file by: the context dropped the call and impact found no caller outside the diff. In
    # one interpreter the blobs of a revision read before were kept by their id and read from memory, whatever
    # git answered for that id now. A work-tree file's id is kept with its stat data: one rewritten with the
    # same size and modification time is read again, its change time having moved, and so is one the
    # requests read within the tick it was written in (racily clean).
    rng = ledger_repo(repo, how, caller=CALLER_SAME_SIZE if how in SAME_STAT else CALLER_OLD)
    if how == "same size and times":
        time.sleep(0.1)
    if rng:
        # Blobs are kept between requests only under the stamps of files that have not changed for a moment:
        # the warm request then reads from memory what the change left alone.
        time.sleep(2.1)
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(cache))
    child_answers(repo.root, rng, cache, python_env)
    answers(repo.root, rng)
    give_new_text(repo, how)
    cold = child_answers(repo.root, rng, tmp_path / "cold", python_env)
    # git reads a packed object before a loose one of the same name, and a removed replacement gives back
    # the old text.
    assert callers_in(cold) == (how not in ("replace ref removed", "forged loose object over a packed one"))
    assert child_answers(repo.root, rng, cache, python_env) == cold, "a new interpreter"
    assert answers(repo.root, rng) == cold, "the same interpreter"


@pytest.mark.parametrize("how", ["missing", "forged"])
def test_a_blob_read_in_another_repository_is_not_this_ones(make_repo, tmp_path, monkeypatch, python_env, how):
    # Two repositories whose report.py has the same id, which one of them lacks ("missing") or holds as a
    # loose object of other text ("forged"). Before, a request on the other first let the same interpreter
    # read the blob it had kept, where git answered this repository with no text or the other text.
    honest, hostile = make_repo(), make_repo()
    for repo in (honest, hostile):
        rng = ledger_repo(repo, "in another", caller=CALLER_NEW)
    blob = report_blob(hostile)
    (hostile.path / ".git" / "objects" / blob[:2] / blob[2:]).unlink()
    if how == "forged":
        forge_loose(hostile, blob, CALLER_OLD)
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(tmp_path / "cache"))
    assert callers_in(answers(honest.root, rng))
    cold = child_answers(hostile.root, rng, tmp_path / "cold", python_env)
    assert not callers_in(cold)
    assert answers(hostile.root, rng) == cold
