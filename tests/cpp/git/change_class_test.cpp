/*
 * Checks how a diff is cut into runs of changed lines and how each run, and the change as a whole,
 * is classed. A run holds neighbouring removed and added lines with the context line on either
 * side; the path picks the language rules by which the two sides are compared. One test goes from
 * raw diff text to runs, another from hand-built runs to a mechanical or not mechanical verdict,
 * and a third from hunk counts, changed lines and two flags to a reason. The tests share no state,
 * so they can run in any order.
 */
#include "git/change_class.hpp"

#include <gtest/gtest.h>

#include "git/changes.hpp"

#include <string>
#include <vector>

namespace quarvel {
namespace change_class_test {
namespace {

// One hand-made run with the verdict expected of it. An absent before or after means the run has
// no context line on that side, which is not the same as an empty line there.
struct MechCase {
    const char* name;
    const char* path;
    std::optional<std::string> before;
    std::vector<std::string> removed;
    std::vector<std::string> added;
    std::optional<std::string> after;
    bool mechanical;
};

// Many rows come in pairs that differ in one thing only, so a wrong rule shows up as one failing
// row. The first two rows share their edit, a shift from column 4 to 8: under a line at column 0
// the block stays one level deeper, but under a line at column 4 it turns from sibling into
// nested, so the verdict flips with the context alone.
TEST(ChangeClassification, MechanicalTable) {
    const std::optional<std::string> none;
    const MechCase cases[] = {
        {"py indent below col 0", "a.py", "x = 1", {"    y = 2", "    z = 3"}, {"        y = 2", "        z = 3"}, none, true},
        {"py indent below col 4", "a.py", "    x = 1", {"    y = 2", "    z = 3"}, {"        y = 2", "        z = 3"}, none, false},
        {"go trailing comment", "a.go", none, {"x := 1 // old"}, {"x := 1 // new words"}, none, true},
        {"go block comment", "a.go", none, {"x := 1 /* a"}, {"x := 1 /* b"}, none, true},
        {"sh hash inside word", "a.sh", none, {"echo a#b"}, {"echo a#c"}, none, false},
        {"sh free-standing hash", "a.sh", none, {"echo a # one"}, {"echo a # two"}, none, true},
        {"sh hash after semicolon", "a.sh", none, {"true;# one"}, {"true;# two"}, none, true},
        {"py hash anywhere", "a.py", none, {"x = 1#one"}, {"x = 1#two"}, none, true},
        {"py quotes", "a.py", none, {"x = 'abc'"}, {"x = \"abc\""}, none, true},
        {"js quotes", "a.js", none, {"x = 'abc'"}, {"x = \"abc\""}, none, true},
        {"escaped quote kept", "a.js", none, {"x = 'it\\'s'"}, {"x = \"it's\""}, none, false},
        {"include order", "a.c", none, {"#include <b.h>", "#include <a.h>"}, {"#include <a.h>", "#include <b.h>"}, none, true},
        {"import brace order", "a.ts", none, {"import { b, a } from 'x';"}, {"import { a, b } from \"x\";"}, none, true},
        {"import rename", "a.ts", none, {"import { b, a } from 'x';"}, {"import { a, c } from 'x';"}, none, false},
        {"py from import order", "a.py", none, {"from m import (b, a)"}, {"from m import a, b"}, none, true},
        {"multi-line import", "a.py", none, {"from m import (", "    b,", "    a,", ")"}, {"from m import (a, b)"}, none, true},
        {"trailing comma", "a.js", none, {"f(a, b,)"}, {"f(a, b)"}, none, true},
        {"py call trailing comma", "a.py", none, {"f(a, b,)"}, {"f(a, b)"}, none, true},
        {"py one-element tuple", "a.py", none, {"x = (1,)"}, {"x = (1)"}, none, false},
        {"ts semicolon before paren", "a.ts", none, {"foo()"}, {"foo();"}, std::string("(bar)()"), false},
        {"ts semicolon elsewhere", "a.ts", none, {"foo()"}, {"foo();"}, std::string("bar()"), true},
        {"ts line starting with paren", "a.ts", std::string("x"), {"let a = b", "(c)"}, {"let a = b;", "(c)"}, none, false},
        {"docstring after def", "a.py", std::string("def f():"), {"    \"\"\"Old doc.\"\"\""}, {"    \"\"\"New doc.\"\"\""}, none, true},
        {"multi-line docstring", "a.py", std::string("def f():"), {"    '''Old", "    text", "    '''"}, {"    '''New.'''"}, none, true},
        {"docstring elsewhere", "a.py", std::string("x = 1"), {"\"\"\"Old doc.\"\"\""}, {"\"\"\"New doc.\"\"\""}, none, false},
        {"blank and comment lines", "a.py", none, {}, {"", "# note"}, none, true},
        {"makefile whitespace", "Makefile", none, {"\tcc  -o x"}, {"\tcc -o x"}, none, true},
        {"makefile quotes", "Makefile", none, {"X = 'a'"}, {"X = \"a\""}, none, true},
        {"makefile hash is a token", "Makefile", none, {"x # one"}, {"x # two"}, none, false},
        {"code change", "a.go", none, {"x := f(1)"}, {"x := f(2)"}, none, false},
        {"yaml indent", "a.yml", std::string("a:"), {"  b: 1"}, {"    b: 1"}, none, true},
    };
    // Line numbers are left at their defaults, so the expected verdicts rest on path, context and
    // lines alone.
    for (const auto& c : cases) {
        ChangeRun run;
        run.path = c.path;
        run.before_context = c.before;
        run.after_context = c.after;
        run.removed_lines = c.removed;
        run.added_lines = c.added;
        // A failed row prints its name and the loop goes on, so one run reports every broken row.
        EXPECT_EQ(is_mechanical_change(run), c.mechanical) << c.name;
    }
}

TEST(ChangeClassification, SummarizeRuns) {
    // Four runs are expected: the two adds at the top, gone6, the old8 and new8 pair, and the
    // whole of the deleted file. The context line keep7 splits the second hunk into two runs.
    const std::string diff =
        "diff --git a/a.py b/a.py\n"
        "index 1..2 100644\n"
        "--- a/a.py\n"
        "+++ b/a.py\n"
        "@@ -0,0 +1,2 @@\n"
        "+top1\n"
        "+top2\n"
        "@@ -5,4 +7,3 @@ def f():\n"
        " keep5\n"
        "-gone6\n"
        " keep7\n"
        "-old8\n"
        "+new8\n"
        "\\ No newline at end of file\n"
        "diff --git \"a/d\\303\\251j\\303\\240.txt\" \"b/d\\303\\251j\\303\\240.txt\"\n"
        "--- \"a/d\\303\\251j\\303\\240.txt\"\n"
        "+++ /dev/null\n"
        "@@ -1 +0,0 @@\n"
        "-only\r\n";
    auto runs = summarize_diff_changes(diff);
    // Stops here on a wrong count, since the lines below index the vector.
    ASSERT_EQ(runs.size(), 4u);

    EXPECT_EQ(runs[0].path, "a.py");
    EXPECT_EQ(runs[0].old_start, 0u);  // adds at the very top keep old_start 0
    EXPECT_EQ(runs[0].new_start, 1u);
    EXPECT_EQ(runs[0].added_lines, (std::vector<std::string>{"top1", "top2"}));
    EXPECT_FALSE(runs[0].before_context.has_value());

    // A pure deletion sits after new-side line 7 (keep5 is new line 7).
    EXPECT_EQ(runs[1].removed_lines, std::vector<std::string>{"gone6"});
    EXPECT_EQ(runs[1].old_start, 6u);
    EXPECT_EQ(runs[1].new_start, 7u);
    EXPECT_EQ(runs[1].before_context, std::optional<std::string>("keep5"));
    EXPECT_EQ(runs[1].after_context, std::optional<std::string>("keep7"));

    EXPECT_EQ(runs[2].old_start, 8u);
    EXPECT_EQ(runs[2].new_start, 9u);
    EXPECT_EQ(runs[2].before_context, std::optional<std::string>("keep7"));
    // The marker about the missing newline follows new8 but is not a line of the file, so it must
    // not become context.
    EXPECT_FALSE(runs[2].after_context.has_value());

    // Deleted file: the new side is /dev/null, so the quoted old path names it.
    EXPECT_EQ(runs[3].path, "d\xC3\xA9j\xC3\xA0.txt");
    // The carriage return before the newline is dropped from the stored line.
    EXPECT_EQ(runs[3].removed_lines, std::vector<std::string>{"only"});
    EXPECT_EQ(runs[3].new_start, 0u);
}

TEST(ChangeClassification, SmallParsers) {
    // The tab reaches column 8 and the two spaces add 2.
    EXPECT_EQ(indent_width("\t  x"), 10u);
    // The two bytes C2 A0 make one column, so the width counts characters and not bytes.
    EXPECT_EQ(indent_width("\xC2\xA0x"), 1u);  // U+00A0 is white space
    // The extension is matched without regard to case.
    FamilyFlags py = family_flags_for_path("x/A.PY");
    EXPECT_TRUE(py.python && py.hash_anywhere && py.indentation && !py.c_comments);
    // A name that is only a dot and letters has no extension, so no language rule is switched on.
    EXPECT_EQ(family_flags_for_path(".py"), FamilyFlags{});
    // Parentheses and commas are dropped along with the sorting, which lets "(b, a)" and "a, b"
    // compare equal.
    auto sorted = sort_import_names(std::vector<std::string>{"from", "m", "import", "(", "b", ",", "a", ")"}, py);
    EXPECT_EQ(sorted, (std::vector<std::string>{"from", "m", "import", "a", "b"}));
}

// The order of the reasons matters as much as the reasons: inputs that fit several are used to
// show which one wins.
TEST(ChangeClassification, ReasonTable) {
    // Carries just the two counts; git::Hunk is passed to the same function further down.
    struct H {
        uint32_t old_count;
        uint32_t new_count;
    };
    using namespace change_classes;
    // Two hunks still count as a single-line change, because no count in them is above 1.
    const std::vector<H> single{{1, 1}, {0, 1}};
    const std::vector<H> multi{{1, 1}, {2, 1}};
    const std::vector<H> no_hunks;
    const std::vector<std::string> version{"version: 1.2.3", "  digest: sha256:0123456789abcdef"};
    const std::vector<std::string> call{"foo(bar)"};
    const std::vector<std::string> none;
    // These calls pin the precedence. The generated flag beats a multi-line change, missing hunks
    // and missing changed lines each beat the mechanical flag, and that flag beats the multi-line
    // reason.
    EXPECT_EQ(change_reason(true, multi, call, false), kGeneratedHeader);
    EXPECT_EQ(change_reason(false, no_hunks, call, true), kNoHunks);
    EXPECT_EQ(change_reason(false, multi, call, true), kMechanical);
    EXPECT_EQ(change_reason(false, multi, call, false), kMultiLine);
    EXPECT_EQ(change_reason(false, single, none, true), kNoDiffText);
    EXPECT_EQ(change_reason(false, single, version, false), kVersionEdits);
    EXPECT_EQ(change_reason(false, single, call, false), kSingleLine);
    std::vector<git::Hunk> hunks(1);
    hunks[0].old_count = 1;
    hunks[0].new_count = 3;
    EXPECT_EQ(change_reason(false, hunks, call, false), kMultiLine);
    // The numbers are pinned as well as the names, so renumbering a reason fails here.
    EXPECT_EQ(kMechanical.number, 4);
    EXPECT_EQ(kVersionEdits.number, 2);

    EXPECT_TRUE(matches_mechanical_line("  newTag: abc"));
    EXPECT_TRUE(matches_mechanical_line("image = \"x\""));
    EXPECT_TRUE(matches_mechanical_line("uses: actions/checkout@v4.1.7"));
    // A bare word of ten hex digits is enough, with no key before it.
    EXPECT_TRUE(matches_mechanical_line("pin deadbeef12"));
    // Three hex digits after the prefix are too few to pass as a digest.
    EXPECT_FALSE(matches_mechanical_line("x = sha256:abc"));
    EXPECT_FALSE(matches_mechanical_line("return foo(bar)"));
}

}  // namespace
}  // namespace change_class_test
}  // namespace quarvel
