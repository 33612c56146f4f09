"""Reuse of what a request reads of every candidate (corpus term counts, include targets) across requests:
a request that finds them kept (in the process, or in the pack another process wrote) answers exactly as
one that reads every file; a file edited since is read again; a damaged pack is not used."""

import pathlib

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
    return sorted(p for p in base.iterdir() if p.is_file()) if base.exists() else []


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
