"""The arithmetic of the benchmark scripts, where a fault would silently give wrong figures: percentiles, and
the context quality guard's choice of cases and its recall."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import bench_context_recall as recall_bench  # noqa: E402
import bench_support  # noqa: E402


@pytest.mark.parametrize("values,p,expected", [
    ([], 50, None),
    ([7.0], 95, 7.0),
    ([5, 1, 4, 2, 3], 50, 3),
    ([5, 1, 4, 2, 3], 95, 5),          # p95 of five values is the largest
    ([1, 2, 3, 4], 50, 2),             # lower middle of an even count
    (list(range(1, 101)), 95, 95),
    (list(range(1, 101)), 100, 100),
    (list(range(100, 0, -1)), 95, 95),  # order of the input does not matter
])
def test_percentile_is_nearest_rank(values, p, expected):
    assert bench_support.percentile(values, p) == expected


def test_spread_reports_p50_p95_and_max():
    assert bench_support.spread([30, 10, 20]) == {"p50": 20, "p95": 30, "max": 30}


@pytest.mark.parametrize("path,language", [
    ("pkg/core.py", "python"),
    ("src/v4/core/util.ts", "typescript"),
    ("src/v4/core/util.d.ts", None),   # declaration output, not source
    ("v4/core/util.d.cts", None),
    ("v4/core/util.cjs", "javascript"),
    ("dist/app.min.js", None),
    ("src/lib.rs", "rust"),
    ("http2/frame.go", "go"),
    ("org/a/StringUtils.java", "java"),
    ("README.md", None),
    ("Cargo.toml", None),
])
def test_language_of(path, language):
    assert recall_bench.language_of(path) == language


def test_plan_cases_per_language_seeds_by_churn_and_bounds():
    changes = [
        ("M", "a/small.py", 3),
        ("M", "a/big.py", 90),
        ("D", "a/gone.py", 40),       # exists in the older tree: one of the change's files, never a seed
        ("A", "a/new.py", 500),       # absent from the older tree: neither
        ("M", "a/tie_b.py", 10),
        ("M", "a/tie_a.py", 10),
        ("M", "docs/guide.md", 50),   # not source
        ("M", "web/only.ts", 5),      # the only TypeScript file: no multi-file change in that language
    ]
    cases = recall_bench.plan_cases(changes, seeds=3, max_files=10)
    python_files = ["a/big.py", "a/gone.py", "a/small.py", "a/tie_a.py", "a/tie_b.py"]
    assert [seed for seed, _ in cases] == ["a/big.py", "a/tie_a.py", "a/tie_b.py"]
    for seed, others in cases:
        assert others == [p for p in python_files if p != seed]
    # a change with more files than the bound is passed over
    assert recall_bench.plan_cases(changes, seeds=3, max_files=4) == []


def test_recall_counts_each_other_file_once():
    assert recall_bench.recall(["a.py", "b.py", "x.py", "b.py"], ["a.py", "b.py", "c.py", "d.py"]) == (2, 0.5)
    assert recall_bench.recall(["seed.py"], ["a.py"]) == (0, 0.0)
    assert recall_bench.recall(["a.py"], []) == (0, None)


def test_summarize_mean_and_pooled():
    rows = [{"hits": 1, "others": ["a", "b"], "recall": 0.5},
            {"hits": 3, "others": ["a", "b", "c", "d", "e", "f"], "recall": 0.5},
            {"hits": 0, "others": ["a", "b"], "recall": 0.0}]
    s = recall_bench.summarize(rows)
    assert s["cases"] == 3 and s["hits"] == 4 and s["others"] == 10
    assert s["mean"] == pytest.approx(1.0 / 3.0)
    assert s["pooled"] == pytest.approx(0.4)


def test_compare_pairs_cases_by_repository_range_and_seed():
    def row(repo, rng, seed, hits, others=4):
        return {"repo": repo, "range": rng, "seed": seed, "hits": hits, "others": ["x"] * others,
                "recall": hits / others}
    before = [row("go", "a..b", "s1.go", 1), row("go", "a..b", "s2.go", 2), row("py", "c..d", "m.py", 0),
              row("py", "e..f", "gone.py", 4)]
    after = [row("py", "c..d", "m.py", 3), row("go", "a..b", "s2.go", 2), row("go", "a..b", "s1.go", 0),
             row("rs", "g..h", "new.rs", 1)]
    lines = recall_bench.compare(before, after)
    assert lines[0] == "== go: 2 cases; mean recall 0.375 -> 0.250; pooled 0.375 -> 0.250 (3 -> 2 of 8)"
    assert lines[1] == "== py: 1 cases; mean recall 0.000 -> 0.750; pooled 0.000 -> 0.750 (0 -> 3 of 4)"
    assert lines[2].startswith("== all: 3 cases;") and "(3 -> 5 of 12)" in lines[2]
    assert lines[3:5] == ["go         a..b s1.go: 1 -> 0 of 4", "py         c..d m.py: 0 -> 3 of 4"]
    assert lines[5] == "2 cases are in one run only (other repositories or options)"


def test_compare_reports_headless_bodies_when_counted():
    def row(seed, pieces, headless):
        return {"repo": "py", "range": "a..b", "seed": seed, "hits": 1, "others": ["x", "y"], "recall": 0.5,
                "through_pieces": pieces, "headless": headless}
    lines = recall_bench.compare([row("m.py", 3, 2), row("n.py", 1, 1)], [row("m.py", 3, 0), row("n.py", 2, 1)])
    assert lines[0].endswith("; headless bodies 3/4 (0.750) -> headless bodies 1/5 (0.200)")


@pytest.mark.parametrize("entries, candidates, expected", [
    # A piece of f (10-60) without f: headless; with f's first line in an entry (its signature): not.
    ([("a.py", 12, 30)], [("a.py", 10, 60, "function", False), ("a.py", 12, 30, "chunk", True)], (1, 1)),
    ([("a.py", 10, 11), ("a.py", 12, 30)],
     [("a.py", 10, 60, "function", False), ("a.py", 10, 11, "functionsignature", True),
      ("a.py", 12, 30, "chunk", True)], (1, 0)),
    # f shown whole (here in a merged entry): not shown through pieces.
    ([("a.py", 1, 60)], [("a.py", 10, 60, "function", True), ("a.py", 12, 30, "chunk", False)], (0, 0)),
    # Two pieces of one definition count it once; the piece belongs to the innermost definition, g.
    ([("a.py", 22, 30), ("a.py", 40, 50)],
     [("a.py", 10, 60, "function", False), ("a.py", 20, 35, "function", False), ("a.py", 22, 30, "chunk", True),
      ("a.py", 40, 50, "chunk", True)], (2, 2)),
    # A chunk outside every definition, or unselected, is no piece.
    ([("a.py", 1, 5)], [("a.py", 1, 5, "chunk", True), ("a.py", 10, 60, "function", False),
                        ("a.py", 12, 30, "chunk", False)], (0, 0)),
])
def test_headless_bodies(entries, candidates, expected):
    assert recall_bench.headless_bodies(entries, candidates) == expected


def test_change_files_reads_status_and_changed_lines(repo):
    repo.write("keep.py", "a = 1\nb = 2\n")
    repo.write("drop.py", "x = 1\n")
    repo.write("odd name.py", "y = 1\n")
    repo.write("blob.bin", b"\0\1\2")
    parent = repo.commit("old")
    repo.write("keep.py", "a = 10\nb = 20\nc = 3\n")
    (repo.path / "drop.py").unlink()
    repo.write("odd name.py", "y = 2\n")
    repo.write("new.py", "z = 1\n")
    repo.write("blob.bin", b"\0\1\3")
    commit = repo.commit("new")
    got = sorted(recall_bench.change_files(repo.root, parent, commit))
    assert got == [("A", "new.py", 1), ("D", "drop.py", 1), ("M", "blob.bin", 0), ("M", "keep.py", 5),
                   ("M", "odd name.py", 2)]
    assert bench_support.one_commit_ranges(repo.root) == [(parent, commit, "new")]
