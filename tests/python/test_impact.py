"""build_impact from Python: the diff road and the symbol road, JSON and markdown, the budget, the argument
table and the error mapping."""

import json
import time

import pytest

import _quarvel as q


@pytest.fixture
def changed_repo(repo):
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n")
    repo.write("pkg/use.py", "from pkg.core import add\n\n\ndef inc(x):\n    return add(x, 1)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    total = a + b\n    return total\n\n\ndef mul(a, b):\n    return a * b\n")
    return repo


def test_diff_road_json_and_markdown(changed_repo):
    doc = json.loads(q.build_impact(changed_repo.root, ""))
    assert doc["schema"] == "quarvel.impact.v1"
    assert "pkg/core.py" in json.dumps(doc)
    text = q.build_impact(changed_repo.root, "", markdown=True)
    assert text.startswith("quarvel impact for uncommitted changes: 1 changed file(s)")
    # Positional arguments in the documented order.
    assert q.build_impact(changed_repo.root, "", 0.6, "ego", 300, [], True, None, None) == text


def test_range_and_clean_tree(changed_repo):
    changed_repo.commit("second")
    text = q.build_impact(changed_repo.root, "HEAD~1..HEAD", markdown=True)
    assert text.startswith("quarvel impact for `HEAD~1..HEAD`: 1 changed file(s)")
    clean = q.build_impact(changed_repo.root, "", markdown=True)
    assert clean.startswith("quarvel impact for uncommitted changes: 0 changed file(s)")


def test_symbol_road(changed_repo):
    doc = json.loads(q.build_impact(changed_repo.root, "not read at all", symbol="add"))
    assert doc["schema"] == "quarvel.impact.v1"
    assert doc["symbol"] == "add"
    assert q.build_impact(changed_repo.root, "", symbol="add", markdown=True).startswith("quarvel impact for symbol `add`: ")
    with pytest.raises(ValueError):
        q.build_impact(changed_repo.root, "", symbol="not a symbol!")
    with pytest.raises(LookupError):
        q.build_impact(changed_repo.root, "", symbol="no_such_definition_anywhere")


def test_budgets(changed_repo):
    small = q.build_impact(changed_repo.root, "", markdown=True, budget=0)
    unlimited = q.build_impact(changed_repo.root, "", markdown=True, budget=2 ** 32 - 1)
    default = q.build_impact(changed_repo.root, "", markdown=True)
    assert default == unlimited  # a small change fits the default budget
    assert small.startswith("quarvel impact for uncommitted changes: 1 changed file(s)")
    assert json.loads(q.build_impact(changed_repo.root, "", budget=0))["schema"] == "quarvel.impact.v1"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"scoring_mode": "nope"}, ValueError, "unknown scoring_mode 'nope': expected one of ppr|ego|bm25|rrf|pit"),
    ({"budget": 2 ** 63}, OverflowError, None),
    ({"budget": -(2 ** 63) - 1}, OverflowError, None),
    ({"budget": 1.5}, TypeError, "budget"),
    ({"symbol": 3}, TypeError, "symbol"),
    ({"paths": "pkg"}, TypeError, None),
])
def test_refusals_before_any_git_process(changed_repo, git_log, kwargs, exc, message):
    with pytest.raises(exc) as e:
        q.build_impact(changed_repo.root, "", **kwargs)
    if message:
        assert message in str(e.value) or f"while processing '{message}'" in getattr(e.value, "__notes__", [])
    assert not git_log.exists()


def test_errors(changed_repo, tmp_path):
    with pytest.raises(q.GitError):
        q.build_impact(str(tmp_path), "")
    with pytest.raises(RuntimeError, match=r"^alpha must be in \(0, 1\), got 1$"):
        q.build_impact(changed_repo.root, "", alpha=1.0)


def _records(cache):
    return sorted(str(p.relative_to(cache)) for p in cache.rglob("*id-*"))


def test_record_of_reviewed_change(changed_repo, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(cache))
    q.build_impact(changed_repo.root, "", symbol="add")
    q.build_impact(changed_repo.root, "", paths=["pkg"])
    monkeypatch.setenv("QUARVEL_NO_MARKER", "")
    q.build_impact(changed_repo.root, "")
    assert _records(cache) == []
    monkeypatch.delenv("QUARVEL_NO_MARKER")
    q.build_impact(changed_repo.root, "")
    assert len(_records(cache)) == 1


def test_oversized_files_that_name_a_changed_definition_are_noted(repo):
    padding = "# generated table row\n" * 6000  # past the per-file size limit
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n")
    repo.write("gen/big_add.py", padding + "x = add(1, 2)\n")
    repo.write("gen/big_mul.py", "addition = 1\n" + padding + "y = mul(3, 4)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    s = a + b\n    return s\n\n\ndef mul(a, b):\n    p = a * b\n    return p\n")
    doc = json.loads(q.build_impact(repo.root, ""))
    missed = {c["symbol"]: sorted((n["path"], n["reason"]) for n in c.get("missed_in", [])) for c in doc["changed"]}
    assert missed["add"] == [("gen/big_add.py", "too_large")], "whole words only: 'addition' does not name add"
    assert missed["mul"] == [("gen/big_mul.py", "too_large")]


def test_an_oversized_file_edited_between_requests_is_searched_again(repo):
    padding = "# generated table row\n" * 6000  # past the per-file size limit
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n")
    repo.write("gen/big.py", padding + "x = sub(1, 2)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    s = a + b\n    return s\n")

    def missed():
        doc = json.loads(q.build_impact(repo.root, ""))
        return {c["symbol"]: [n["path"] for n in c.get("missed_in", [])] for c in doc["changed"]}

    # Past the moments in which a file's stamp may not vouch for it: what this request finds is kept.
    time.sleep(2.2)
    assert missed().get("add", []) == []
    # The same size, and now it names add: committed, it is no part of the change but still a file to search.
    repo.write("gen/big.py", padding + "x = add(1, 2)\n")
    repo.git("commit", "-q", "-m", "table", "--", "gen/big.py")
    time.sleep(2.2)  # settled again: only its stamp tells the new bytes from the old
    assert missed().get("add") == ["gen/big.py"]


STORE_TS = ("export function load(x: number): number {\n  const y = x * 2;\n  const z = y + 3;\n  return z - 1;\n}\n"
            "export function save(x: number): number {\n  return x + {step};\n}\n")
BARREL_CALLERS = {
    "app/plain.ts": "import { save } from '../lib';\nexport function viaName() {\n  return save(1);\n}\n",
    "app/alias.ts": "import { save as persist } from '../lib';\nexport function viaAlias() {\n  return persist(1);\n}\n",
    "app/ns.ts": "import * as L from '../lib';\nexport function viaNamespace() {\n  return L.save(1);\n}\n",
    "app/direct.ts": "import { save as keep } from '../lib/store';\nexport function viaDirect() {\n  return keep(1);\n}\n",
    "app/chain.ts": "import { save as put } from '../api';\nexport function viaChain() {\n  return put(1);\n}\n",
    "app/other.ts": "import { load as persist } from '../lib';\nexport function notACaller() {\n  return persist(1);\n}\n",
    "app/otherns.ts": "import * as L from '../util';\nexport function alsoNotACaller() {\n  return L.save(1);\n}\n",
}


def test_callers_through_modules_that_pass_the_name_on(repo):
    # Every import form that binds the changed `save` through a module passing it on is a caller; the same
    # forms naming another function or another module's `save` are not. `save` is not its file's first
    # definition, so no edge to the file's representative stands in for the binding.
    repo.write("lib/store.ts", STORE_TS.replace("{step}", "1"))
    repo.write("lib/index.ts", "export * from './store';\n")
    repo.write("api/index.ts", "export { save } from '../lib';\n")
    repo.write("util/index.ts", "export function save(x: number): number {\n  return x;\n}\n")
    for path, text in BARREL_CALLERS.items():
        repo.write(path, text)
    repo.commit("initial")
    repo.write("lib/store.ts", STORE_TS.replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["symbol"] == "save"]
    callers = {c["path"]: c for c in changed["callers"]}
    assert sorted(callers) == ["app/alias.ts", "app/chain.ts", "app/direct.ts", "app/ns.ts", "app/plain.ts"]
    assert {c["evidence"] for c in callers.values()} == {"resolved"}
    assert [callers[p]["sites"] for p in sorted(callers)] == [[3]] * 5


OBJECT_H = "typedef struct robj { int type; void *ptr; } robj;\nrobj *createObject(int type, void *ptr);\n"
OBJECT_C = ("#include <stdlib.h>\n#include \"object.h\"\n\n{head}(int type, void *ptr) {\n"
            "    robj *o = malloc(sizeof(*o));\n    o->type = type;\n    o->ptr = {ptr};\n    return o;\n}\n")
C_CALLERS = {
    f"src/{name}.c": f"#include \"object.h\"\n\nint {name}Of(void *items) {{\n"
                     f"    robj *o = createObject({n}, items);\n    return o->type;\n}}\n"
    for n, name in enumerate(["list", "set", "hash"])
}


@pytest.mark.parametrize("head", ["robj *createObject", "robj* createObject", "robj * createObject",
                                  "robj *\ncreateObject", "struct robj *createObject", "robj **createObject"])
def test_c_functions_returning_pointers_have_callers(repo, head):
    # Pointer marks before the name, in every spelling, still make a definition whose callers are listed.
    object_c = OBJECT_C.replace("{head}", head).replace("robj **createObject(int type, void *ptr) {\n    robj *o",
                                                        "robj **createObject(int type, void *ptr) {\n    robj **o")
    repo.write("src/object.h", OBJECT_H)
    repo.write("src/object.c", object_c.replace("{ptr}", "ptr"))
    for path, text in C_CALLERS.items():
        repo.write(path, text)
    repo.commit("initial")
    repo.write("src/object.c", object_c.replace("{ptr}", "ptr ? ptr : o"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["symbol"] == "createObject"]
    assert sorted({c["path"] for c in changed["callers"]}) == sorted(C_CALLERS)


LAUXLIB_C = ("#include \"lauxlib.h\"\n\nLUALIB_API int (luaL_loadstring) (lua_State *L, const char *s) {\n"
             "  return luaL_loadbuffer(L, s, {size}, s);\n}\n")


def test_a_c_function_named_in_parentheses_behind_a_macro_is_named_so(repo):
    # "LUALIB_API int (luaL_loadstring) (...)": the definition is luaL_loadstring, never its return type.
    repo.write("src/lauxlib.h", "LUALIB_API int (luaL_loadstring) (lua_State *L, const char *s);\n")
    repo.write("src/lauxlib.c", LAUXLIB_C.replace("{size}", "1"))
    repo.write("src/lua.c", "#include \"lauxlib.h\"\n\nstatic int dostring(lua_State *L, const char *s) {\n"
                            "  return luaL_loadstring(L, s);\n}\n")
    repo.commit("initial")
    repo.write("src/lauxlib.c", LAUXLIB_C.replace("{size}", "strlen(s)"))
    doc = json.loads(q.build_impact(repo.root, ""))
    assert [c["symbol"] for c in doc["changed"]] == ["luaL_loadstring"]
    assert [(c["path"], c.get("symbol")) for c in doc["changed"][0]["callers"]] == [("src/lua.c", "dostring")]


def test_a_change_that_calls_a_pointer_returning_function_links_it(repo):
    repo.write("src/object.h", OBJECT_H)
    repo.write("src/object.c", OBJECT_C.replace("{head}", "robj *createObject").replace("{ptr}", "ptr"))
    repo.write("src/list.c", C_CALLERS["src/list.c"])
    repo.commit("initial")
    repo.write("src/list.c", C_CALLERS["src/list.c"].replace("return o->type;", "return o->type + 1;"))
    doc = json.loads(q.build_locate(repo.root, ""))
    [callee] = [i for i in doc["items"] if i.get("symbol") == "createObject"]
    assert {"type": "edge", "category": "semantic", "from": "src/list.c"} in \
        [{k: v for k, v in r.items() if k != "mass"} for r in callee["reasons"]]


def test_a_cpp_call_counts_for_the_changed_function_its_scope_names(repo):
    # `a::run` changes: `b::run(2)` calls another namespace's function, a free `scaled(3.0)` is no call of the
    # method `Shape::scaled`, a member call through an object of another type is no call of a free function.
    files = {
        "run.hpp": "#pragma once\nnamespace a {\nint run(int x);\n}\nnamespace b {\nint run(int x);\n}\n",
        "a.cpp": '#include "run.hpp"\nnamespace a {\nint run(int x) {\n    return x + {step};\n}\n}\n',
        "b.cpp": '#include "run.hpp"\nnamespace b {\nint run(int x) {\n    return x;\n}\n}\n',
        "call.cpp": '#include "run.hpp"\n\nint one() {\n    return a::run(1);\n}\n\nint two() {\n    return b::run(2);\n}\n\n'
                    'namespace a {\nint near() {\n    return run(3);\n}\n}\n\nstruct Job {\n    int run(int x);\n};\n\n'
                    'int three(Job& j) {\n    return j.run(4);\n}\n',
        "shape.hpp": "#pragma once\n\nclass Shape {\npublic:\n    double scaled(double f) const;\n};\n",
        "shape.cpp": '#include "shape.hpp"\n\ndouble Shape::scaled(double f) const {\n    return f * {step};\n}\n',
        "free.cpp": "double scaled(double f) {\n    return f;\n}\n",
        "use.cpp": '#include "shape.hpp"\n\ndouble scaled(double f);\n\ndouble plain() {\n    return scaled(3.0);\n}\n',
    }
    for p, text in files.items():
        repo.write(p, text.replace("{step}", "1"))
    repo.commit("initial")
    for p in ("a.cpp", "shape.cpp"):
        repo.write(p, files[p].replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    callers = {(c["path"], c["symbol"]): sorted((e["path"], e.get("symbol")) for e in c["callers"]) for c in doc["changed"]}
    assert callers.get(("a.cpp", "run")) == [("call.cpp", "near"), ("call.cpp", "one")], doc["changed"]
    assert not callers.get(("shape.cpp", "scaled")), doc["changed"]
