#!/usr/bin/env python3
"""Checks the engine's include graph against the layer table (cmake/layers.txt): every source file of src/
belongs to exactly one layer, a module includes only modules of its own layer or of lower ones, and no
modules include one another in a cycle. A module is a .hpp/.cpp pair, named by its path under src/ without
the extension. With `--tests DIR` (tests/cpp), a test file under DIR/<folder>/ also includes no engine header,
itself or through the shared helpers of DIR it includes, of a layer above that of src/<folder>/: a test sits
in the folder of the highest layer whose headers it includes. Run by the build before any engine source
compiles; `--stamp FILE` touches FILE on success. `--list LAYER` prints the layer's .cpp files (for CMake)."""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def read_table(path: pathlib.Path) -> list[tuple[str, list[str]]]:
    layers = []
    for raw in path.read_text().splitlines():
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        if raw[0].isspace() and layers:  # a continuation line: more entries of the layer above
            layers[-1][1].extend(words)
        else:
            layers.append((words[0], words[1:]))
    return layers


def module_of(rel: str) -> str:
    return rel.rsplit(".", 1)[0]


def assign(layers, modules) -> tuple[dict, list[str]]:
    """The layer index of every module: that of the deepest folder entry holding it. Every entry is a
    folder, so a module always sits in the layer of its folder."""
    where, problems = {}, []
    for module in sorted(modules):
        best = None  # (folder length, layer index)
        for index, (_, entries) in enumerate(layers):
            for entry in entries:
                if entry.endswith("/") and module.startswith(entry):
                    if best is None or len(entry) > best[0]:
                        best = (len(entry), index)
        if best is None:
            problems.append(f"{module}: in no layer of the table")
        else:
            where[module] = best[1]
    named = [e for _, entries in layers for e in entries]
    for entry in sorted({e for e in named if named.count(e) > 1}):
        problems.append(f"{entry}: listed twice in the table")
    for entry in named:
        if not entry.endswith("/"):
            problems.append(f"{entry}: not a folder; every entry is a folder (ending in \"/\"), and a module sits "
                            "in its folder's layer")
    return where, problems


def engine_headers_reached(path: pathlib.Path, tests: pathlib.Path, engine_files, seen: set) -> set[str]:
    """The engine files (paths under src/) that a test file includes, itself or through the files of the test
    tree it includes (looked up beside the file, then from the test tree)."""
    reached = set()
    for target in INCLUDE.findall(path.read_text(errors="replace")):
        if target in engine_files:
            reached.add(target)
            continue
        for candidate in (path.parent / target, tests / target):
            if candidate.is_file():
                candidate = candidate.resolve()
                if candidate not in seen:
                    seen.add(candidate)
                    reached |= engine_headers_reached(candidate, tests, engine_files, seen)
                break
    return reached


def test_problems(tests: pathlib.Path, layers, where, engine_files) -> list[str]:
    """Every test file that includes an engine header of a layer above its folder's."""
    problems = []
    for path in sorted(tests.rglob("*.cpp")):
        rel = path.relative_to(tests).as_posix()
        if "/" not in rel:
            continue
        folder_layer = assign(layers, {rel.split("/", 1)[0] + "/"})[0].get(rel.split("/", 1)[0] + "/")
        if folder_layer is None:  # shared helpers, in no layer
            continue
        for header in sorted(engine_headers_reached(path, tests.resolve(), engine_files, {path.resolve()})):
            layer = where.get(module_of(header))
            if layer is not None and layer > folder_layer:
                problems.append(f"tests/cpp/{rel} includes {header}: layer {layers[layer][0]} is above "
                                f"{layers[folder_layer][0]}; a test sits in the folder of the highest layer whose headers it "
                                "includes")
    return problems


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--stamp")
    ap.add_argument("--list")
    ap.add_argument("--tests")
    args = ap.parse_args()
    src = pathlib.Path(args.src)
    layers = read_table(pathlib.Path(args.table))
    files = {p.relative_to(src).as_posix(): p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp")}
    modules = {module_of(f) for f in files}
    where, problems = assign(layers, modules)

    if args.list:
        names = [name for name, _ in layers]
        if args.list not in names:
            print(f"check_layers: no layer {args.list}", file=sys.stderr)
            return 2
        index = names.index(args.list)
        print(";".join(str(files[f].resolve()) for f in sorted(files)
                       if f.endswith(".cpp") and where.get(module_of(f)) == index))
        return 0

    graph = {m: set() for m in modules}
    for rel, path in sorted(files.items()):
        here = module_of(rel)
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            # Quoted includes are looked up beside the file, then from src/.
            for candidate in (pathlib.PurePosixPath(rel).parent / target, pathlib.PurePosixPath(target)):
                key = candidate.as_posix()
                if key in files:
                    other = module_of(key)
                    if other != here:
                        graph[here].add(other)
                        if here in where and other in where and where[other] > where[here]:
                            problems.append(f"{rel} includes {key}: layer {layers[where[other]][0]} is above "
                                            f"{layers[where[here]][0]}")
                    break

    # Cycles: every strongly connected set of two or more modules (iterative Tarjan).
    index, low, on_stack, stack, counter = {}, {}, set(), [], [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    edges = [f"{a} -> {b}" for a in sorted(members) for b in sorted(graph[a]) if b in members]
                    problems.append("include cycle between modules: " + ", ".join(edges))

    if args.tests:
        problems += test_problems(pathlib.Path(args.tests), layers, where, set(files))

    if problems:
        for p in problems:
            print(f"check_layers: {p}", file=sys.stderr)
        return 1
    if args.stamp:
        pathlib.Path(args.stamp).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
