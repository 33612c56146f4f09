"""What a context reaches around its change: whole definitions rather than their bare signatures, the files
that use a changed name under the discovery allowance, and the same discovery on every road."""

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
