#!/usr/bin/env python3
"""How promptly requests stop: the overrun of `timeout=T` past T, and the delay from `CancelToken.cancel()` to
the request's return, on every road (context, locate, impact, project graph, hook); and the cost of the
generated import mesh (one line changed in a file that 150 files of 150 functions import).

Usage: scripts/bench_deadlines.py [--cores N] [--repo PATH[:RANGE]]... [--rounds N] [--timeouts 1,2]
                                  [--skip-mesh] [--skip-roads] [--slow-cases] [--worst-cases [--sparse-cases]]
                                  [--case TEXT]... [--make mesh|slow|prisma]
  --cores N   pin every measurement to N cores (default 2; 0: every core this process may use)
  --repo      a repository to stop requests on, with the range to ask for (default: the working tree);
              repeatable. Default: a generated repository of a few thousand files whose requests run for
              several seconds on 2 cores (built once under ~/.cache/quarvel-bench/deadlines/).
  --slow-cases  also the inputs that once kept a request far past its timeout: a 50 MB and a 200 MB changed
              file, the impact of a commit that adds a 50 MB file of distinct names (Python, Python functions,
              C, plain text, one long line; timeouts 2 and 3), 16 changed files of 4.8 MB, 40 of them under a
              6 GB address-space limit, Python discovery over 100,000 files, configuration keys beside a Kelvin
              sign, a TOML of 100,000 tables, and hook events of deeply nested substitutions (generated once,
              ~1.3 GB of disk).
  --worst-cases  also the generated worst cases, each with the overrun past its timeout and the delay of a
              cancel() (at --cancel-after): a TypeScript repository of 60,000 modules (half importing the
              changed file, half importing eight outside packages), impact of one Go and one Python file of
              100,000 one-line functions, and the hook on one command of 300,000 `git push` lines (30 s).
              Building them takes a few minutes and about 1 GB of disk once.
  --sparse-cases  with --worst-cases, also the cases of huge sparse files (holes: no disk blocks, but a
              request that copies one writes it out): `--cached` with an 8 GiB `.git/index`, a parsed-file
              segment whose head claims 2^32-1 rows and one claiming 50,000,000, and a 2 GiB facts pack.
  --case TEXT only the slow or worst cases whose label holds TEXT (repeatable)
  --make      build one generated repository (mesh, slow, or "prisma": a schema of 500 models that 4,000
              client functions use), print its path and stop; e.g. for scripts/bench_pipeline.py.
The module is imported from PYTHONPATH (a release build). Every measurement runs in a fresh process.
Goal: a request returns within T + 0.25 s of its timeout and within 0.25 s of a cancellation.
"""
import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CACHE = pathlib.Path(os.environ.get("QV_BENCH_CACHE", pathlib.Path.home() / ".cache" / "quarvel-bench")) / "deadlines"
ROADS = ("context", "locate", "impact", "project_graph", "hook")
TIMED_ROADS = ("context", "locate", "impact")


def git(repo, *args, env=None):
    full = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@example.com",
                GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@example.com", **(env or {}))
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, env=full)


def make_repo(path, write_files, change):
    """A two-commit repository: the files, then `change` applied; kept (and reused) once complete."""
    marker = path / ".git" / "quarvel-bench-complete"
    if marker.exists():
        return
    if path.exists():
        subprocess.run(["rm", "-rf", str(path)], check=True)
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "commit.gpgsign", "false")
    write_files(path)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "generated")
    change(path)
    git(path, "commit", "-q", "-am", "change one line")
    marker.write_text("")


def stage_change(path):
    """Stages another one-line change of every module and view of the slow repository (the hook's commit
    review reads the staged change); idempotent."""
    files = sorted(path.glob("app/pkg*/mod*.py")) + sorted(path.glob("web/view*.ts"))
    for p in files:
        p.write_text(p.read_text().replace(" + 100\n", " + 200\n", 1))
    git(path, "add", "-A")


def mesh_repo(path=CACHE / "mesh"):
    """151 TypeScript files: shared.ts with 150 exported functions, and 150 modules of 150 functions that
    import every one of them; the change is one line of shared.ts."""

    def write(root):
        src = root / "src"
        src.mkdir()
        with open(src / "shared.ts", "w") as f:
            for i in range(150):
                f.write(f"export function helper{i}(value: number): number {{\n  return value * {i % 7 + 2} + {i};\n}}\n")
        names = ", ".join(f"helper{i}" for i in range(150))
        for m in range(150):
            with open(src / f"module{m:03d}.ts", "w") as f:
                f.write(f"import {{ {names} }} from './shared';\n")
                for i in range(150):
                    f.write(f"export function m{m}f{i}(x: number): number {{\n"
                            f"  return helper{i}(x) + helper{(i + 1) % 150}(x + 1);\n}}\n")

    def change(root):
        p = root / "src" / "shared.ts"
        text = p.read_text().replace("return value * 2 + 0;", "return value * 2 + 1000;", 1)
        p.write_text(text)

    make_repo(path, write, change)
    return path


def slow_repo(path=CACHE / "slow"):
    """About 3,000 files in three languages whose requests run for several seconds: Python packages that
    import each other, TypeScript modules, and a Prisma schema that client code uses. The change touches
    nearly every file."""

    def write(root):
        for p in range(60):
            pkg = root / "app" / f"pkg{p:02d}"
            pkg.mkdir(parents=True)
            (pkg / "__init__.py").write_text("")
            for m in range(30):
                lines = [f"from app.core import base_{m % 10}\n", f"from app.pkg{(p + 1) % 60:02d} import mod{m:02d}\n\n"]
                for fn in range(12):
                    lines.append(f"def p{p}_m{m}_f{fn}(value):\n    total = base_{m % 10}(value) + {fn}\n"
                                 f"    return mod{m:02d}.p{(p + 1) % 60}_m{m}_f{(fn + 1) % 12}(total)\n\n")
                (pkg / f"mod{m:02d}.py").write_text("".join(lines))
        core = root / "app" / "core.py"
        core.write_text("".join(f"def base_{i}(value):\n    return value + {i}\n\n" for i in range(10)))
        (root / "app" / "__init__.py").write_text("")
        web = root / "web"
        web.mkdir()
        for m in range(1000):
            imports = f"import {{ util{m % 50} }} from './util{m % 50}';\nimport {{ prisma }} from './db';\n"
            body = "".join(f"export function w{m}_{i}(x: number): number {{\n  return util{m % 50}(x) + prisma.user{i % 40}.count();\n}}\n"
                           for i in range(12))
            (web / f"view{m:04d}.ts").write_text(imports + body)
        for u in range(50):
            (web / f"util{u}.ts").write_text(f"export function util{u}(x: number): number {{\n  return x + {u};\n}}\n")
        (web / "db.ts").write_text("import { PrismaClient } from '@prisma/client';\nexport const prisma = new PrismaClient();\n")
        models = "".join(f"model User{i} {{\n  id Int @id\n  friend User{(i + 1) % 400}? @relation(fields: [friendId], references: [id])\n  friendId Int?\n}}\n" for i in range(400))
        (root / "schema.prisma").write_text(models)

    def change(root):
        # One line in every Python module and every view: the changed files alone are thousands, so the
        # work cannot shrink below the deadline by parsing fewer discovered files.
        for p in sorted((root / "app").glob("pkg*/mod*.py")) + sorted((root / "web").glob("view*.ts")):
            text = p.read_text()
            p.write_text(text.replace(" + 0\n", " + 100\n", 1).replace("(x) + prisma", "(x + 1) + prisma", 1))

    make_repo(path, write, change)
    return path


def prisma_repo(path=CACHE / "prisma"):
    """A schema of 500 models and 200 client modules of 20 functions that use them; the change touches the
    schema and every client module. Linking every client fragment with every schema fragment would make
    about 4 M edges."""

    def write(root):
        (root / "schema.prisma").write_text("".join(
            f"model Item{i} {{\n  id Int @id\n  next Item{(i + 1) % 500}? @relation(fields: [nextId], references: [id])\n"
            f"  nextId Int?\n}}\n\n" for i in range(500)))
        web = root / "web"
        web.mkdir()
        (web / "db.ts").write_text("import { PrismaClient } from '@prisma/client';\nexport const prisma = new PrismaClient();\n")
        for m in range(200):
            body = "".join(f"export async function c{m}_{i}(id: number) {{\n  return prisma.item{(m * 20 + i) % 500}.findUnique({{ where: {{ id }} }});\n}}\n"
                           for i in range(20))
            (web / f"client{m:03d}.ts").write_text("import { prisma } from './db';\n" + body)

    def change(root):
        schema = root / "schema.prisma"
        schema.write_text(schema.read_text().replace("model Item0 {\n  id Int @id", "model Item0 {\n  id Int @id @default(1)", 1))
        for p in sorted((root / "web").glob("client*.ts")):
            p.write_text(p.read_text().replace("(id: number) {", "(id: number): Promise<unknown> {", 1))

    make_repo(path, write, change)
    return path


GENERATED = {"mesh": mesh_repo, "slow": slow_repo, "prisma": prisma_repo}


# ----------------------------------------------------------------------------------------------------
# Inputs that once kept a request far past its timeout: each must end within its timeout + 0.25 s (the hook
# within its own 30 s) with a partial result.

def big_change_repo(megabytes):
    """One committed Python file replaced in the working tree by MEGABYTES of distinct identifiers."""
    path = CACHE / f"big-change-{megabytes}"

    def write(root):
        (root / "data.py").write_text("value_0 = 0\n")
        (root / "README.md").write_text("data\n")

    def change(root):
        (root / "README.md").write_text("data, changed\n")

    make_repo(path, write, change)
    data = path / "data.py"
    if data.stat().st_size < megabytes << 20:
        with open(data, "w") as f:
            line, i = 0, 0
            while line < megabytes << 20:
                chunk = "".join(f"value_{j:x}_{j * 7919 % 1000003:x} = {j}\n" for j in range(i, i + 10000))
                f.write(chunk)
                line += len(chunk)
                i += 10000
    return path


# The shapes of a 50 MB file of distinct identifiers that a commit adds: (file name, line of the j-th name),
# each line ending in a line feed but the one long line's.
ADDED_SHAPES = {
    "python": ("data.py", lambda j: f"value_{j:x}_{j * 7919 % 1000003:x} = {j}\n"),
    "python functions": ("funcs.py", lambda j: f"def fn_{j:x}_{j * 7919 % 1000003:x}(x):\n    return x + {j}\n"),
    "C": ("data.c", lambda j: f"int fn_{j:x}_{j * 7919 % 1000003:x}(int x) {{ return x + {j}; }}\n"),
    "plain text": ("data.txt", lambda j: f"word_{j:x}_{j * 7919 % 1000003:x} and more_{j:x}\n"),
    "one long line": ("line.js", lambda j: f"value_{j:x}_{j * 7919 % 1000003:x} = {j}; "),
}


def big_commit_repo(shape, megabytes=50):
    """A commit that adds one file of MEGABYTES of distinct identifiers (ADDED_SHAPES) beside a small one."""
    name, line = ADDED_SHAPES[shape]
    path = CACHE / f"big-commit-{megabytes}-{shape.replace(' ', '-')}"

    def write(root):
        (root / "README.md").write_text("data\n")
        (root / "small.py").write_text("def small():\n    return 1\n")

    def change(root):
        with open(root / name, "w") as f:
            size, j = 0, 0
            while size < megabytes << 20:
                chunk = "".join(line(k) for k in range(j, j + 10000))
                f.write(chunk)
                size += len(chunk)
                j += 10000
            f.write("\n")
        git(root, "add", "-A")

    make_repo(path, write, change)
    return path


def large_files_repo(count):
    """COUNT Python files of 4.8 MB (each under the changed-file cap, all together under the source cap), one
    line changed in each."""
    path = CACHE / f"large-files-{count}"

    def text(step):
        parts = [f"def target_fn(x):\n    return x + {step}\n\n"]
        size, i = len(parts[0]), 0
        while size < 4_800_000:
            s = f"def f_{i}(x):\n    return x + {i}\n"
            parts.append(s)
            size += len(s)
            i += 1
        return "".join(parts)

    def write(root):
        for k in range(count):
            (root / f"big{k}.py").write_text(text(0))

    def change(root):
        for k in range(count):
            (root / f"big{k}.py").write_text(text(1))

    make_repo(path, write, change)
    return path


def python_fanout_repo():
    """100,000 Python modules importing each other; 20,000 of them changed."""
    path = CACHE / "python-fanout"

    def write(root):
        for p in range(1000):
            pkg = root / f"pkg{p:03d}"
            pkg.mkdir()
            (pkg / "__init__.py").write_text("")
            for m in range(100):
                (pkg / f"mod{m:02d}.py").write_text(
                    f"from pkg{(p + 1) % 1000:03d}.mod{m:02d} import f{m}\n"
                    f"import pkg{p * 7 % 1000:03d}.mod{(m + 3) % 100:02d}\n\n"
                    f"def f{m}(value):\n    return value + {m}\n")

    def change(root):
        for p in range(200):
            for m in range(100):
                f = root / f"pkg{p:03d}" / f"mod{m:02d}.py"
                f.write_text(f.read_text().replace(f"value + {m}\n", f"value + {m + 1}\n"))

    make_repo(path, write, change)
    return path


def kelvin_keys_repo():
    """A 60,000-key YAML whose every value changes, and 400 code files that use its keys and hold the
    Kelvin sign (a letter that folds to an ASCII k)."""
    path = CACHE / "kelvin-keys"

    def write(root):
        (root / "settings.yaml").write_text("".join(f"feature_knob_{i:05d}: {i}\n" for i in range(60000)))
        src = root / "src"
        src.mkdir()
        for j in range(400):
            keys = "".join(f"    read(\"feature_knob_{k:05d}\")\n" for k in range(j * 150, j * 150 + 150))
            (src / f"m{j:03d}.py").write_text(f"# temperatures in \u212a\ndef load_{j}():\n{keys}")

    def change(root):
        (root / "settings.yaml").write_text("".join(f"feature_knob_{i:05d}: {i + 1}\n" for i in range(60000)))

    make_repo(path, write, change)
    return path


def toml_tables_repo():
    """A TOML file of 100,000 tables, every one changed."""
    path = CACHE / "toml-tables"

    def write(root):
        (root / "config.toml").write_text("".join(f"[table_{i}]\nvalue = {i}\n\n" for i in range(100000)))

    def change(root):
        (root / "config.toml").write_text("".join(f"[table_{i}]\nvalue = {i + 1}\n\n" for i in range(100000)))

    make_repo(path, write, change)
    return path


def hook_repo():
    path = CACHE / "hook-small"

    def write(root):
        (root / "a.py").write_text("def a():\n    return 1\n")

    def change(root):
        (root / "a.py").write_text("def a():\n    return 2\n")

    make_repo(path, write, change)
    return path


# An address-space limit of 6 GB, as `ulimit -v 6000000` sets it.
SIX_GB = 6_000_000 * 1024

# (label, repository maker, range, roads, timeout in seconds (None: the road's own bound)[, address-space limit])
SLOW_CASES = (
    ("50 MB changed file", lambda: big_change_repo(50), "", ("context", "locate", "impact"), 3),
    *((f"50 MB file added by a commit, {shape}", lambda shape=shape: big_commit_repo(shape), "HEAD~1..HEAD",
       ("impact",), t) for shape in ADDED_SHAPES for t in (2, 3)),
    ("16 changed files of 4.8 MB", lambda: large_files_repo(16), "HEAD~1..HEAD", ("context",), 2),
    ("40 changed files of 4.8 MB under a 6 GB address-space limit", lambda: large_files_repo(40), "HEAD~1..HEAD",
     ("context",), 10, SIX_GB),
    ("200 MB changed file", lambda: big_change_repo(200), "", ("context", "locate", "impact"), 3),
    ("Python discovery, 100,000 files, 20,000 changed", python_fanout_repo, "HEAD~1..HEAD",
     ("context", "locate", "impact"), 10),
    ("configuration keys with a Kelvin sign", kelvin_keys_repo, "HEAD~1..HEAD", ("context", "impact"), 5),
    ("TOML of 100,000 tables", toml_tables_repo, "HEAD~1..HEAD", ("impact",), 5),
    ("hook, 40,000 nested \"$(", hook_repo, "", ("hook_nested_40000",), None),
    ("hook, 80,000 nested \"$(", hook_repo, "", ("hook_nested_80000",), None),
)


def run_slow_cases(args):
    print(f"\nslow cases (goal: timeout + 0.25 s; the hook within 30 s), {args.rounds} runs each")
    for label, make, rng, roads, t, *limit in SLOW_CASES:
        if args.case and not any(c in label for c in args.case):
            continue
        repo = str(make())
        env = {"QV_BENCH_ADDRESS_LIMIT": str(limit[0])} if limit else None
        for road in roads:
            overruns = []
            for _ in range(args.rounds):
                r = measure(args, repo, rng, road, "full" if t is None else "timeout", t, env_extra=env)
                if "error" in r:
                    print(f"  {label}, {road}: error: {r['error']}")
                    continue
                if t is not None:
                    overruns.append(r["overrun_s"])
                over = "" if t is None else f" (timeout={t}: overrun {r['overrun_s']:+.3f} s)"
                print(f"  {label}, {road}: returned after {r['wall_s']:.3f} s{over}; reasons {r.get('reasons')}; "
                      f"peak RSS {r['peak_rss_mib']:.0f} MiB", flush=True)
                if r.get("latency") and len(r["latency"]) > 1:
                    print(f"    stages (ms): {stages(r['latency'])}", flush=True)
            if overruns:
                verdict = "ok" if max(overruns) <= 0.25 else "OVER"
                print(f"  {label}, {road}, timeout={t}: overrun past T {fmt(overruns)} [{verdict}]", flush=True)
            if t is None or not args.slow_cancel:
                continue
            for after in (float(x) for x in args.cancel_after.split(",") if x):
                r = measure(args, repo, rng, road, "cancel", after)
                if "cancel_delay_s" in r:
                    print(f"  {label}, {road}: cancel after {after} s took effect in {r['cancel_delay_s']:.3f} s; "
                          f"reasons {r.get('reasons')}; error {r.get('error')}", flush=True)
                else:
                    print(f"  {label}, {road}: cancel after {after} s: {r}", flush=True)


# ----------------------------------------------------------------------------------------------------
# Generated worst cases: inputs built to find a loop without a bound or a poll. Every row gives the overrun
# past `timeout=T` and the delay of a cancel() (goal: 0.25 s), the hook's answer its time (goal: 30 s).

def wide_ts_repo(path=None, half=30000):
    """2 x HALF TypeScript modules in folders of 1,000: HALF import the changed file, HALF import eight
    outside packages each; the change is one line of the changed file."""
    path = path or CACHE / f"wide-ts-{half}"
    packages = ("react", "lodash", "express", "axios", "rxjs", "dayjs", "zod", "@scope/widgets")

    def write(root):
        shared = root / "src" / "shared"
        shared.mkdir(parents=True)
        (shared / "changed.ts").write_text(
            "export function changedHelper(value: number): number {\n  return value + 1;\n}\n")
        outside = "".join(f"import {{ part{k} }} from '{name}';\n" for k, name in enumerate(packages))
        for i in range(half):
            users = root / "src" / "users" / f"g{i // 1000:03d}"
            others = root / "src" / "others" / f"g{i // 1000:03d}"
            if i % 1000 == 0:
                users.mkdir(parents=True)
                others.mkdir(parents=True)
            (users / f"user{i:05d}.ts").write_text(
                "import { changedHelper } from '../../shared/changed';\n"
                f"export function use{i}(x: number): number {{\n  return changedHelper(x) + {i};\n}}\n")
            (others / f"other{i:05d}.ts").write_text(
                outside + f"export function other{i}(x: number): number {{\n  return part{i % 8}(x) + {i};\n}}\n")

    def change(root):
        p = root / "src" / "shared" / "changed.ts"
        p.write_text(p.read_text().replace("value + 1", "value + 2"))

    make_repo(path, write, change)
    return path


def functions_repo(language, count=100000, path=None):
    """One Go or Python file of COUNT one-line functions, every one of them changed."""
    path = path or CACHE / f"functions-{language}-{count}"
    name = {"go": "funcs.go", "python": "funcs.py"}[language]
    head = "package big\n\n" if language == "go" else ""

    def text(step):
        if language == "go":
            return head + "".join(f"func F{i}(x int) int {{ return x + {i + step} }}\n" for i in range(count))
        return "".join(f"def f{i}(x): return x + {i + step}\n" for i in range(count))

    def write(root):
        (root / "big").mkdir()
        (root / "big" / name).write_text(text(0))

    def change(root):
        (root / "big" / name).write_text(text(1))

    make_repo(path, write, change)
    return path


def sparse_file(path, head, size):
    """A file of SIZE bytes that starts with HEAD, the rest a hole (no disk blocks)."""
    tmp = path.with_name(path.name + ".bench-tmp")
    with open(tmp, "wb") as f:
        f.write(head)
        f.truncate(size)
    os.replace(tmp, path)


def huge_index_repo():
    """A repository with a staged change whose `.git/index` is its real bytes followed by a hole: 8 GiB."""
    path = CACHE / "huge-index"

    def write(root):
        (root / "a.py").write_text("def a():\n    return 1\n")

    def change(root):
        (root / "a.py").write_text("def a():\n    return 2\n")

    make_repo(path, write, change)
    real = path / ".git" / "index.bench-real"
    if not real.exists():
        (path / "a.py").write_text("def a():\n    return 3\n")
        git(path, "add", "a.py")
        real.write_bytes((path / ".git" / "index").read_bytes())
    return path


def plant_huge_index(args, repo, rng, env):
    git_dir = pathlib.Path(repo) / ".git"
    sparse_file(git_dir / "index", (git_dir / "index.bench-real").read_bytes(), 8 << 30)


def restore_index(repo):
    git_dir = pathlib.Path(repo) / ".git"
    real = git_dir / "index.bench-real"
    if real.exists():
        (git_dir / "index").write_bytes(real.read_bytes())


def cache_victim_repo():
    """300 Python modules that import each other, one line of one changed: requests that read the parsed-file
    store and the facts pack and finish well within a second."""
    path = CACHE / "cache-victim"

    def write(root):
        pkg = root / "pkg"
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        for m in range(300):
            (pkg / f"mod{m:03d}.py").write_text(
                f"from pkg.mod{(m + 1) % 300:03d} import f{(m + 1) % 300}\n\n"
                f"def f{m}(value):\n    return f{(m + 1) % 300}(value) + {m}\n" if m else
                f"def f{m}(value):\n    return value + {m}\n")

    def change(root):
        p = root / "pkg" / "mod000.py"
        p.write_text(p.read_text().replace("value + 0", "value + 1"))

    make_repo(path, write, change)
    return path


def cache_files_of(base, magic):
    """The files under BASE whose bytes start with MAGIC (a cache's own first line)."""
    out = []
    for dirpath, _, names in os.walk(base):
        for n in names:
            p = pathlib.Path(dirpath) / n
            try:
                with open(p, "rb") as f:
                    if f.read(len(magic)) == magic:
                        out.append(p)
            except OSError:
                pass
    return sorted(out)


SEGMENT_MAGIC = b"quarvel parsed files "
PACK_MAGIC = b"quarvel file facts "
SEGMENT_ROW_BYTES = 20 + 8 + 4 + 8  # key, offset, length, checksum
DAMAGED_SEGMENT_NAME = "f" * 40


def fresh_token_cache(args, repo, rng, env):
    """A token cache of the victim's own earlier request (made once, then copied afresh for every run), so
    that the damaged file sits among entries the engine made."""
    pristine = CACHE / "victim-token-cache"
    if not (pristine / "complete").exists():
        subprocess.run(["rm", "-rf", str(pristine)], check=True)
        pristine.mkdir(parents=True, mode=0o700)
        r = measure(args, repo, rng, "context", "full", env_extra={"QUARVEL_TOKEN_CACHE_DIR": str(pristine)})
        if "error" in r:
            raise RuntimeError(r["error"])
        (pristine / "complete").write_text("")
    live = pathlib.Path(env["QUARVEL_TOKEN_CACHE_DIR"])
    subprocess.run(["rm", "-rf", str(live)], check=True)
    subprocess.run(["cp", "-a", str(pristine), str(live)], check=True)
    return live


def plant_segment(rows):
    """A parsed-file segment of the engine's own magic line and folder key whose head claims ROWS rows and no
    entry bytes; the file is as long as that index would be (a hole)."""

    def plant(args, repo, rng, env):
        live = fresh_token_cache(args, repo, rng, env)
        segments = cache_files_of(live, SEGMENT_MAGIC)
        if not segments:
            raise RuntimeError("the victim's request wrote no parsed-file segment")
        with open(segments[0], "rb") as f:
            start = f.read(4096)
        magic_end = start.index(b"\n") + 1
        head = start[: magic_end + 20] + rows.to_bytes(4, "little") + (0).to_bytes(8, "little")
        sparse_file(segments[0].parent / DAMAGED_SEGMENT_NAME, head, len(head) + rows * SEGMENT_ROW_BYTES + 8)

    return plant


def plant_facts_pack(args, repo, rng, env):
    """The victim's facts pack with its first 4 KiB kept and the rest a hole, just under 2 GiB."""
    live = fresh_token_cache(args, repo, rng, env)
    packs = cache_files_of(live, PACK_MAGIC)
    if not packs:
        raise RuntimeError("the victim's request wrote no facts pack")
    for p in packs:
        sparse_file(p, p.read_bytes()[:4096], (2 << 30) - 4096)


# (label, repository maker, range, roads, timeout in seconds (None: the road's own bound, the hook's 30 s),
#  what to plant before every run (or None), whether it needs --sparse-cases)
WORST_CASES = (
    ("TypeScript, 60,000 modules, 30,000 import the changed file", wide_ts_repo, "HEAD~1..HEAD",
     ("context", "locate", "impact"), 2, None, False),
    ("impact, one Go file of 100,000 one-line functions", lambda: functions_repo("go"), "HEAD~1..HEAD",
     ("impact",), 3, None, False),
    ("impact, one Python file of 100,000 one-line functions", lambda: functions_repo("python"), "HEAD~1..HEAD",
     ("impact",), 3, None, False),
    ("--cached with a sparse 8 GiB .git/index", huge_index_repo, "--cached", ("context", "locate", "impact"), 2,
     plant_huge_index, True),
    ("parsed-file segment claiming 2^32-1 rows", cache_victim_repo, "HEAD~1..HEAD", ("context", "impact"), 1,
     plant_segment(2**32 - 1), True),
    ("parsed-file segment claiming 50,000,000 rows", cache_victim_repo, "HEAD~1..HEAD", ("context", "impact"), 1,
     plant_segment(50_000_000), True),
    ("facts pack of 2 GiB (sparse)", cache_victim_repo, "HEAD~1..HEAD", ("context", "locate"), 1,
     plant_facts_pack, True),
    ("hook, one command of 300,000 `git push` lines", hook_repo, "", ("hook_push_300000",), None, None, False),
)
HOOK_BOUND_SECS = 30.0


def last_line(text):
    lines = [line for line in str(text).splitlines() if line.strip()]
    return lines[-1] if lines else ""


def run_worst_cases(args):
    print(f"\ngenerated worst cases (goal: timeout + 0.25 s, cancel() within 0.25 s; the hook within "
          f"{HOOK_BOUND_SECS:g} s), {args.rounds} runs each; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    after = [float(x) for x in args.cancel_after.split(",") if x]
    for label, make, rng, roads, t, plant, sparse in WORST_CASES:
        if args.case and not any(c in label for c in args.case):
            continue
        if sparse and not args.sparse_cases:
            print(f"  {label}: skipped (--sparse-cases)")
            continue
        repo = str(make())
        with tempfile.TemporaryDirectory(prefix="quarvel-worst-") as scratch:
            # A token cache of the run's own (the damaged-cache cases replace it before every run).
            env = {"QUARVEL_TOKEN_CACHE_DIR": str(pathlib.Path(scratch) / "token-cache")}
            pathlib.Path(env["QUARVEL_TOKEN_CACHE_DIR"]).mkdir(mode=0o700)

            def one(road, kind, at):
                if plant:
                    plant(args, repo, rng, env)
                try:
                    return measure(args, repo, rng, road, kind, at, env_extra=env)
                finally:
                    if plant is plant_huge_index:
                        restore_index(repo)

            for road in roads:
                kind = "full" if t is None else "timeout"
                runs = [one(road, kind, t) for _ in range(args.rounds)]
                errors = [r["error"] for r in runs if "error" in r]
                if t is None:
                    walls = [r["wall_s"] for r in runs if "wall_s" in r]
                    verdict = "ok" if walls and max(walls) <= HOOK_BOUND_SECS and not errors else (
                        "ERROR" if errors else "OVER")
                    print(f"  {label}, {road}: answered in {fmt(walls)} [{verdict}]", flush=True)
                else:
                    overruns = [r["overrun_s"] for r in runs if "overrun_s" in r]
                    verdict = "ok" if overruns and max(overruns) <= 0.25 and not errors else (
                        "ERROR" if errors else "OVER")
                    rss = max((r["peak_rss_mib"] for r in runs if "peak_rss_mib" in r), default=float("nan"))
                    print(f"  {label}, {road}, timeout={t}: overrun past T {fmt(overruns)} [{verdict}]; "
                          f"reasons {runs[-1].get('reasons')}; peak RSS {rss:.0f} MiB", flush=True)
                if errors:
                    print(f"    error: {last_line(errors[0])}", flush=True)
                if t is None:
                    continue
                for a in after:
                    runs = [one(road, "cancel", a) for _ in range(args.rounds)]
                    delays = [r["cancel_delay_s"] for r in runs if "cancel_delay_s" in r]
                    early = sum("finished_before_cancel_s" in r for r in runs)
                    errors = [r["error"] for r in runs if r.get("error")]
                    verdict = "ok" if delays and all(d <= 0.25 for d in delays) and not errors else (
                        "ERROR" if errors else "OVER" if delays else "not measured")
                    print(f"    cancel after {a:g} s: took effect in {fmt(delays)} [{verdict}]"
                          + (f"; {early} finished first" if early else "")
                          + (f"; error: {last_line(errors[0])}" if errors else ""), flush=True)


# ----------------------------------------------------------------------------------------------------
# Child process: one measurement, printed as one JSON line.

def run_road(q, road, repo, rng, timeout):
    kwargs = {} if timeout is None else {"timeout": int(timeout)}
    if road == "context":
        return q.build_diff_context(repo, rng, **kwargs)
    if road == "locate":
        return json.loads(q.build_locate(repo, rng, **kwargs))
    if road == "impact":
        return json.loads(q.build_impact(repo, rng, **kwargs))
    if road == "project_graph":
        return q.build_project_graph(repo)
    if road == "hook":
        # A commit with the gate on asks the hook for a review of the staged change.
        event = json.dumps({"session_id": "bench", "cwd": repo, "tool_name": "Bash",
                            "tool_input": {"command": "git commit -m change"}})
        return q.hook_respond("pretooluse", event, True)
    if road.startswith("hook_push_"):
        # One command of many `git push` lines, for the landing state's look at each.
        command = "git push\n" * int(road.rpartition("_")[2])
        event = json.dumps({"session_id": "bench", "cwd": repo, "tool_name": "Bash",
                            "tool_input": {"command": command}})
        return q.hook_respond("pretooluse", event)
    if road.startswith("hook_nested_"):
        # A command of deeply nested substitutions, for the hook's shell-syntax scan.
        command = '"$(' * int(road.rpartition("_")[2]) + "git push"
        event = json.dumps({"session_id": "bench", "cwd": repo, "tool_name": "Bash",
                            "tool_input": {"command": command}})
        return q.hook_respond("pretooluse", event)
    raise ValueError(road)


def reasons(result):
    """The limit reasons a result names: the context and locate documents under coverage, impact's under
    limits."""
    if not isinstance(result, dict):
        return []
    cov = result.get("coverage") or {}
    if isinstance(cov, dict) and "limit_reasons" in cov:
        return cov["limit_reasons"]
    limits = result.get("limits")
    return limits if isinstance(limits, list) else []


def child(args):
    limit = os.environ.get("QV_BENCH_ADDRESS_LIMIT")
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (int(limit), resource.getrlimit(resource.RLIMIT_AS)[1]))
    import _quarvel as q

    if args.cores:
        allowed = sorted(os.sched_getaffinity(0))[: args.cores]
        os.sched_setaffinity(0, allowed)
    repo, rng, road = args.repo, args.range, args.road
    if args.kind == "full":
        t0 = time.perf_counter()
        result = run_road(q, road, repo, rng, None)
        wall = time.perf_counter() - t0
        out = {"wall_s": wall, "reasons": reasons(result)}
        if isinstance(result, dict) and "latency" in result:
            out["latency"] = result["latency"]
    elif args.kind == "timeout":
        t0 = time.perf_counter()
        result = run_road(q, road, repo, rng, args.t)
        wall = time.perf_counter() - t0
        out = {"wall_s": wall, "overrun_s": wall - args.t, "reasons": reasons(result)}
        if isinstance(result, dict) and "latency" in result:
            out["latency"] = result["latency"]
    else:  # cancel
        token = q.CancelToken()
        box = {}

        def work():
            try:
                box["result"] = token.scope(lambda: run_road(q, road, repo, rng, None))
            except BaseException as exc:  # noqa: B902
                box["error"] = f"{type(exc).__name__}: {exc}"
            box["end"] = time.perf_counter()

        worker = threading.Thread(target=work)
        start = time.perf_counter()
        worker.start()
        worker.join(args.t)
        if not worker.is_alive():
            out = {"finished_before_cancel_s": box["end"] - start, "error": box.get("error")}
        else:
            at = time.perf_counter()
            token.cancel()
            worker.join()
            out = {"cancel_delay_s": box["end"] - at, "reasons": reasons(box.get("result")),
                   "error": box.get("error")}
    out["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(out), flush=True)


def measure(args, repo, rng, road, kind, t=None, env_extra=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--cores", str(args.cores), "--road", road,
           "--kind", kind, "--repo-path", repo, f"--range={rng}"]
    if t is not None:
        cmd += ["--t", str(t)]
    env = dict(os.environ)
    env.setdefault("QUARVEL_CACHE_DIR", str(CACHE / "engine-cache"))
    env.update(env_extra or {})
    with tempfile.TemporaryDirectory(prefix="quarvel-hook-") as fresh:
        if road.startswith("hook"):
            # No review record of an earlier run: every run reviews.
            env["QUARVEL_CACHE_DIR"] = fresh
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        return {"error": f"exit {done.returncode}: " + (done.stderr or done.stdout).strip()[-400:]}
    return json.loads(lines[-1])


def stages(latency):
    keep = ("pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms", "parse_discovered_ms",
            "tokenization_ms", "graph_build_ms", "scoring_ms", "selection_ms", "total_ms")
    return " ".join(f"{k[:-3]} {latency[k]:.0f}" for k in keep if isinstance(latency.get(k), (int, float)))


def fmt(values):
    if not values:
        return "-"
    return f"median {statistics.median(values):.3f} s, max {max(values):.3f} s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--repo", action="append", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--timeouts", default="1,2")
    ap.add_argument("--cancel-after", default="0.5,1.0,2.0")
    ap.add_argument("--skip-mesh", action="store_true")
    ap.add_argument("--skip-roads", action="store_true", help="skip the roads on the generated repository")
    ap.add_argument("--make", choices=sorted(GENERATED), help="build one generated repository, print its path, stop")
    ap.add_argument("--slow-cases", action="store_true", help="also run the inputs that once ran past their timeout")
    ap.add_argument("--case", action="append", default=[], help="only the slow cases whose label holds this text")
    ap.add_argument("--slow-cancel", action="store_true", help="also cancel the slow cases (at --cancel-after)")
    ap.add_argument("--worst-cases", action="store_true",
                    help="also the generated worst cases (a 60,000-module TypeScript repository, impact of 100,000 "
                         "one-line functions, the hook's 300,000-line command)")
    ap.add_argument("--sparse-cases", action="store_true",
                    help="with --worst-cases, also those of huge sparse files: an 8 GiB .git/index, damaged cache files")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--road", help=argparse.SUPPRESS)
    ap.add_argument("--kind", help=argparse.SUPPRESS)
    ap.add_argument("--repo-path", dest="repo_path", help=argparse.SUPPRESS)
    ap.add_argument("--range", default="", help=argparse.SUPPRESS)
    ap.add_argument("--t", type=float, help=argparse.SUPPRESS)  # whole seconds for a timeout
    args = ap.parse_args()
    if args.child:
        args.repo = args.repo_path
        child(args)
        return

    if args.make:
        print(GENERATED[args.make]())
        return
    usable = sorted(os.sched_getaffinity(0))
    cores = args.cores or len(usable)
    print(f"cores: {cores} of {len(usable)} usable ({os.cpu_count()} in the machine); "
          f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    if not args.skip_mesh:
        mesh = str(mesh_repo())
        for _ in range(args.rounds):
            r = measure(args, mesh, "HEAD~1..HEAD", "context", "full")
            if "error" in r:
                print("mesh: error:", r["error"])
                break
            latency = r.get("latency") or {}
            print(f"mesh (151 files x 150 functions, one line of shared.ts): {r['wall_s']:.3f} s, "
                  f"peak RSS {r['peak_rss_mib']:.0f} MiB, graph build {latency.get('graph_build_ms', '?')} ms")

    if args.slow_cases:
        run_slow_cases(args)
    if args.worst_cases:
        run_worst_cases(args)
    if args.skip_roads:
        return
    repos = []
    for spec in args.repo or [f"{slow_repo()}:HEAD~1..HEAD"]:
        path, _, rng = spec.partition(":")
        repos.append((os.path.realpath(path), rng))
    if not args.repo:
        stage_change(pathlib.Path(repos[0][0]))
    timeouts = [int(x) for x in args.timeouts.split(",") if x]
    delays = [float(x) for x in args.cancel_after.split(",") if x]
    for repo, rng in repos:
        print(f"\nrepository {repo} range {rng or '(working tree)'}")
        for road in ROADS:
            full = measure(args, repo, rng, road, "full")
            print(f"  {road}: unbounded request {full.get('wall_s', float('nan')):.2f} s"
                  + (f" ({full['error']})" if "error" in full else ""))
            if road in TIMED_ROADS:
                for t in timeouts:
                    runs = [measure(args, repo, rng, road, "timeout", t) for _ in range(args.rounds)]
                    overruns = [r["overrun_s"] for r in runs if "overrun_s" in r]
                    named = sum("deadline" in r.get("reasons", []) for r in runs)
                    print(f"    timeout={t:g}: overrun past T {fmt(overruns)}; 'deadline' named in {named}/{len(runs)}")
                    worst = max((r for r in runs if "overrun_s" in r), key=lambda r: r["overrun_s"], default=None)
                    if worst and worst.get("latency"):
                        print(f"      slowest run's stages (ms): {stages(worst['latency'])}")
            for d in delays:
                runs = [measure(args, repo, rng, road, "cancel", d) for _ in range(args.rounds)]
                delays_s = [r["cancel_delay_s"] for r in runs if "cancel_delay_s" in r]
                early = sum("finished_before_cancel_s" in r for r in runs)
                errors = [r["error"] for r in runs if r.get("error")]
                print(f"    cancel after {d:g} s: return {fmt(delays_s)} after cancel()"
                      + (f"; {early} finished first" if early else "")
                      + (f"; raised: {errors[0]}" if errors else ""))


if __name__ == "__main__":
    main()
