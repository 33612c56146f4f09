"""Reuse of parsed files across requests: a request that finds its files' parses kept (in the process, or on
disk from another process) answers exactly as one that parses afresh, on a table of languages; a request
writes its new parses as a few segment files, which a new process reads instead of parsing again; damaged
segments are parsed afresh; two processes writing at once lose nothing; a cache directory that is not safe is
not written through."""

import json
import pathlib
import stat
import subprocess
import sys

import pytest

import _quarvel as q
from reuse_run import CHILD, child_result, comparable

FILES = {
    "app/store.py": "import os\n\n\nclass Store:\n    def get(self, key):\n        return os.environ.get(key)\n\n\n"
                    "def lookup(key):\n    return Store().get(key)\n",
    "app/use.py": "from app.store import lookup\n\n\ndef port():\n    return int(lookup('PORT') or 80)\n",
    "native/list.h": "#pragma once\nstruct list { int n; };\nint list_total(struct list *l);\n",
    "native/list.c": "#include \"list.h\"\n\nstatic int count_items(struct list *l) {\n  return l->n;\n}\n\n"
                     "int list_total(struct list *l) {\n  return count_items(l) + 1;\n}\n",
    "web/sum.ts": "import { scale } from './scale';\n\nexport function sum(xs: number[]): number {\n"
                  "  return xs.reduce((a, b) => a + b, 0) * scale();\n}\n",
    "web/scale.ts": "export function scale(): number {\n  return 2;\n}\n",
    "svc/hello.go": "package svc\n\nimport \"fmt\"\n\nfunc Hello(name string) string {\n"
                    "\treturn fmt.Sprintf(\"hi %s\", name)\n}\n",
    "core/point.rs": "pub struct Point {\n    x: i32,\n}\n\nimpl Point {\n    pub fn norm(&self) -> i32 {\n"
                     "        self.x.abs()\n    }\n}\n",
    "jvm/G.java": "package jvm;\n\npublic class G {\n  public int twice(int v) {\n    return v * 2;\n  }\n}\n",
    "docs/guide.md": "# Guide\n\nCall `lookup` for settings and `list_total` for lists.\n\n## Ports\n\nSee port().\n",
    "conf/app.yaml": "server:\n  port: 8080\n  host: example\nlogging:\n  level: debug\n",
}

# One edit per language: each makes a working-tree change whose context reads the other files.
EDITS = [
    ("app/store.py", "        return os.environ.get(key)\n", "        value = os.environ.get(key)\n        return value\n"),
    ("native/list.c", "  return count_items(l) + 1;\n", "  return count_items(l) + 2;\n"),
    ("web/scale.ts", "  return 2;\n", "  return 3;\n"),
    ("svc/hello.go", "\"hi %s\"", "\"hello %s\""),
    ("core/point.rs", "self.x.abs()", "self.x.abs() + 0"),
    ("jvm/G.java", "v * 2", "v + v"),
    ("docs/guide.md", "## Ports\n", "## Ports and hosts\n"),
]

def entries(cache_dir):
    base = pathlib.Path(cache_dir) / "fragments-v2"
    return sorted(p for p in base.rglob("*") if p.is_file()) if base.exists() else []


@pytest.fixture
def table_repo(repo):
    for rel, text in FILES.items():
        repo.write(rel, text)
    repo.commit("initial")
    return repo


@pytest.mark.parametrize("edit", EDITS, ids=[e[0] for e in EDITS])
def test_kept_parses_answer_as_fresh_ones(table_repo, tmp_path, monkeypatch, edit, python_env):
    rel, old, new = edit
    table_repo.write(rel, FILES[rel].replace(old, new))
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_TOKEN_CACHE_DIR", str(cache))

    # A new process on an empty cache parses what the change reaches; its entries are private.
    cold = child_result(table_repo.root, cache, python_env)
    assert cold["fragments"], "the change has context"
    kept = entries(cache)
    assert kept
    assert stat.S_IMODE((cache / "fragments-v2").stat().st_mode) == 0o700
    assert all(stat.S_IMODE(p.stat().st_mode) == 0o600 for p in kept)

    # The same process twice (the second from memory), and a new process from disk.
    first = comparable(q.build_diff_context(table_repo.root, ""))
    second = comparable(q.build_diff_context(table_repo.root, ""))
    warm_disk = child_result(table_repo.root, cache, python_env)
    assert first == cold
    assert second == cold
    assert warm_disk == cold


def test_a_new_process_reads_the_parses_without_writing_them_again(table_repo, tmp_path, python_env):
    table_repo.write("web/scale.ts", FILES["web/scale.ts"].replace("2;", "4;"))
    cache = tmp_path / "cache"
    cold = child_result(table_repo.root, cache, python_env)
    kept = entries(cache)
    # One segment per parse pass (the changed files, then the files they reach), not one file per parse.
    assert 1 <= len(kept) <= 2 < len(FILES)
    written = {p: p.stat().st_mtime_ns for p in kept}
    assert child_result(table_repo.root, cache, python_env) == cold
    assert {p: p.stat().st_mtime_ns for p in entries(cache)} == written, "read back, not parsed again"


def test_two_processes_writing_at_once_lose_nothing(table_repo, tmp_path, python_env):
    table_repo.write("app/store.py", FILES["app/store.py"].replace("get(key)", "get(key, '')"))
    clean = child_result(table_repo.root, tmp_path / "clean", python_env)
    cache = tmp_path / "cache"
    env = dict(python_env, QUARVEL_TOKEN_CACHE_DIR=str(cache))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, table_repo.root], env=env, stdout=subprocess.PIPE,
                                 text=True) for _ in range(2)]
    outputs = [c.communicate(timeout=120)[0] for c in children]
    assert [c.returncode for c in children] == [0, 0]
    assert [json.loads(o) for o in outputs] == [clean, clean]
    written = {p: p.stat().st_mtime_ns for p in entries(cache)}
    assert written
    # A third process finds every parse one of the two wrote.
    assert child_result(table_repo.root, cache, python_env) == clean
    assert {p: p.stat().st_mtime_ns for p in entries(cache)} == written


def test_damaged_entries_are_parsed_afresh(table_repo, tmp_path, python_env):
    table_repo.write("native/list.c", FILES["native/list.c"].replace("+ 1", "+ 5"))
    cache = tmp_path / "cache"
    cold = child_result(table_repo.root, cache, python_env)
    kept = entries(cache)
    assert kept
    for i, p in enumerate(kept):
        data = p.read_bytes()
        p.write_bytes(data[: len(data) // 2] if i % 2 == 0 else data[:-1] + bytes([data[-1] ^ 0xFF]))
    assert child_result(table_repo.root, cache, python_env) == cold
    # The damaged entries were replaced by whole ones, which a third process uses.
    assert child_result(table_repo.root, cache, python_env) == cold


def test_an_unsafe_cache_directory_is_not_written_through(table_repo, tmp_path, python_env):
    table_repo.write("app/use.py", FILES["app/use.py"].replace("80", "8080"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "fragments-v2").symlink_to(elsewhere, target_is_directory=True)
    clean = child_result(table_repo.root, tmp_path / "clean", python_env)
    assert child_result(table_repo.root, cache, python_env) == clean
    assert list(elsewhere.iterdir()) == []
