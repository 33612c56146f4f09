"""Files whose text made the engine's patterns backtrack, one match call then running for many seconds where
no deadline could stop it: blank lines inside a Swift or PHP function, spaces after a C++ class head, blank
lines after a C# class head, lines of one bare word in Dart, Java and Kotlin (a Java file that is only a
candidate of discovery included), lines of "public" in a Markdown file on the impact road, an unchanged
JavaScript caller full of "import " words, a Cargo.toml of inline tables never closed. Each, at four times
the size that once took seconds, answers within its timeout and a margin (or completes before it)."""

import json
import time

import pytest

import _quarvel as q
import sanitized_run

TIMEOUT = 2
# Allowed past the timeout: a bound for a loaded machine and the unoptimised sanitized module, far below the
# tens of seconds these files took.
MARGIN_SECS = 2.5 if sanitized_run.SANITIZED else 1.5


def lines(unit, count):
    return unit * count


# (name, road, files of the first commit, files the second commit writes)
CASES = [
    ("swift_blank_lines", "context",
     {"Sources/A.swift": "func first() {\n" + lines("\n", 80000) + "}\nfunc second() {}\n"},
     {"Sources/A.swift": "func first() {\n" + lines("\n", 80000) + "}\nfunc second() { }\n"}),
    ("swift_indented_lines", "context",
     {"Sources/A.swift": "func first() {\n" + lines("    \n", 20000) + "}\nfunc second() {}\n"},
     {"Sources/A.swift": "func first() {\n" + lines("    \n", 20000) + "}\nfunc second() { }\n"}),
    ("php_blank_lines", "context",
     {"src/a.php": "<?php\nfunction first() {\n" + lines("\n", 80000) + "}\nfunction second() {}\n"},
     {"src/a.php": "<?php\nfunction first() {\n" + lines("\n", 80000) + "}\nfunction second() { }\n"}),
    ("cpp_class_head_spaces", "context",
     {"src/a.hpp": "class A :" + lines(" ", 160000) + "\nint f();\n"},
     {"src/a.hpp": "class A :" + lines(" ", 160000) + "\nint g();\n"}),
    ("csharp_blank_lines", "context",
     {"src/A.cs": "public class A {\n" + lines("\n", 4000) + "}\npublic class B { }\n"},
     {"src/A.cs": "public class A {\n" + lines("\n", 4000) + "}\npublic class B { int x; }\n"}),
    ("dart_bare_words", "context",
     {"lib/a.dart": "class A {\n" + lines("word\n", 16000) + "}\nvoid main() {}\n"},
     {"lib/a.dart": "class A {\n" + lines("word\n", 16000) + "}\nvoid main() { }\n"}),
    ("kotlin_bare_words", "context",
     {"src/A.kt": lines("word\n", 16000) + "fun main() {}\n"},
     {"src/A.kt": lines("word\n", 16000) + "fun main() { }\n"}),
    # The hostile Java file is not changed: it is read as a candidate of discovery of the other one.
    ("java_candidate_bare_words", "context",
     {"src/p/Big.java": "package p;\n" + lines("word\n", 16000) + "class Big {}\n",
      "src/p/Small.java": "package p;\nclass Small { Big big; }\n"},
     {"src/p/Small.java": "package p;\nclass Small { Big big; int x; }\n"}),
    ("markdown_public_lines", "impact",
     {"README.md": "# Notes\n" + lines("public\n", 16000)},
     {"README.md": "# Notes\n" + lines("public\n", 16000) + "end\n"}),
    ("javascript_caller_import_words", "impact",
     {"src/a.js": "export function run() { return 1; }\n",
      "src/b.js": "import { run } from './a';\n" + lines("import ", 16000) + "\nrun();\n"},
     {"src/a.js": "export function run() { return 2; }\n"}),
    ("cargo_unclosed_inline_tables", "impact",
     {"Cargo.toml": "[package]\nname = \"a\"\n[dependencies]\n" + lines("a = {\n", 16000),
      "src/lib.rs": "pub fn run() {}\n"},
     {"Cargo.toml": "[package]\nname = \"b\"\n[dependencies]\n" + lines("a = {\n", 16000)}),
]


def run_road(road, root):
    if road == "context":
        result = q.build_diff_context(root, "HEAD~1..HEAD", timeout=TIMEOUT)
        return result.get("coverage", {}).get("limit_reasons", [])
    return json.loads(q.build_impact(root, "HEAD~1..HEAD", timeout=TIMEOUT)).get("limits", [])


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_hostile_file_answers_within_the_timeout(repo, case):
    _, road, first, second = case
    for path, text in first.items():
        repo.write(path, text)
    repo.commit()
    for path, text in second.items():
        repo.write(path, text)
    repo.commit()
    started = time.monotonic()
    reasons = run_road(road, repo.root)
    elapsed = time.monotonic() - started
    assert elapsed < TIMEOUT + MARGIN_SECS, (elapsed, reasons)
