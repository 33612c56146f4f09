"""build_impact: a name in a caller binds by its language's scoping rules. A Java construction whose type arguments
run onto the next line still builds its type; a Java single-type import shadows the class of the same name in the
file's own package; a C# type of an enclosing namespace shadows one a using-directive brings in; a C++ call of a
removed function is kept alive only by a definition that the call's unqualified lookup reaches; a Kotlin local
function, which only the code holding it can call, is a part of that code. Where the
language's compiler is installed it is asked too: the Java fixtures are compiled and their bytecode read for the
constructor each construction calls, and a C++ call that only a removed function answers no longer compiles."""

import json
import pathlib
import re
import shutil
import subprocess

import pytest

import _quarvel as q

JAVA_TOKEN = """package app;

public class Token<T> {
    protected Token() {
        int step = {step};
    }
}
"""
JAVA_TYPES = """package app;

import java.util.List;

public class Types {
    Object list() {
        return new Token<
            List<String>>() {
        };
    }

    Object plain() {
        return new Token<String>() {
        };
    }

    Object split() {
        Object made = new Token<List<
            String>>() {
        };
        return made;
    }

    int size(Token<String> t) {
        return 0;
    }
}
"""

JAVA_ADAPTER = """package app;

public class Adapter {
    public Adapter() {
        int step = {step};
    }
}
"""
JAVA_OTHER_ADAPTER = """package r;

public class Adapter {
    public Adapter() {
    }
}
"""
JAVA_WIRED = """package app;

import r.Adapter;

public class Wired {
    Object make() {
        return new Adapter();
    }
}
"""
JAVA_PLAIN = """package app;

public class Plain {
    Object make() {
        return new Adapter();
    }
}
"""
JAVA_BOTH = """package web;

import app.*;
import r.Adapter;

public class Both {
    Object make() {
        return new Adapter();
    }
}
"""
JAVA_OWN = """package web;

import r.*;
import app.Adapter;

public class Own {
    Object make() {
        return new Adapter();
    }
}
"""

CS_ADAPTER = """namespace P {
    public class Adapter {
        public Adapter() {
            int step = {step};
        }
    }
}
"""
CS_OTHER_ADAPTER = """namespace R {
    public class Adapter {
        public Adapter() {
        }
    }
}
"""
CS_INSIDE = """namespace R {
    using P;

    public class Inside {
        public static object Make() {
            return new Adapter();
        }
    }
}
"""
CS_OUTSIDE = """using P;

namespace R {
    public class Outside {
        public static object Make() {
            return new Adapter();
        }
    }
}
"""
CS_FILE_SCOPED = """using P;

namespace R;

public class Scoped {
    public static object Make() {
        return new Adapter();
    }
}
"""
CS_NESTED = """namespace R.Sub {
    using P;

    public class Nested {
        public static object Make() {
            return new Adapter();
        }
    }
}
"""
CS_ELSEWHERE = """namespace Q {
    using P;

    public class Elsewhere {
        public static object Make() {
            return new Adapter();
        }
    }
}
"""
CS_TWO = """namespace Q {
    using P;

    public class First {
        public static object Make() {
            return new Adapter();
        }
    }
}

namespace R {
    using P;

    public class Second {
        public static object Make() {
            return new Adapter();
        }
    }
}
"""

# case: (files, the changed file, the constructor's symbol, its callers as (path, symbol, sites))
CASES = {
    "java, type arguments on the next line": (
        {"src/app/Token.java": JAVA_TOKEN, "src/app/Types.java": JAVA_TYPES}, "src/app/Token.java", "Token",
        [("src/app/Types.java", "list", [7]), ("src/app/Types.java", "plain", [13]),
         ("src/app/Types.java", "split", [18])]),
    "java, a single-type import shadows the package's class": (
        {"src/app/Adapter.java": JAVA_ADAPTER, "src/r/Adapter.java": JAVA_OTHER_ADAPTER,
         "src/app/Wired.java": JAVA_WIRED, "src/app/Plain.java": JAVA_PLAIN, "src/web/Both.java": JAVA_BOTH,
         "src/web/Own.java": JAVA_OWN},
        "src/app/Adapter.java", "Adapter",
        [("src/app/Plain.java", "make", [5]), ("src/web/Own.java", "make", [8])]),
    "c_sharp, the enclosing namespace's type shadows a using": (
        {"P/Adapter.cs": CS_ADAPTER, "R/Adapter.cs": CS_OTHER_ADAPTER, "R/Inside.cs": CS_INSIDE,
         "R/Outside.cs": CS_OUTSIDE, "R/Scoped.cs": CS_FILE_SCOPED, "R/Nested.cs": CS_NESTED,
         "Q/Elsewhere.cs": CS_ELSEWHERE, "Q/Two.cs": CS_TWO},
        "P/Adapter.cs", "Adapter",
        [("Q/Elsewhere.cs", "Make", [6]), ("Q/Two.cs", "Make", [6]), ("R/Nested.cs", "Make", [6])]),
}


def java_constructors_called(root: pathlib.Path, files) -> dict:
    """Compiles the Java files and reads, per source file, the classes outside it whose constructors its code calls
    (an anonymous subclass calls its superclass's)."""
    out = root / "classes"
    subprocess.run(["javac", "-d", str(out), *[str(root / p) for p in files]], check=True, capture_output=True)
    called = {}
    for path in files:
        text = (root / path).read_text(encoding="utf-8")
        package = re.search(r"^package ([\w.]+);", text, re.M).group(1).replace(".", "/")
        stem = pathlib.PurePath(path).stem
        own = re.compile(re.escape(f"{package}/{stem}") + r"(\$\w+)?$")
        targets = set()
        for klass in (out / package).glob(f"{stem}*.class"):
            code = subprocess.run(["javap", "-c", "-p", str(klass)], check=True, capture_output=True, text=True).stdout
            for target in re.findall(r'Method ([\w/$]+)\."<init>"', code):
                if not target.startswith("java/") and not own.match(target):
                    targets.add(target)
        called[path] = targets
    return called


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_construction_binds_by_the_language_scopes(repo, case):
    files, changed_path, symbol, callers = CASES[case]
    for path, text in files.items():
        repo.write(path, text.replace("{step}", "1"))
    repo.commit("initial")
    repo.write(changed_path, files[changed_path].replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["path"] == changed_path]
    assert (changed["symbol"], changed["kind"]) == (symbol, "function"), changed
    found = sorted((c["path"], c.get("symbol"), c["sites"]) for c in changed["callers"])
    assert found == callers, changed


@pytest.mark.skipif(not (shutil.which("javac") and shutil.which("javap")), reason="no Java compiler")
@pytest.mark.parametrize("case", sorted(c for c in CASES if c.startswith("java")))
def test_the_java_compiler_binds_the_same_constructions(tmp_path, case):
    files, changed_path, _, callers = CASES[case]
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text.replace("{step}", "1"), encoding="utf-8")
    called = java_constructors_called(tmp_path, files)
    changed_class = changed_path.removeprefix("src/").removesuffix(".java")
    assert sorted(p for p, targets in called.items() if changed_class in targets) == sorted({c[0] for c in callers})


CPP_TOTAL_HPP = "#pragma once\n\nint compute_total(int n);\n"
CPP_TOTAL_CPP = '#include "total.hpp"\n\nint compute_total(int n) {\n    return n + 1;\n}\n'
CPP_ALT_HPP = "#pragma once\n\nnamespace alt {\nint compute_total(int n);\n}\n"
CPP_ALT_CPP = '#include "alt.hpp"\n\nnamespace alt {\nint compute_total(int n) {\n    return n + 2;\n}\n}\n'
CPP_USE = """#include "total.hpp"
#include "alt.hpp"

int use(int n) {
    return compute_total(n);
}

namespace alt {
int near(int n) {
    return compute_total(n);
}
}

namespace alt::deep {
int deeper(int n) {
    return compute_total(n);
}
}

int named(int n) {
    using namespace alt;
    return compute_total(n);
}

int declared(int n) {
    using alt::compute_total;
    return compute_total(n);
}
"""
CPP_OTHER_USE = """#include "total.hpp"

namespace other {
int far(int n) {
    return compute_total(n);
}
}
"""

CPP_ALT_ALL_HPP = '#pragma once\n#include "alt.hpp"\n\nusing namespace alt;\n'
CPP_VIA_USE = '#include "total.hpp"\n#include "alt_all.hpp"\n\nint via(int n) {\n    return compute_total(n);\n}\n'
CPP_FILES = {"alt.hpp": CPP_ALT_HPP, "alt_all.hpp": CPP_ALT_ALL_HPP, "use.cpp": CPP_USE, "other.cpp": CPP_OTHER_USE,
             "via.cpp": CPP_VIA_USE}


def test_a_cpp_removal_stands_where_the_name_left_is_out_of_the_callers_lookup(repo):
    files = {"total.hpp": CPP_TOTAL_HPP, "total.cpp": CPP_TOTAL_CPP, "alt.cpp": CPP_ALT_CPP, **CPP_FILES}
    for path, text in files.items():
        repo.write(path, text)
    repo.commit("initial")
    repo.write("total.cpp", '#include "total.hpp"\n')
    repo.write("total.hpp", "#pragma once\n")
    doc = json.loads(q.build_impact(repo.root, ""))
    removed = {c["symbol"]: sorted((e["path"], e["sites"]) for e in c["callers"])
               for c in doc["changed"] if c["kind"] == "removed"}
    assert removed == {"compute_total": [("other.cpp", [5]), ("use.cpp", [5])]}, doc


@pytest.mark.skipif(not shutil.which("g++"), reason="no C++ compiler")
def test_the_cpp_compiler_finds_the_same_callers_without_the_removed_function(tmp_path):
    """After the removal the calls that only the removed function answered no longer compile; the others do."""
    for path, text in {"total.hpp": "#pragma once\n", **CPP_FILES}.items():
        (tmp_path / path).write_text(text, encoding="utf-8")
    failing = []
    for name in ("other.cpp", "use.cpp", "via.cpp"):
        done = subprocess.run(["g++", "-std=c++20", "-fsyntax-only", name], cwd=tmp_path, capture_output=True,
                              text=True)
        failing += [(name, int(line)) for line in re.findall(rf"^{re.escape(name)}:(\d+):\d+: error: .*compute_total",
                                                            done.stderr, re.M)]
    assert failing == [("other.cpp", 5), ("use.cpp", 5)]


def kotlin_screen(lines: int) -> str:
    """A class whose initializer, function, property and lambda each hold a local function of `lines` lines."""
    def local(name: str, indent: str) -> str:
        body = "".join(f"{indent}    val v{i} = value > {i}\n" for i in range(lines))
        return f"{indent}fun {name}(\n{indent}    value: Int,\n{indent}): Int {{\n{body}{indent}    return value\n{indent}}}\n"
    return ("package app\n\nclass Screen(val items: List<Int>) {\n    init {\n" + local("check", "        ") +
            "        items.forEach { check(it) }\n    }\n\n    fun outer() = run {\n" + local("local", "        ") +
            "        local(3)\n    }\n\n    val handler = { x: Int ->\n" + local("inner", "        ") +
            "        inner(x)\n    }\n\n    fun total(): Int {\n        return items.sumOf { v ->\n" +
            local("inLambda", "            ") + "            inLambda(v)\n        }\n    }\n}\n\n"
            "fun use(s: Screen): Int {\n    return s.outer() + s.total()\n}\n")


def test_a_kotlin_local_function_is_a_part_of_the_code_that_holds_it(repo):
    repo.write("src/app/Screen.kt", kotlin_screen(40))
    repo.commit("initial")
    changed = kotlin_screen(40)
    for local in ("check", "inner", "inLambda"):
        at = changed.index(f"fun {local}(")
        changed = changed[:at] + changed[at:].replace("value > 20", "value > 21", 1)
    repo.write("src/app/Screen.kt", changed)
    locals_ = {"check", "local", "inner", "inLambda"}
    for budget in (600, 1500, 8000):
        doc = q.build_diff_context(repo.root, "", budget_tokens=budget)
        assert not [f for f in doc["fragments"] if f.get("symbol") in locals_], (budget, doc["fragments"])
    # A change inside a local function changes the function that holds it, and reaches its callers.
    impact = json.loads(q.build_impact(repo.root, ""))
    assert {(c["symbol"], tuple(k.get("symbol") for k in c["callers"])) for c in impact["changed"]
            if c["symbol"] == "total"} == {("total", ("use",))}, impact
    assert not [c for c in impact["changed"] if c["symbol"] in locals_], impact
