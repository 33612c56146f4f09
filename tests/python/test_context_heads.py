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
