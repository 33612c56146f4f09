"""A changed piece of a definition is shown with the line that names the definition, every changed line lies in
an entry marked changed, and no two entries share a line."""

import _quarvel as q


def _entries(result):
    out = []
    for f in result["fragments"]:
        first, last = (int(n) for n in f["lines"].split("-"))
        out.append((f["path"], first, last, f.get("role")))
    return out


def _holds(entries, path, line, role=None):
    return any(p == path and a <= line <= b and (role is None or r == role) for p, a, b, r in entries)


def _no_shared_lines(entries):
    seen = {}
    for p, a, b, _ in entries:
        for line in range(a, b + 1):
            assert (p, line) not in seen, (p, line, entries)
            seen[(p, line)] = True


def _c_functions(n):
    def fn(name):
        body = "".join(f"    total += compute_{name}_{i}(value, {i});\n" for i in range(n))
        return f"static int\n{name}(int value,\n        int other)\n{{\n    int total = 0;\n{body}    return total;\n}}\n\n"
    return "#include <stdio.h>\n\n" + fn("alpha") + fn("beta") + fn("gamma")


def test_changed_pieces_come_with_their_heads(repo):
    # Three changes, each shown through a piece of a definition: two C functions changed deep inside, a Rust
    # function changed inside its parameter list, and the two arrow functions a TypeScript constant holds.
    repo.write("lib.c", _c_functions(22))
    params = "".join(f"    sample_{i}: f64,\n" for i in range(3))
    body = "".join(f"    total += weights[{i}] * sample_{i % 3};\n" for i in range(40))
    rust = ("use std::collections::HashMap;\n\npub fn combine(\n" + params +
            "    weights: &[f64],\n    names: &HashMap<String, usize>,\n    limit: usize,\n) -> f64 {\n"
            "    let mut total = 0.0;\n" + body + "    if names.len() > limit {\n        total /= 2.0;\n    }\n"
            "    total\n}\n")
    repo.write("lib.rs", rust)
    arrow = ("      const started = Date.now();\n      const body = req.body;\n"
             "      const parsed = JSON.parse(body);\n      return { status: 200, body: parsed, took: 1 };\n")
    ts = ("import { Request, Response } from \"./types\";\n\nexport type Handler = (req: Request) => Response;\n\n"
          "export const handle: Handler = process.env.FAST\n  ? (req) => {\n" + arrow + "    }\n"
          "  : (req) => {\n" + arrow + "    };\n")
    repo.write("handlers.ts", ts)
    repo.commit("init")
    repo.write("lib.c", _c_functions(22).replace("compute_alpha_15(value, 15)", "compute_alpha_15(value, 16)")
               .replace("compute_beta_16(value, 16)", "compute_beta_16(value, 17)"))
    repo.write("lib.rs", rust.replace("    limit: usize,", "    limit: u32,"))
    repo.write("handlers.ts", ts.replace("status: 200", "status: 201"))
    for budget in (8000, 32000):
        entries = _entries(q.build_diff_context(repo.root, "", budget_tokens=budget))
        heads = [("lib.c", 4), ("lib.c", 34), ("lib.rs", 3), ("handlers.ts", 5)]
        missing = [h for h in heads if not _holds(entries, *h)]
        assert not missing, (budget, missing, entries)
        _no_shared_lines(entries)


def _changed_line_entries(entries, path, line):
    return [e for e in entries if e[0] == path and e[1] <= line <= e[2]]


def _expect_head_with_change(entries, path, first, changed, budget):
    """The entry that shows the changed line is marked changed, and an entry marked changed holds the
    definition's first line; when the change lies in the signature (`first` within a few lines), one entry
    holds both."""
    shown = _changed_line_entries(entries, path, changed)
    if not shown:
        return False
    assert shown[0][3] == "changed", (budget, path, changed, entries)
    assert _holds(entries, path, first, "changed"), (budget, path, first, changed, entries)
    return True


def _callers(repo, count, call, ext, make):
    for i in range(count):
        repo.write(f"use_{i}{ext}", make(i, call))


def test_a_change_in_a_parameter_list_comes_with_the_whole_head_at_every_budget(repo):
    # A Rust function whose change is in the middle of its nine-line parameter list, and a TypeScript method
    # whose change is in its parameter list, each with a long body and callers competing for the budget: the
    # changed excerpt starts on the definition's first line (never inside the signature), in one entry
    # marked changed, whatever the budget.
    params = "".join(f"    sample_{i}: f64,\n" for i in range(8))
    body = "".join(f"    total += weights[{i}] * sample_{i % 8};\n" for i in range(60))
    rust = ("pub struct Mixer;\n\npub fn combine(\n" + params + "    limit: usize,\n) -> f64 {\n"
            "    let mut total = 0.0;\n" + body + "    total\n}\n")
    ts_params = "".join(f"    option{i}: number,\n" for i in range(8))
    ts_body = "".join(f"    total += option{i % 8} * {i};\n" for i in range(60))
    ts = ("export class Mixer {\n  combine(\n" + ts_params + "  ): number {\n    let total = 0;\n" + ts_body +
          "    return total;\n  }\n}\n")
    repo.write("src/mix.rs", rust)
    repo.write("src/mixer.ts", ts)
    _callers(repo, 40, "combine", ".rs", lambda i, c: "use crate::mix::combine;\n\npub fn caller_%d(w: &[f64]) -> f64 {\n"
             "    let x = %s(%s w, 3);\n    x * %d.0\n}\n" % (i, c, "1.0, " * 8, i))
    _callers(repo, 40, "combine", ".ts", lambda i, c: "import { Mixer } from \"./src/mixer\";\n\nexport function caller%d(m: Mixer) {\n"
             "  return m.%s(%s);\n}\n" % (i, c, ", ".join(str(k) for k in range(8))))
    repo.commit("init")
    repo.write("src/mix.rs", rust.replace("    sample_6: f64,", "    sample_6: f32,"))
    repo.write("src/mixer.ts", ts.replace("    option6: number,", "    option6: bigint,"))
    shown = 0
    for budget in list(range(400, 3000, 150)) + [8000, 32000]:
        entries = _entries(q.build_diff_context(repo.root, "", budget_tokens=budget))
        shown += _expect_head_with_change(entries, "src/mix.rs", 3, 10, budget)
        shown += _expect_head_with_change(entries, "src/mixer.ts", 2, 9, budget)
        for path, first, changed in (("src/mix.rs", 3, 10), ("src/mixer.ts", 2, 9)):
            if _changed_line_entries(entries, path, changed):
                entry = _changed_line_entries(entries, path, changed)[0]
                assert entry[1] <= first, (budget, path, entries)
        _no_shared_lines(entries)
    assert shown >= 20


def test_a_change_deep_in_a_long_function_keeps_its_head_while_the_budget_has_room(repo):
    # Two changes inside long C functions of one file and one inside a 170-line Python function, in a commit
    # that also changes forty callers (each calling a helper of its own): the change's own pieces fill much of
    # the budget and the helpers compete for the rest. At 8,000 and 32,000 tokens every changed piece comes
    # with its function's first line in an entry marked changed.
    body = "".join(f"    total += step_{i}(value, {i})\n" for i in range(165))
    py = "import math\n\n\ndef process(value, other):\n    total = 0\n" + body + "    return total\n"

    def user(i, k):
        return (f"from proc import process\nfrom helper_{i} import helper_{i}\n\n\ndef use_{i}(v):\n"
                f"    first = helper_{i}(v, {k})\n    return process(first, {i}) + {k}\n")

    repo.write("lib.c", _c_functions(40))
    repo.write("proc.py", py)
    for i in range(40):
        repo.write(f"user_{i}.py", user(i, 1))
        repo.write(f"helper_{i}.py", f"def helper_{i}(value, scale):\n" +
                   "".join(f"    value = value * scale + {j}\n" for j in range(12)) + "    return value\n")
    repo.commit("init")
    repo.write("lib.c", _c_functions(40).replace("compute_alpha_25(value, 25)", "compute_alpha_25(value, 26)")
               .replace("compute_gamma_30(value, 30)", "compute_gamma_30(value, 31)"))
    repo.write("proc.py", py.replace("step_120(value, 120)", "step_120(value, 121)"))
    for i in range(40):
        repo.write(f"user_{i}.py", user(i, 2))
    repo.commit("change")
    lines_c = _c_functions(40).splitlines()
    alpha = lines_c.index("alpha(int value,") + 1
    gamma = lines_c.index("gamma(int value,") + 1
    changed_alpha = next(i for i, t in enumerate(lines_c) if "compute_alpha_25(" in t) + 1
    changed_gamma = next(i for i, t in enumerate(lines_c) if "compute_gamma_30(" in t) + 1
    changed_py = next(i for i, t in enumerate(py.splitlines()) if "step_120(" in t) + 1
    for budget in (8000, 32000):
        entries = _entries(q.build_diff_context(repo.root, "HEAD~1..HEAD", budget_tokens=budget))
        assert _expect_head_with_change(entries, "lib.c", alpha - 1, changed_alpha, budget)
        assert _expect_head_with_change(entries, "lib.c", gamma - 1, changed_gamma, budget)
        assert _expect_head_with_change(entries, "proc.py", 4, changed_py, budget)
        _no_shared_lines(entries)
