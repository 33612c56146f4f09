"""build_impact: a definition the change removes while other files still call it is reported as removed, with
its callers, in every language; in C and C++ with its header's prototype kept or removed with it."""

import json

import pytest

import _quarvel as q

C_UTIL = """#include "util.h"

int helper(int x) {
    return x + 1;
}

int other(int y) {
    return y * 2;
}
"""
C_HEADER = "int helper(int x);\nint other(int y);\n"
C_MAIN = '#include "util.h"\n\nint main(void) {\n    return helper(3);\n}\n'
C_REMOVED = C_UTIL.replace("int helper(int x) {\n    return x + 1;\n}\n\n", "")

CPP_SHAPE_HPP = "#pragma once\n\nclass Shape {\npublic:\n    double scaled(double f) const;\n    double area() const;\n};\n"
CPP_SHAPE_CPP = """#include "shape.hpp"

double Shape::scaled(double f) const {
    return area() * f;
}

double Shape::area() const {
    return 1.0;
}
"""
CPP_USE = '#include "shape.hpp"\n\ndouble twice(const Shape& s) {\n    return s.scaled(2.0);\n}\n'

PY_UTIL = "def helper(x):\n    return x + 1\n\n\ndef other(y):\n    return y * 2\n"
PY_MAIN = "from util import helper\n\n\ndef main():\n    return helper(3)\n"

# language: (files at the base, files the change rewrites, the removed definition (path, name, lines), its caller
# (path, symbol, site))
CASES = {
    "python": ({"util.py": PY_UTIL, "main.py": PY_MAIN}, {"util.py": "def other(y):\n    return y * 2\n"},
               ("util.py", "helper", "1-2"), ("main.py", "main", 5)),
    "c, prototype kept": ({"util.c": C_UTIL, "util.h": C_HEADER, "main.c": C_MAIN}, {"util.c": C_REMOVED},
                          ("util.c", "helper", "3-5"), ("main.c", "main", 4)),
    "c, prototype removed": ({"util.c": C_UTIL, "util.h": C_HEADER, "main.c": C_MAIN},
                             {"util.c": C_REMOVED, "util.h": "int other(int y);\n"},
                             ("util.c", "helper", "3-5"), ("main.c", "main", 4)),
    "c++ method, declaration removed": (
        {"shape.hpp": CPP_SHAPE_HPP, "shape.cpp": CPP_SHAPE_CPP, "use.cpp": CPP_USE},
        {"shape.hpp": CPP_SHAPE_HPP.replace("    double scaled(double f) const;\n", ""),
         "shape.cpp": CPP_SHAPE_CPP.replace("double Shape::scaled(double f) const {\n    return area() * f;\n}\n\n", "")},
        ("shape.cpp", "scaled", "3-5"), ("use.cpp", "twice", 4)),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_removed_definition_is_reported_with_its_callers(repo, case):
    base, change, (path, name, lines), (caller_path, caller_symbol, site) = CASES[case]
    for p, text in base.items():
        repo.write(p, text)
    repo.commit("initial")
    for p, text in change.items():
        repo.write(p, text)
    doc = json.loads(q.build_impact(repo.root, ""))
    removed = [(c["path"], c["symbol"], c["lines"]) for c in doc["changed"] if c["kind"] == "removed"]
    assert removed == [(path, name, lines)], doc
    [entry] = [c for c in doc["changed"] if c["kind"] == "removed"]
    callers = [(c["path"], c.get("symbol"), c["sites"]) for c in entry["callers"]]
    assert callers == [(caller_path, caller_symbol, [site])], callers
