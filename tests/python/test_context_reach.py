"""What a context reaches around its change: whole definitions rather than their bare signatures, the files
that use a changed name under the discovery allowance, and the same discovery on every road."""

import json

import pytest

import _quarvel as q


def _fragments(result):
    return [(f["path"], f["lines"], f["kind"]) for f in result["fragments"]]


def test_definitions_that_fit_are_shown_rather_than_their_signatures(repo):
    # A changed function calls sixteen five-line helpers of one file: more fragments (definitions and their
    # signatures) than the per-file cap keeps. Every helper fits the budget, so each is shown whole.
    repo.write("helpers.py", "\n\n".join(
        f"def helper_{i}(value, other):\n    total = value + other * {i}\n    if total > {i}:\n"
        f"        total -= {i}\n    return total\n" for i in range(16)))
    repo.write("main.py", "from helpers import *\n\n\ndef run(x):\n    acc = 0\n    return acc\n")
    repo.commit("init")
    calls = "".join(f"    acc += helper_{i}(x, {i})\n" for i in range(16))
    repo.write("main.py", f"from helpers import *\n\n\ndef run(x):\n    acc = 0\n{calls}    return acc\n")
    for mode in ("ego", "bm25"):
        result = q.build_diff_context(repo.root, "", budget_tokens=8000, scoring_mode=mode)
        shown = [f for f in _fragments(result) if f[0] == "helpers.py"]
        assert len(shown) == 16 and all(f[2] == "function" for f in shown), (mode, shown)


def _callers_and_importers(repo):
    """A one-line change to `helper` in pkg/core.py; 185 modules beside it only import the module, and 20 far
    away call `helper`: more files to discover than the allowance of a one-file change admits."""
    repo.write("pkg/__init__.py", "")
    repo.write("pkg/core.py", "def helper(value):\n    return value + 1\n\n\ndef other(value):\n    return value * 2\n")
    for i in range(185):
        repo.write(f"pkg/mod_{i:03}.py", f"import pkg.core\n\n\ndef work_{i}(value):\n    return value - {i}\n")
    for i in range(20):
        repo.write(f"far/a/b/c/user_{i:02}.py",
                   f"from pkg.core import helper\n\n\ndef use_{i}(value):\n    return helper(value) + {i}\n")
    repo.commit("init")
    repo.write("pkg/core.py", "def helper(value):\n    return value + 2\n\n\ndef other(value):\n    return value * 2\n")


def test_files_that_use_a_changed_name_are_discovered_before_plain_importers(repo):
    _callers_and_importers(repo)
    result = q.build_diff_context(repo.root, "", budget_tokens=8000)
    callers = {p for p, _, _ in _fragments(result) if p.startswith("far/")}
    assert len(callers) == 20, sorted(callers)


def test_every_road_sees_the_same_discovery_whatever_the_budget(repo):
    _callers_and_importers(repo)
    state = q.compute_scored_state(repo.root, "")
    for budget in (1000, 8000):
        direct = q.build_diff_context(repo.root, "", budget_tokens=budget)
        selected = q.select_with_params(state, budget)
        for result in (direct, selected):
            result.pop("latency")
        assert direct == selected, budget
        # The allowance left importers out and says so; the resources keep their five counters.
        assert "discovery_truncated" in direct["coverage"]["limit_reasons"]
        assert list(direct["coverage"]["resources"]) == ["source_bytes", "parsed_files", "candidate_files",
                                                         "edge_contributions", "final_edges"]
    located = json.loads(q.build_locate(repo.root, "", budget_tokens=1000))
    assert "discovery_truncated" in located["coverage"]["limit_reasons"]
    assert any(item["path"].startswith("far/") for item in located["items"])


def _majority_callers(repo):
    """A one-line change to `save` in src/store.ts, which also exports `other`: 120 modules near it import
    only `other`, and 180 further away import `save` and call it (the majority of the module's importers)."""
    store = "export function save(value: number): number {{\n  return value + {};\n}}\n\n" \
            "export function other(value: number): number {{\n  return value * 2;\n}}\n"
    repo.write("src/store.ts", store.format(1))
    for i in range(120):
        repo.write(f"src/plain/plain_{i:03}.ts", f"import {{ other }} from \"../store\";\n\n"
                   f"export const plain_{i} = {i};\n")
    for i in range(180):
        repo.write(f"app/users/caller_{i:03}.ts", f"import {{ save }} from \"../../src/store\";\n\n"
                   f"export function use_{i}(value: number): number {{\n  return save(value) + {i};\n}}\n")
    repo.commit("init")
    repo.write("src/store.ts", store.format(2))


def test_callers_are_discovered_before_plain_importers_when_they_are_the_majority(repo):
    _majority_callers(repo)
    result = q.build_diff_context(repo.root, "", budget_tokens=60000)
    files = {p for p, _, _ in _fragments(result)}
    callers = {p for p in files if p.startswith("app/users/")}
    plain = {p for p in files if p.startswith("src/plain/")}
    # The allowance of a one-file change (180 files) holds every caller before any plain importer.
    assert (len(callers), len(plain)) == (180, 0)
    assert "discovery_truncated" in result["coverage"]["limit_reasons"]


def _go_package_callers(repo):
    """A one-line change to `Save` in store/store.go; ten more files of package store call it without an
    import (a package needs none for itself), and 250 files of other packages import the package and call it:
    more files to discover than the allowance of a one-file change admits."""
    repo.write("go.mod", "module example.com/m\n\ngo 1.21\n")
    store = "package store\n\nfunc Save(v int) int {{\n\treturn v + {}\n}}\n"
    repo.write("store/store.go", store.format(1))
    for i in range(10):
        repo.write(f"store/part_{i}.go", f"package store\n\nfunc Part{i}(v int) int {{\n\treturn Save(v) * {i}\n}}\n")
    for i in range(250):
        repo.write(f"app/user_{i:03}/user.go", f"package user_{i:03}\n\nimport \"example.com/m/store\"\n\n"
                   f"func Use{i}(v int) int {{\n\treturn store.Save(v) - {i}\n}}\n")
    repo.commit("init")
    repo.write("store/store.go", store.format(2))


def test_callers_in_the_changed_files_own_package_are_discovered_before_importers(repo):
    _go_package_callers(repo)
    own = {f"store/part_{i}.go" for i in range(10)}
    result = q.build_diff_context(repo.root, "", budget_tokens=32000)
    assert own <= {p for p, _, _ in _fragments(result)}
    assert "discovery_truncated" in result["coverage"]["limit_reasons"]
    # A budget that lists every caller found, whatever its weight.
    doc = json.loads(q.build_impact(repo.root, "", budget=100000))
    assert own <= {c["path"] for change in doc["changed"] for c in change["callers"]}


def test_a_new_php_class_reaches_the_parent_of_its_folder_it_names_without_a_use(repo):
    # The parent's name is common in the repository (no rare term finds its file) and the child names it without
    # a use statement, as a class of the same namespace may: only the inheritance leads to the parent's file.
    handler = "<?php\n\nnamespace App\\Http;\n\nclass Handler{i}\n{{\n    public function value(): int\n    {{\n" \
              "        return \\strlen('Base') + {i};\n    }}\n}}\n"
    for i in range(40):
        repo.write(f"src/Handler{i}.php", handler.format(i=i))
    repo.write("src/Base.php", "<?php\n\nnamespace App\\Http;\n\nabstract class Base\n{\n"
               "    public function describe(): string\n    {\n        return 'x';\n    }\n}\n")
    repo.write("src/Shape.php", "<?php\n\nnamespace App\\Http;\n\ninterface Shape\n{\n    public function area(): int;\n}\n")
    repo.write("MAINTAINERS.md", "# Maintainers\n\n- Someone\n")
    repo.commit("init")
    repo.write("src/Child.php", "<?php\n\nnamespace App\\Http;\n\nclass Child extends Base implements Shape\n{\n"
               "    public function area(): int\n    {\n        return 4;\n    }\n}\n")
    repo.commit("add a child")
    result = q.build_diff_context(repo.root, "HEAD~1..HEAD", budget_tokens=8000)
    paths = {f["path"] for f in result["fragments"]}
    assert {"src/Base.php", "src/Shape.php"} <= paths, _fragments(result)


# How a child class in src/Http/Child.php (or beside its parent) names the parent App\Base\Model: its own
# namespace, the use lines above the class and the name its declaration extends.
_PHP_PARENT_NAMINGS = {
    "same namespace": ("App\\Base", "", "Model"),
    "use of the full name": ("App\\Http", "use App\\Base\\Model;\n\n", "Model"),
    "aliased use": ("App\\Http", "use App\\Base\\Model as BaseModel;\n\n", "BaseModel"),
    "group use": ("App\\Http", "use App\\Base\\{Model, Other};\n\n", "Model"),
    "aliased in a group use": ("App\\Http", "use App\\Base\\{Other, Model as BaseModel};\n\n", "BaseModel"),
    "full name": ("App\\Http", "", "\\App\\Base\\Model"),
}


@pytest.mark.parametrize("naming", list(_PHP_PARENT_NAMINGS))
def test_a_php_class_changed_inside_a_method_reaches_its_parents_file(repo, naming):
    # The change is inside a method: the declaration that extends the parent is no changed piece, and the
    # parent's name is common in the repository (no rare term finds its file).
    ns, uses, parent = _PHP_PARENT_NAMINGS[naming]

    def child(body):
        return (f"<?php\n\nnamespace {ns};\n\n{uses}class Child extends {parent}\n{{\n"
                f"    public function value(): int\n    {{\n{body}    }}\n\n"
                "    public function other(): int\n    {\n        return 2;\n    }\n}\n")

    handler = "<?php\n\nnamespace App\\Http;\n\nclass Handler{i}\n{{\n    public function value(): int\n    {{\n" \
              "        return \\strlen('Model') + {i};\n    }}\n}}\n"
    for i in range(40):
        repo.write(f"src/Http/Handler{i}.php", handler.format(i=i))
    repo.write("src/Base/Model.php", "<?php\n\nnamespace App\\Base;\n\nabstract class Model\n{\n"
               "    public function describe(): string\n    {\n        return 'x';\n    }\n}\n")
    repo.write("src/Base/Other.php", "<?php\n\nnamespace App\\Base;\n\nclass Other\n{\n}\n")
    path = "src/Base/Child.php" if ns == "App\\Base" else "src/Http/Child.php"
    repo.write(path, child("        return 1;\n"))
    repo.commit("init")
    repo.write(path, child("        $x = 1;\n        return $x + 1;\n"))
    repo.commit("change a method")
    result = q.build_diff_context(repo.root, "HEAD~1..HEAD", budget_tokens=8000)
    assert "src/Base/Model.php" in {f["path"] for f in result["fragments"]}, _fragments(result)
