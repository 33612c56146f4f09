"""What the finished selection frees is spent again: no definition is shown through its signature alone while
the budget left holds it whole, whatever the budget. The budget left is reckoned on the entries shown, as the
assembly makes them (fragments of a file that follow one another make one entry)."""

import _quarvel as q

# What one entry costs beside its text, and the change's header, as the selection counts them.
ENTRY_TOKENS = 40
HEADER_TOKENS = 24 + 4 + 8


def _step(k):
    lines = "".join(f"        let v{j} = value.wrapping_mul({j + k}) ^ map.len() as u64;\n" for j in range(2))
    return f"    pub fn step_{k}(value: u64, map: &HashMap<u64, u64>) -> u64 {{\n{lines}        v0 + v1\n    }}\n\n"


def _module(changed):
    # A long module: a `use` line at its top, thirty small functions, a short function whose body changes,
    # and sixty more small functions.
    text = "pub mod parsing {\n"
    text += "    use std::collections::BTreeMap as HashMap;\n" if changed else "    use std::collections::HashMap;\n"
    text += "".join(_step(k) for k in range(30))
    text += "    pub fn target(value: u64, map: &HashMap<u64, u64>) -> u64 {\n        let mut total = 0;\n"
    text += "".join(f"        total += step_{k}(value, map);\n" for k in range(4))
    text += ("".join(f"        total += {j} * value;\n" for j in range(8)) if changed else "        total += 1;\n")
    text += "".join(f"        total ^= helper_{k}::work_{k}(total);\n" for k in range(8))
    text += "        total\n    }\n\n"
    text += "".join(_step(k) for k in range(30, 90))
    return text + "}\n"


def test_tokens_the_tidying_frees_show_definitions_whole(repo):
    # The module is too long to show whole: its changed lines come as an excerpt from its first line to the
    # change in `target`, and `target` comes whole, the two sharing lines until the finished selection is
    # tidied (every line shown once), which frees the tokens of the shared lines. The small functions compete
    # for the rest, whole where they fit and through their signatures where they do not; the freed tokens, and
    # the entry tokens of what the assembly shows as one entry, must show some of those whole.
    for k in range(8):
        body = "".join(f"    let x{j} = value.rotate_left({j}) ^ {k * 31 + j};\n" for j in range(10))
        repo.write(f"src/helper_{k}.rs", f"pub fn work_{k}(\n    value: u64,\n) -> u64 {{\n{body}    x0 ^ x9\n}}\n")
    repo.write("src/lib.rs", _module(False))
    repo.commit("init")
    text = _module(True)
    repo.write("src/lib.rs", text)
    lines = text.splitlines()
    definitions = {}
    for number, line in enumerate(lines, 1):
        if line.startswith("    pub fn step_"):
            definitions[number] = q.count_tokens("\n".join(lines[number - 1:number + 4])) + ENTRY_TOKENS
    checked = 0
    for budget in range(6500, 10001, 250):
        result = q.build_diff_context(repo.root, "", budget_tokens=budget)
        entries = result["fragments"]
        used = sum(q.count_tokens(e.get("content") or "") + ENTRY_TOKENS for e in entries)
        left = budget - HEADER_TOKENS - q.count_tokens("src/lib.rs\n") - used
        for e in entries:
            first = int(e["lines"].split("-")[0])
            if e["path"] != "src/lib.rs" or "signature" not in e["kind"] or first not in definitions:
                continue
            checked += 1
            alone = q.count_tokens(e.get("content") or "") + ENTRY_TOKENS
            assert definitions[first] > left + alone, (budget, first, definitions[first], left, alone)
    assert checked > 0
