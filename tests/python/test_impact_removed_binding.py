"""build_impact: a removed definition's callers are the lines that still bind to it by the language's rules. In C a
name that stays defined where the caller binds to it (another file's definition with external linkage, a
`static inline` function or a function-like macro of a header the caller includes) is no removal; a prototype,
another file's `static` function, a member or a variable of the name keeps nothing alive and is no caller; a
mention in a comment or a docstring is no caller."""

import json

import pytest

import _quarvel as q

UTIL_C = """#include "util.h"

int log_at(int level) {
    return level + 1;
}

int other(int y) {
    return y * 2;
}
"""
UTIL_C_AFTER = UTIL_C.replace("int log_at(int level) {\n    return level + 1;\n}\n\n", "")
UTIL_H = "int log_at(int level);\nint other(int y);\n"
MAIN_C = '#include "util.h"\n\nint main(void) {\n    return log_at(3);\n}\n'

# case: (files at the base, files the change writes, the removed entries as (path, symbol, [(caller path, sites)]))
CASES = {
    "static inline in the included header": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER,
         "util.h": "static inline int log_at(int level) {\n    return level + 1;\n}\nint other(int y);\n"},
        []),
    "function-like macro in the included header": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER, "util.h": "#define log_at(level, ...) other(level)\nint other(int y);\n"},
        []),
    "macro in a header the caller includes through another header": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C, "log.h": "#define log_at(level) (level)\n"},
        {"util.c": UTIL_C_AFTER, "util.h": '#include "log.h"\nint other(int y);\n'},
        []),
    "external definition in another file": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER, "log.c": '#include "util.h"\n\nint log_at(int level) {\n    return level;\n}\n'},
        []),
    "static inline in a header the caller does not include": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER, "fast.h": "static inline int log_at(int level) {\n    return level;\n}\n"},
        [("util.c", "log_at", [("main.c", [4])])]),
    "another file's static function": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER, "log.c": "static int log_at(int level) {\n    return level;\n}\n"},
        [("util.c", "log_at", [("main.c", [4])])]),
    "a definition in another language": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER, "tools/log.py": "def log_at(level):\n    return level\n"},
        [("util.c", "log_at", [("main.c", [4])])]),
    "a member of the name in the header": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C},
        {"util.c": UTIL_C_AFTER,
         "util.h": "struct sink {\n    int (*log_at)(int level);\n};\nint log_at(int level);\nint other(int y);\n"},
        [("util.c", "log_at", [("main.c", [4])])]),
    "a prototype in the calling file": (
        {"util.c": UTIL_C, "main.c": "int log_at(int level);\n\nint main(void) {\n    return log_at(3);\n}\n"},
        {"util.c": UTIL_C_AFTER},
        [("util.c", "log_at", [("main.c", [4])])]),
    "members, variables and comments are no callers": (
        {"util.c": UTIL_C, "util.h": UTIL_H, "main.c": MAIN_C, "use.c": """#include "util.h"

struct sink {
    int log_at;
};

/* Each sink once called
 * log_at( before it wrote;
   log_at( is gone now */
int count(struct sink *s, struct sink t) {
    int log_at = s->log_at + t.log_at;
    return log_at + 1;
}

int name(void) {
    return sizeof("log_at(") + 0; // log_at(
}
"""},
        {"util.c": UTIL_C_AFTER},
        [("util.c", "log_at", [("main.c", [4])])]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_removal_stands_where_callers_bind_to_no_other_definition(repo, case):
    base, change, expected = CASES[case]
    for p, text in base.items():
        repo.write(p, text)
    repo.commit("initial")
    for p, text in change.items():
        repo.write(p, text)
    repo.git("add", "-A")
    doc = json.loads(q.build_impact(repo.root, ""))
    removed = [(c["path"], c["symbol"], [(e["path"], e["sites"]) for e in c["callers"]])
               for c in doc["changed"] if c["kind"] == "removed"]
    assert removed == expected, doc


PY_UTIL = "def helper(x):\n    return x + 1\n\n\ndef other(y):\n    return y * 2\n"
PY_MAIN = '''from util import helper


def main():
    """Runs
    helper(3) once, as it did.
    """
    return helper(3)


def note():
    """helper(3) is called above."""
    return 0
'''


def test_a_docstring_naming_a_removed_function_is_no_caller(repo):
    repo.write("util.py", PY_UTIL)
    repo.write("main.py", PY_MAIN)
    repo.commit("initial")
    repo.write("util.py", "def other(y):\n    return y * 2\n")
    doc = json.loads(q.build_impact(repo.root, ""))
    [entry] = [c for c in doc["changed"] if c["kind"] == "removed"]
    assert [(c["path"], c.get("symbol"), c["sites"]) for c in entry["callers"]] == [("main.py", "main", [8])], entry


RUN_HPP = "#pragma once\n\nnamespace a {\nint run(int x);\n}\n"
RUN_CPP = '#include "run.hpp"\n\nnamespace a {\nint run(int x) {\n    return x;\n}\n}\n'
RUN_USE = """#include "run.hpp"
#include "other.hpp"

int use(b::Worker& w) {
    int x = b::run(1) + w.run(2);
    return x + a::run(3);
}

namespace a {
int near() {
    return run(4);
}
}
"""
OTHER_HPP = "#pragma once\n\nnamespace b {\nint run(int x);\nstruct Worker {\n    int run(int x);\n};\n}\n"

SHAPE_HPP = "#pragma once\n\nclass Shape {\npublic:\n    double scaled(double f) const;\n};\n"
SHAPE_CPP = '#include "shape.hpp"\n\ndouble Shape::scaled(double f) const {\n    return f;\n}\n'
SHAPE_USE = """#include "shape.hpp"

double scaled(double f);

double twice(const Shape& s) {
    return s.scaled(2.0) + scaled(3.0);
}
"""


def test_a_cpp_call_is_hung_on_the_removed_function_its_scope_names(repo):
    for p, text in {"run.hpp": RUN_HPP, "run.cpp": RUN_CPP, "use.cpp": RUN_USE, "other.hpp": OTHER_HPP,
                    "shape.hpp": SHAPE_HPP, "shape.cpp": SHAPE_CPP, "shape_use.cpp": SHAPE_USE}.items():
        repo.write(p, text)
    repo.commit("initial")
    repo.write("run.cpp", '#include "run.hpp"\n')
    repo.write("shape.cpp", '#include "shape.hpp"\n')
    doc = json.loads(q.build_impact(repo.root, ""))
    removed = {c["symbol"]: sorted((e["path"], e["sites"]) for e in c["callers"])
               for c in doc["changed"] if c["kind"] == "removed"}
    assert removed == {"run": [("use.cpp", [6]), ("use.cpp", [11])], "scaled": [("shape_use.cpp", [6])]}, doc
