"""build_impact: a name where a method, property or function is declared is no use of an import of the same
name. In every language the caller file imports the changed definition, declares members of that name, and
calls the definition from one function; only that function is a caller."""

import json

import pytest

import _quarvel as q

TS_STORE = "export function save(x: number): number {\n  return x + {step};\n}\n"
TS_MIXED = """import { save } from '../lib/store';

export class Box {
  save(v: number): number {
    return v;
  }
  async save2(v: number): Promise<number> {
    return v;
  }
}

export class Shelf {
  static async save(v: number): Promise<number> {
    return v;
  }
}

export class Drawer {
  public save<T>(
    v: T,
  ): T {
    return v;
  }
}

export interface Store {
  save(v: number): number;
  save?: number;
}

export const handlers = {
  save: 1,
  other(v: number) {
    return v;
  },
};

export const methods = {
  save(v: number) {
    return v;
  },
};

export function use(v: number): number {
  return save(v);
}
"""

JS_MIXED = """import { save } from '../lib/store.js';

export class Box {
  save(v) {
    return v;
  }
  static async *save2(v) {
    yield v;
  }
}

export class Shelf {
  get save() {
    return 1;
  }
}

export const handlers = { save: 1, other: 2 };

export const methods = {
  async save(v) {
    return v;
  },
};

export function use(v) {
  return save(v);
}
"""

PY_STORE = "def save(x):\n    return x + {step}\n"
PY_MIXED = """from lib.store import save


class Box:
    def save(self, v):
        return v


class Shelf:
    async def save(self, v):
        return v


def use(v):
    return save(v)
"""

GO_STORE = "package store\n\nfunc Save(x int) int {\n\treturn x + {step}\n}\n"
GO_MIXED = """package app

import . "example.com/m/lib/store"

type Box struct {
\tSave int
}

type Saver interface {
\tSave(v int) int
}

func (b *Box) Save(v int) int {
\treturn v
}

func Use(v int) int {
\treturn Save(v)
}
"""

KT_STORE = "package lib\n\nfun save(x: Int): Int {\n    return x + {step}\n}\n"
KT_MIXED = """package app

import lib.save

class Box {
    fun save(v: Int): Int {
        return v
    }
}

class Shelf(val save: Int) {
    val other: Int = 1
}

fun use(v: Int): Int {
    return save(v)
}
"""

CASES = {
    "typescript": ({"lib/store.ts": TS_STORE, "app/mixed.ts": TS_MIXED}, "lib/store.ts", "app/mixed.ts", "save"),
    "javascript": ({"lib/store.js": TS_STORE.replace("(x: number): number", "(x)"),
                    "app/mixed.js": JS_MIXED},
                   "lib/store.js", "app/mixed.js", "save"),
    "python": ({"lib/__init__.py": "", "lib/store.py": PY_STORE, "app/__init__.py": "", "app/mixed.py": PY_MIXED},
               "lib/store.py", "app/mixed.py", "save"),
    "go": ({"go.mod": "module example.com/m\n\ngo 1.21\n", "lib/store/store.go": GO_STORE, "app/mixed.go": GO_MIXED},
           "lib/store/store.go", "app/mixed.go", "Save"),
    "kotlin": ({"lib/Store.kt": KT_STORE, "app/Mixed.kt": KT_MIXED}, "lib/Store.kt", "app/Mixed.kt", "save"),
}


@pytest.mark.parametrize("language", sorted(CASES))
def test_a_declaration_of_the_same_name_is_no_caller(repo, language):
    files, store, mixed, name = CASES[language]
    for path, text in files.items():
        repo.write(path, text.replace("{step}", "1"))
    repo.commit("initial")
    repo.write(store, files[store].replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["path"] == store and c["symbol"] == name]
    callers = [(c["path"], c.get("symbol"), c["evidence"]) for c in changed["callers"]]
    assert callers == [(mixed, "use" if language != "go" else "Use", "resolved")], callers


TS_TERNARY = """import { save } from '../lib/store';

export function pick(ok: boolean, v: number): number {
  const r = ok ?
    save(v) :
    0;
  return r;
}
"""


def test_a_call_that_starts_a_line_inside_an_expression_is_a_caller(repo):
    """A ternary written with its operators at the line ends puts a call at the start of a line, followed by
    ":": inside an expression, never a declaration."""
    repo.write("lib/store.ts", TS_STORE.replace("{step}", "1"))
    repo.write("app/pick.ts", TS_TERNARY)
    repo.commit("initial")
    repo.write("lib/store.ts", TS_STORE.replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["path"] == "lib/store.ts" and c["symbol"] == "save"]
    callers = [(c["path"], c.get("symbol"), c["evidence"], c.get("sites")) for c in changed["callers"]]
    assert callers == [("app/pick.ts", "pick", "resolved", [5])], callers
