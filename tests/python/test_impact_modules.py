"""build_impact of a change to every definition of a module its importers take whole (`import big`): the work
follows definitions + importers + uses, so a request that once ran into its deadline now ends well before it,
complete. The figures themselves are in scripts/bench_impact_modules.py."""

import json

import _quarvel as q

DEFINITIONS = 1500
IMPORTERS = 100
USES = 20  # functions per importer, each calling one definition through the module
# Several times the sanitized build's time for the request on a loaded machine (about 6 s); work that grows
# with definitions times the fragments naming the module times definitions (4.5 billion fragment visits
# here) takes over a minute even in an optimised build.
TIMEOUT = 40


def module(step):
    return "".join(f"def f{i}(x): return x + {i + step}\n" for i in range(DEFINITIONS))


def test_a_module_imported_whole_is_analysed_within_its_deadline(repo):
    repo.write("big.py", module(0))
    expected = {}
    for k in range(IMPORTERS):
        uses = [(k * USES + j) % DEFINITIONS for j in range(USES)]
        repo.write(f"use/u{k:03d}.py", "import big\n" + "".join(
            f"\n\ndef use{k}_{j}(x):\n    return big.f{d}(x)\n" for j, d in enumerate(uses)))
        for j, d in enumerate(uses):
            expected.setdefault(f"f{d}", []).append((f"use/u{k:03d}.py", f"use{k}_{j}", "resolved"))
    repo.commit("initial")
    repo.write("big.py", module(1))
    doc = json.loads(q.build_impact(repo.root, "", timeout=TIMEOUT, budget=4_000_000))
    assert "deadline" not in doc.get("limits", []), doc.get("limits")
    callers = {c["symbol"]: sorted((e["path"], e["symbol"], e["evidence"]) for e in c["callers"])
               for c in doc["changed"]}
    assert callers == {name: sorted(rows) for name, rows in expected.items()}


NESTED = """def outer(v):
    def helper(x):
        return x + {step}

    def inner(y):
        return helper(y)
    return helper(v) + inner(v)


def after(v):
    return helper(v)


def helper(x):
    return x
"""


def test_a_nested_definition_is_called_only_from_inside_its_function(repo):
    # The module's own `helper` and its callers are another definition's: only the nested one changes.
    repo.write("pkg/__init__.py", "")
    repo.write("pkg/mod.py", NESTED.replace("{step}", "1"))
    repo.write("app.py", "from pkg.mod import helper\n\n\ndef run(v):\n    return helper(v)\n")
    repo.commit("initial")
    repo.write("pkg/mod.py", NESTED.replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["symbol"] == "helper"]
    assert changed["lines"] == "2-3"
    # `outer` calls it too, and gives way to `inner`, the innermost caller it holds.
    assert [(c["path"], c["symbol"], c["lines"]) for c in changed["callers"]] == [("pkg/mod.py", "inner", "5-6")]
