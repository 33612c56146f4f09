// The impact analysis from a scored change to its report: the revisions and indices it starts from, the
// changed definitions, screening, fixtures, notes, contracts and unanalysed files, on synthetic fragments
// and on small real repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "git/runner.hpp"
#include "support/repo_fixture.hpp"
#include "impact/analyse.hpp"
#include "impact/analysis_inputs.hpp"
#include "impact/callers.hpp"
#include "impact/changed_definitions.hpp"
#include "impact/contracts.hpp"
#include "impact/definition_notes.hpp"
#include "impact/definition_shape.hpp"
#include "impact/diff_membership.hpp"
#include "impact/file_notes.hpp"
#include "impact/name_evidence.hpp"
#include "impact/predicates.hpp"
#include "impact/run_impact.hpp"
#include "impact/screening.hpp"
#include "impact/signature_pieces.hpp"
#include "impact/symbol_impact.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace analysis_test {
namespace {

using namespace quarvel::repo_fixture;

// Builds a fragment whose id comes from its path and line range, so two fragments with the same
// path and range get equal ids. The default content suits tests that depend on position and kind
// rather than on text.
Fragment frag(const std::string& path, uint32_t start, uint32_t end, FragmentKind kind,
              std::optional<std::string> symbol, std::string content = "x\n") {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(path), start, end);
    f.content = make_shared_string(std::move(content));
    f.kind = kind;
    f.symbol = std::move(symbol);
    return f;
}

ChangeRun hunk(std::string path, uint32_t new_start, std::vector<std::string> removed, std::vector<std::string> added,
               uint32_t old_start = 0) {
    ChangeRun h;
    h.path = std::move(path);
    h.new_start = new_start;
    h.old_start = old_start ? old_start : new_start;
    // Both counts are read before the vectors are moved from below. Setting them after the moves
    // would read the sizes of moved-from vectors, and the counts would no longer match the lines.
    h.removed_count = static_cast<uint32_t>(removed.size());
    h.added_count = static_cast<uint32_t>(added.size());
    h.removed_lines = std::move(removed);
    h.added_lines = std::move(added);
    return h;
}

// The base and the commit range are derived separately. The base is the left end of the range,
// while a commit range appears in these cases only when there are at least two commits and a
// revision other than plain HEAD.
TEST(ImpactInputsTest, RevisionsFromTheRange) {
    struct Case {
        std::optional<std::string> range;
        uint64_t commits;
        std::string base;
        std::optional<std::pair<std::string, std::string>> commit_range;
    };
    // The same text "A..B" gives no commit range for one commit but the pair A and B for two. A
    // missing right end, as in "A..", and a single revision "X" both run up to HEAD.
    const Case cases[] = {
        {std::nullopt, 5, "HEAD", std::nullopt},
        {"HEAD", 5, "HEAD", std::nullopt},
        {"A..B", 1, "A", std::nullopt},
        {"A..B", 2, "A", std::pair<std::string, std::string>{"A", "B"}},
        {"A...B", 3, "A", std::pair<std::string, std::string>{"A", "B"}},
        {"A..", 2, "A", std::pair<std::string, std::string>{"A", "HEAD"}},
        {"X", 3, "X", std::pair<std::string, std::string>{"X", "HEAD"}},
    };
    for (const Case& c : cases) {
        const RangeRevisions r = derive_range_revisions(c.range, c.commits);
        EXPECT_EQ(r.base, c.base) << c.range.value_or("<none>");
        EXPECT_EQ(r.commit_range, c.commit_range) << c.range.value_or("<none>");
    }
}

TEST(ImpactInputsTest, ManifestDirectoriesAreCaseSensitive) {
    // Two of the five paths must be left out. "web/Package.json" differs from the manifest name in
    // case, and "docs/setup.py.txt" only begins with one, so the whole file name has to match.
    const V paths = {"package.json", "web/Package.json", "svc/go.mod", "a/b/build.gradle.kts", "docs/setup.py.txt"};
    const StringSet dirs = manifest_directories(paths);
    EXPECT_EQ(dirs.size(), 3u);
    // A manifest at the repository root is recorded under the empty string, not under "." or "/".
    EXPECT_TRUE(dirs.contains(""));
    EXPECT_TRUE(dirs.contains("svc"));
    EXPECT_TRUE(dirs.contains("a/b"));
}

TEST(ImpactShapeTest, DecoratorsIndentAndOwners) {
    // Decorator lines and blank lines are skipped, so the indentation is that of the `def` line,
    // 4, and not that of the decorator, 2. Text with nothing but decorators falls back to 0, as
    // the next check shows.
    EXPECT_EQ(code_line_indent("  @dec\n\n    def f():\n"), 4u);
    EXPECT_EQ(code_line_indent("@a\n  @b\n\n"), 0u);
    // Blank lines after the decorators go with them, but the indentation of the first code line is
    // kept, because the owner tests read it to tell members from top-level code.
    EXPECT_EQ(strip_leading_decorators("@a\n\n  def f():\n    pass\n"), "  def f():\n    pass\n");
    EXPECT_EQ(strip_leading_decorators("@a\n  \n"), "");

    // A method below a class whose fragment covers only its header: the later class above it owns it.
    const Fragment a = frag("m.py", 1, 2, FragmentKind::Class, "A", "class A:\n    x = 1\n");
    const Fragment b = frag("m.py", 5, 6, FragmentKind::Class, "B", "class B:\n    y = 1\n");
    const Fragment m = frag("m.py", 8, 9, FragmentKind::Function, "run", "    def run(self):\n        pass\n");
    const Fragment top = frag("m.py", 11, 12, FragmentKind::Function, "top", "def top():\n    pass\n");
    const std::vector<const Fragment*> file = {&a, &b, &m, &top};
    EXPECT_EQ(enclosing_type_fragment(m, file), &b);
    EXPECT_TRUE(is_member_definition(m, file));
    EXPECT_EQ(enclosing_type_fragment(top, file), nullptr);
    EXPECT_FALSE(is_member_definition(top, file));

    // A Kotlin extension function counts as a member because of the receiver in its head,
    // `String.`, even though it stands at column 0 and no type in the file encloses it.
    const Fragment ext = frag("k.kt", 1, 1, FragmentKind::Function, "greet", "fun String.greet() = 1\n");
    EXPECT_TRUE(is_member_definition(ext, std::vector<const Fragment*>{&ext}));
    const Fragment impl = frag("r.rs", 1, 10, FragmentKind::Impl, "S", "impl S {\n");
    const Fragment method = frag("r.rs", 2, 4, FragmentKind::Function, "go", "    fn go() {}\n");
    EXPECT_EQ(enclosing_type_fragment(method, std::vector<const Fragment*>{&impl, &method}), nullptr);
    EXPECT_TRUE(is_member_definition(method, std::vector<const Fragment*>{&impl, &method}));

    const Fragment holder = frag("o.js", 1, 5, FragmentKind::Variable, "api", "const api = {\n  get() {}\n};\n");
    const Fragment call = frag("o.js", 1, 5, FragmentKind::Variable, "x", "const x = make({\n");
    const Fragment inner = frag("o.js", 2, 2, FragmentKind::Function, "get");
    EXPECT_TRUE(is_object_literal_holder(inner, holder));
    EXPECT_FALSE(is_object_literal_holder(inner, call));
}

TEST(ImpactSignatureTest, HeadsAndParts) {
    // The head starts after the decorator and runs over the line break inside the parentheses
    // until the signature is complete, keeping the line break and indentation as written.
    EXPECT_EQ(signature_head("@app.get('/')\ndef f(a,\n      b):\n    return 1\n"), "def f(a,\n      b):");
    // An arrow function's head stops at `=>` and drops the brace, whereas the plain function in
    // the next check keeps its `{`. Code that compares heads has to expect both forms.
    EXPECT_EQ(signature_head("const f = (a) => {\n  return a;\n};\n"), "const f = (a) =>");
    EXPECT_EQ(signature_head("function g(a) {\n}\n"), "function g(a) {");

    // Commas split parameters only outside nested brackets. Here `g(1, 2)` and `Dict[str, int]`
    // each hold a comma, yet the result is three parameters and not five.
    auto p = split_signature("def f(a, b=g(1, 2), c: Dict[str, int]) -> X:");
    ASSERT_TRUE(p);
    // The head ends before the opening parenthesis and the tail begins with the closing one, so
    // the opening parenthesis appears in neither part.
    EXPECT_EQ(p->head, "def f");
    EXPECT_EQ(p->params, (V{"a", "b=g(1, 2)", "c: Dict[str, int]"}));
    EXPECT_EQ(p->tail, ") -> X:");
    // A blank between the parentheses gives an empty list, not one empty parameter. Otherwise
    // adding the first parameter would look like changing an existing one.
    auto empty = split_signature("f( )");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->params.empty());
    EXPECT_EQ(empty->tail, ")");
    // Text without parentheses, or with one left open, gives no result at all instead of a partial
    // split, so callers must test the optional before using it.
    EXPECT_FALSE(split_signature("no parens"));
    EXPECT_FALSE(split_signature("f(a"));

    // An ellipsis as the default marks the field as required, either bare or as the first argument
    // of `Field`. The third form shows that further arguments and a trailing comma don't hide it.
    EXPECT_TRUE(is_required_field_default("name: str = ..."));
    EXPECT_FALSE(is_required_field_default("name: str = Field(default=1)"));
    EXPECT_TRUE(is_required_field_default("name: str = Field( ..., gt=0),"));
    // With no default there is nothing to recognise, so the answer is false even though such a
    // field must be given. The function judges the form of the default, not whether the field is
    // required in general.
    EXPECT_FALSE(is_required_field_default("name: str"));
}

TEST(ImpactScreeningTest, CompatibleChanges) {
    struct Case {
        const char* what;
        FragmentKind kind;
        std::string content;
        ChangeRun h;
        bool compatible;
    };
    const std::string py = "def f(a, b, c=None):\n    return a\n";
    const std::string ts = "function f(a: number, d?: string) {\n  return a;\n}\n";
    const std::string dc = "class P:\n    x: int\n    z: int = 0\n";
    const std::string dc_before = "class P:\n    z: int = 0\n    x: int\n";
    const std::string dc_field = "class P:\n    x: int\n    z: int = Field(...)\n";
    // Each row pairs the definition's new text with the hunk that produced it. Appending an
    // optional parameter or a defaulted last field is compatible. Putting one before an existing
    // parameter or field is not, since what follows it moves by one position, and neither is
    // adding something callers must now supply.
    const Case cases[] = {
        {"python default appended", FragmentKind::Function, py, hunk("a.py", 1, {"def f(a, b):"}, {"def f(a, b, c=None):"}), true},
        {"python reordered", FragmentKind::Function, "def f(a, c=None, b):\n    return a\n",
         hunk("a.py", 1, {"def f(a, b):"}, {"def f(a, c=None, b):"}), false},
        {"python required appended", FragmentKind::Function, "def f(a, b, c):\n    return a\n",
         hunk("a.py", 1, {"def f(a, b):"}, {"def f(a, b, c):"}), false},
        {"ts optional", FragmentKind::Function, ts,
         hunk("a.ts", 1, {"function f(a: number) {"}, {"function f(a: number, d?: string) {"}), true},
        {"ts arrow default", FragmentKind::Function, "function f(a: number, cb = () => x) {\n}\n",
         hunk("a.ts", 1, {"function f(a: number) {"}, {"function f(a: number, cb = () => x) {"}), false},
        {"field at the end", FragmentKind::Class, dc, hunk("a.py", 3, {}, {"    z: int = 0"}), true},
        {"field before a member", FragmentKind::Class, dc_before, hunk("a.py", 2, {}, {"    z: int = 0"}), false},
        {"required field default", FragmentKind::Class, dc_field, hunk("a.py", 3, {}, {"    z: int = Field(...)"}), false},
    };
    for (const Case& c : cases) {
        const std::string path = c.h.path;
        const Fragment def = frag(path, 1, 3, c.kind, "f", c.content);
        // The list holds pointers into the table, so the rows have to outlive the call.
        const std::vector<const ChangeRun*> touching = {&c.h};
        EXPECT_EQ(is_compatible_change(def, touching), c.compatible) << c.what;
    }
    const Fragment def = frag("a.py", 1, 3, FragmentKind::Function, "f", py);
    // No touching hunk means there is no evidence of a compatible change, so the answer is false
    // and not a vacuous true.
    EXPECT_FALSE(is_compatible_change(def, {}));
}

TEST(ImpactScreeningTest, LayoutOnlyAndBorderingHunks) {
    // A move: one hunk removes the lines, another adds them unchanged elsewhere.
    const std::vector<ChangeRun> moved = {hunk("a.py", 2, {"def load():", "    return 1", ""}, {}, 2),
                                          hunk("a.py", 10, {}, {"def load():", "    return 1  "})};
    // Only the adding hunk touches the definition at its new place. The removing half is found
    // through the full hunk list, passed as the second argument. The blank line removed at the end
    // and the trailing spaces added after `return 1` don't spoil the match.
    const std::vector<const ChangeRun*> touching = {&moved[1]};
    EXPECT_TRUE(is_layout_only_change(touching, moved));
    // These added lines have no removed counterpart anywhere in the list, so they are new code and
    // not a move.
    const std::vector<ChangeRun> edited = {hunk("a.py", 10, {}, {"def load():", "    return 2"})};
    const std::vector<const ChangeRun*> touching2 = {&edited[0]};
    EXPECT_FALSE(is_layout_only_change(touching2, edited));
    // An empty set of touching hunks isn't layout-only. Answering true would drop a definition
    // from the analysis with nothing to justify it.
    EXPECT_FALSE(is_layout_only_change({}, edited));

    const Fragment def = frag("a.py", 1, 4, FragmentKind::Function, "f", "def f():\n    a = 1\n    b = 2\n    return a\n");
    // A sibling removed right after the definition at its own indentation only borders it.
    EXPECT_FALSE(hunk_changes_definition(hunk("a.py", 4, {"def g():", "    pass"}, {}), def));
    // A removed line indented deeper than the head belongs to the definition.
    EXPECT_TRUE(hunk_changes_definition(hunk("a.py", 4, {"    c = 3"}, {}), def));
    // A removed blank line has no indentation that would mark it as the start of a sibling, so it
    // counts as a change to the definition.
    EXPECT_TRUE(hunk_changes_definition(hunk("a.py", 4, {""}, {}), def));
    EXPECT_TRUE(hunk_changes_definition(hunk("a.py", 9, {}, {"x"}), def));
    EXPECT_TRUE(hunk_changes_definition(hunk("a.py", 2, {"  q"}, {}), def));
}

// One change's verdicts judge each hunk once, however many definitions it touches, and find a move through
// the removal-only hunks of the same file as the one-change test does.
TEST(ImpactScreeningTest, LayoutVerdictsJudgeEachHunkOnce) {
    // Hunks 0 and 2 form a move within a.py, since blank lines and trailing spaces are ignored.
    // Hunks 1 and 3 carry the same lines but in different files, and hunk 4 is a real edit.
    const std::vector<ChangeRun> hunks = {
        hunk("a.py", 2, {"def load():", "    return 1", ""}, {}, 2),
        hunk("b.py", 2, {"def keep():", "    return 3"}, {}, 2),
        hunk("a.py", 10, {}, {"def load():", "    return 1  "}),
        hunk("a.py", 20, {}, {"def keep():", "    return 3"}),
        hunk("a.py", 30, {"x = 1"}, {"x = 2"}),
    };
    LayoutVerdicts verdicts(hunks);
    // Fifty rounds over five hunks ask 250 questions. The count checked afterwards must still be
    // 5, which shows that the verdicts are kept and not worked out again.
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < hunks.size(); ++i) {
            // The pointers refer to elements of the same vector the verdicts were built from, not
            // to copies with equal content.
            const std::vector<const ChangeRun*> touching = {&hunks[i]};
            EXPECT_EQ(verdicts.layout_only(touching), is_layout_only_change(touching, hunks)) << i;
        }
    }
    EXPECT_EQ(verdicts.judged(), hunks.size());
    const std::vector<const ChangeRun*> moved = {&hunks[2]};
    EXPECT_TRUE(verdicts.layout_only(moved));
    // Lines another file removed are no move.
    const std::vector<const ChangeRun*> elsewhere = {&hunks[3]};
    EXPECT_FALSE(verdicts.layout_only(elsewhere));
    // One moved hunk doesn't excuse a real edit beside it: the whole set is layout-only when all
    // of its hunks are.
    const std::vector<const ChangeRun*> both = {&hunks[2], &hunks[4]};
    EXPECT_FALSE(verdicts.layout_only(both));
}

TEST(ImpactMembershipTest, HunksInnermostAndMerge) {
    const Fragment cls = frag("/r/a.py", 1, 20, FragmentKind::Class, "C");
    const Fragment m1 = frag("/r/a.py", 5, 9, FragmentKind::Function, "m");
    const Fragment other = frag("/r/b.py", 1, 3, FragmentKind::Function, "n");
    const std::vector<const Fragment*> inner = innermost_fragment_refs({&other, &cls, &m1});
    EXPECT_EQ(inner, (std::vector<const Fragment*>{&m1, &other}));

    // Hunk paths are relative to the repository while fragment paths are absolute, so the root
    // "/r" has to be passed along to match the two.
    const std::vector<ChangeRun> hunks = {hunk("a.py", 10, {"x"}, {}), hunk("a.py", 30, {}, {"y"}), hunk("b.py", 1, {}, {"z"})};
    const Fragment f = frag("/r/a.py", 8, 12, FragmentKind::Function, "f");
    const auto touching = hunks_touching_fragment(hunks, "/r", f);
    ASSERT_EQ(touching.size(), 1u);
    EXPECT_EQ(touching[0], &hunks[0]);

    const ChangeIndex index = build_change_index("/r", abs_paths({"/r/a.py"}), hunks);
    const Fragment g = frag("/r/a.py", 9, 11, FragmentKind::Function, "g");
    const Fragment h = frag("/r/a.py", 12, 20, FragmentKind::Function, "h");
    EXPECT_TRUE(overlaps_change(index, g.id));   // the deletion after line 10 lies between lines 10 and 11
    EXPECT_FALSE(overlaps_change(index, h.id));
    // `h` overlaps no change, so what puts it inside the diff is its place in the core set alone.
    FragmentIdSet core = {h.id};
    FragmentIdSet exempt;
    // The membership holds pointers to the sets and the index, so the later insert into `exempt`
    // takes effect without rebuilding it. All three must outlive it.
    DiffMembership m{&core, &exempt, false, &index};
    EXPECT_TRUE(is_inside_diff(m, h.id));
    exempt.insert(h.id);
    // Exemption outranks the core set: `h` is still in `core` but no longer counts as inside.
    EXPECT_FALSE(is_inside_diff(m, h.id));
    m.symbol_mode = true;
    EXPECT_FALSE(is_inside_diff(m, g.id));

    EXPECT_EQ(parse_line_range("12-30"), (std::pair<uint32_t, uint32_t>{12, 30}));
    // A plus sign before either number is accepted, while the minus sign in the next check is not
    // read as a range start.
    EXPECT_EQ(parse_line_range("+1-+2"), (std::pair<uint32_t, uint32_t>{1, 2}));
    EXPECT_FALSE(parse_line_range("-3"));
    EXPECT_FALSE(parse_line_range("4-"));
    // 99999999999 doesn't fit in 32 bits, whose largest value is 4294967295. The parse fails
    // instead of wrapping to some smaller line number.
    EXPECT_FALSE(parse_line_range("1-99999999999"));

    CallerEntry a{.path = "x.py", .symbol = "run[int]", .lines = "12-20", .weight = 0.5, .tested_by = std::nullopt,
                  .tested_via = std::nullopt, .file_tested = true, .registered_by = std::nullopt,
                  .evidence = Evidence::Resolved, .reason = std::nullopt, .relation = CallerRelation::Reference,
                  .sites = {}};
    // `a` and `b` are two instantiations of one caller. They agree in path and evidence, and their
    // symbols differ only in the bracketed type argument, so they are meant to become one entry.
    CallerEntry b = a;
    b.symbol = "run[str]";
    b.lines = "15-30";
    // Comparisons with NaN are false, so a careless maximum could keep it or drop it depending on
    // the order of the entries. The merged weight has to stay 0.5.
    b.weight = std::numeric_limits<double>::quiet_NaN();
    b.relation = CallerRelation::Call;
    b.tested_by = "tests/test_x.py";
    b.sites = {18, 12};
    CallerEntry c = a;
    // `c` differs from `a` in evidence alone. That keeps it apart, so a match by name is not
    // folded into a resolved one, and two entries remain out of three.
    c.evidence = Evidence::Name;
    const std::vector<CallerEntry> merged = merge_caller_entries({a, b, c});
    ASSERT_EQ(merged.size(), 2u);
    // The ranges 12-20 and 15-30 join into the smallest start and the largest end.
    EXPECT_EQ(merged[0].lines, "12-30");
    EXPECT_EQ(merged[0].symbol, "run");
    EXPECT_EQ(merged[0].weight, 0.5);
    // The sites came in as 18, 12 and leave in ascending order.
    EXPECT_EQ(merged[0].sites, (std::vector<uint32_t>{12, 18}));
    // A call is stronger than a reference, so one calling instance makes the merged entry a call.
    EXPECT_EQ(merged[0].relation, CallerRelation::Call);
    EXPECT_EQ(merged[0].tested_by, "tests/test_x.py");
    // `a` was marked as tested at file level, but the merged entry now names a test in
    // `tested_by`. The more exact fact replaces the weaker flag.
    EXPECT_FALSE(merged[0].file_tested);
    // `c` was given no sites, so the entry falls back to the first line of its range, 12.
    EXPECT_EQ(merged[1].sites, (std::vector<uint32_t>{12}));
}

// The names an oversized file names as whole words, found in one pass over its text: the same answer as
// asking for each name on its own, with nested, overlapping, case-differing and non-ASCII names.
TEST(ImpactFileNotesTest, WholeWordsNamedInOnePass) {
    const std::string text =
        "def handle_request(x):\n    return Handler.run(x) + my_run_v2 + éwrap + wrap_é + wrap\n";
    // The underscore is a word character, so "handle", "request" and "my_run" occur only inside
    // longer names and must not be reported. "wrap" must, because it also stands alone at the end
    // of the text.
    const std::vector<std::string> names{"handle_request", "handle", "request", "run", "Handler", "handler",
                                         "my_run", "my_run_v2", "wrap", "wrap_é", "éwrap", "absent", "x"};
    // The reference answer comes from searching for each name separately, and it holds positions
    // in `names`, not the names themselves.
    std::vector<uint32_t> expected;
    for (uint32_t k = 0; k < names.size(); ++k)
        if (contains_whole_word(text, names[k])) expected.push_back(k);
    EXPECT_EQ(whole_words_named(text, names, *unlimited_request()), expected);
    // The literal list pins the reference search as well. Without it, both methods could make the
    // same mistake and still agree.
    EXPECT_EQ(expected, (std::vector<uint32_t>{0, 3, 4, 7, 8, 9, 10, 12}));
}

// The run's definition names are listed once each in the definitions' order and found by name; a run that
// has stopped lists no more than a poll stride of them.
TEST(ImpactFileNotesTest, DefinitionNamesOnceEachAndStoppable) {
    std::vector<Fragment> fragments;
    // The remainder makes the last 10000 fragments repeat the names F0 to F9999, so 30000
    // fragments hold 20000 distinct names.
    for (uint32_t i = 0; i < 30000; ++i)
        fragments.push_back(frag("/r/big.go", i + 1, i + 1, FragmentKind::Function, "F" + std::to_string(i % 20000)));
    // A fragment without a symbol must add neither an entry nor an empty name.
    fragments.push_back(frag("/r/big.go", 30001, 30001, FragmentKind::Function, std::nullopt));
    std::vector<const Fragment*> defs;
    // The pointers are taken after the vector has its final size, because a later `push_back`
    // could reallocate it and leave them dangling.
    for (const Fragment& f : fragments) defs.push_back(&f);

    FileNoteCache cache;
    set_definition_names(cache, defs, *unlimited_request());
    ASSERT_EQ(cache.names.size(), 20000u);
    EXPECT_EQ(cache.names[0], "F0");
    EXPECT_EQ(cache.names[19999], "F19999");
    // F12345 first appears at position 12345, and being below 20000 it isn't a repeat, so its
    // index equals its number.
    EXPECT_EQ(cache.name_index.at("F12345"), 12345u);

    const auto stopped = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt,
                                                      uint64_t{1}, nullptr);
    FileNoteCache cut;
    set_definition_names(cut, defs, *stopped);
    // The bound is an upper limit and not zero, because a stop is noticed at a poll and not at
    // every name.
    EXPECT_LE(cut.names.size(), 1024u);
}

// The file index lists, beside each file's fragments, the ones a member sits in (what the owner and member
// tests of every definition read); a run that stops while the index is built leaves the rest out.
TEST(ImpactPredicatesTest, FileIndexHoldersAndStop) {
    // The fragments of the two files are interleaved: the interface at index 4 belongs to a.py but
    // follows b.rs fragments. Grouping therefore can't rely on a file's fragments being adjacent.
    std::vector<Fragment> fragments = {
        frag("/r/a.py", 1, 9, FragmentKind::Class, "A"),     frag("/r/a.py", 2, 3, FragmentKind::Function, "f"),
        frag("/r/b.rs", 1, 5, FragmentKind::Impl, "B"),      frag("/r/b.rs", 6, 7, FragmentKind::Struct, "S"),
        frag("/r/a.py", 10, 12, FragmentKind::Interface, "I"), frag("/r/b.rs", 8, 9, FragmentKind::Function, "g"),
    };
    const ImpactFileIndex index = build_impact_file_index(fragments);
    EXPECT_EQ(index.fragments_of("/r/a.py").size(), 3u);
    // Class, interface, impl and struct fragments are holders here, and the two functions are not.
    // The range is copied into a vector so that it can be compared with the expected pointers,
    // which also fixes the order.
    EXPECT_EQ(std::vector<const Fragment*>(index.holders_of("/r/a.py").begin(), index.holders_of("/r/a.py").end()),
              (std::vector<const Fragment*>{&fragments[0], &fragments[4]}));
    EXPECT_EQ(std::vector<const Fragment*>(index.holders_of("/r/b.rs").begin(), index.holders_of("/r/b.rs").end()),
              (std::vector<const Fragment*>{&fragments[2], &fragments[3]}));
    // A path the index doesn't know gives an empty range and not an error, so callers needn't
    // check for the file first.
    EXPECT_TRUE(index.holders_of("/r/c.py").empty());

    std::vector<Fragment> many;
    for (uint32_t i = 0; i < 5000; ++i) many.push_back(frag("/r/m.py", i + 1, i + 1, FragmentKind::Function, "m"));
    const auto stopping = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt,
                                                       uint64_t{1}, nullptr);
    // The index may finish the stride it is in before it sees the stop, so up to one stride of
    // fragments is allowed.
    EXPECT_LE(build_impact_file_index(many, stop_of(stopping)).fragments_of("/r/m.py").size(), IMPACT_POLL_STRIDE);
    // The same input under an unlimited request gives all 5000, which shows that the shorter
    // result above comes from the stop and not from the data.
    EXPECT_EQ(build_impact_file_index(many, stop_of(unlimited_request())).fragments_of("/r/m.py").size(), 5000u);
}

TEST(ImpactPredicatesTest, TextsAndPaths) {
    // An import line names a module and a name as whole words; '$' separates words.
    EXPECT_TRUE(import_line_mentions("m", "foo", "from m import foo, bar"));
    EXPECT_FALSE(import_line_mentions("m", "foo", "from m import foo_bar"));
    // Leading spaces don't keep the line from being an import.
    EXPECT_TRUE(import_line_mentions("m", "foo", "  import { $foo } from m"));
    // Both words are present, but the line is an assignment. Finding the words is not enough
    // without an import form.
    EXPECT_FALSE(import_line_mentions("m", "foo", "x = foo(m)"));
    EXPECT_TRUE(contains_whole_word("handle_request(x)", "handle_request"));
    // Each candidate is a longer identifier, one extended on the right and one on the left, so
    // both ends of a match have to be checked.
    EXPECT_FALSE(contains_whole_word("handle_request_v2 my_handle_request", "handle_request"));
    // The accented letter is part of the word although it takes several bytes in UTF-8. A test
    // that knew only ASCII letters would see a word boundary here and report a false match.
    EXPECT_FALSE(contains_whole_word("éhandle_request", "handle_request"));

    EXPECT_TRUE(is_import_block("import os\n# note\n"));
    // Empty text counts as an import block, since no line in it is anything else.
    EXPECT_TRUE(is_import_block(""));
    // The docstring and the parenthesised import both run over several lines. Judged alone, "more"
    // or "b," would look like code, so the check has to carry its state from line to line.
    EXPECT_TRUE(is_import_block("\"\"\"Doc\nmore\n\"\"\"\nfrom a import (\n    b,\n)\n"));
    EXPECT_FALSE(is_import_block("run()\n"));
    EXPECT_TRUE(is_import_block("const x = require('x');\nexport { a } from './a';\n"));

    // Extensions are compared without regard to case. The next checks cover names with no usable
    // extension: a leading dot that begins the name, a trailing dot with nothing after it, and no
    // dot at all.
    EXPECT_TRUE(has_code_extension("src/App.PY"));
    EXPECT_FALSE(has_code_extension(".bashrc"));
    EXPECT_FALSE(has_code_extension("notes."));
    EXPECT_FALSE(has_code_extension("Makefile"));
    EXPECT_TRUE(same_runtime_family("a.kt", "b.java"));
    EXPECT_FALSE(same_runtime_family("a.py", "b.java"));
    // An unknown extension is treated as belonging to the same family. Lack of knowledge must not
    // rule out a possible caller, whereas two known and different families do.
    EXPECT_TRUE(same_runtime_family("a.unknownext", "b.java"));
    EXPECT_TRUE(same_binding_model("a.kts", "b.kt"));
    EXPECT_FALSE(same_binding_model("a.py", "b.js"));
    EXPECT_TRUE(same_binding_model("a.tsx", "b.js"));
}

TEST(ImpactContractsTest, ContractPaths) {
    // Several paths here have a near twin in the rejected list below. "migrations/readme" counts
    // but "migrations/readme.md" doesn't, and the alembic path counts with a directory in front of
    // it but not at the root.
    for (const char* p : {"db/migrate/20240101_add_users.rb", "app/db/schema.rb", "db/structure.sql", "proto/user.proto",
                          "api/openapi.yaml", "schemas/user.json", "web/migrations/0002_auto.py", "migrations/readme",
                          "backend/alembic/versions/abc.py", "schema/user.json"})
        EXPECT_TRUE(is_contract_path(p)) << p;
    for (const char* p : {"migrations/readme.md", "alembic/versions/abc.py", "config/schemas.json", "src/app.py"})
        EXPECT_FALSE(is_contract_path(p)) << p;

    // The list already holds one entry, which must stay first: the function appends to it instead
    // of starting afresh.
    std::vector<ContractChange> contracts = {{"gone.py", "old", ContractKind::RemovedApi}};
    // Of these paths only the first becomes a contract. It matches in spite of its capitals, the
    // test fixture is passed over, db/layout.sql is in the layout-only set, and src/a.py is no
    // contract path.
    const V changed = {"Schema/User.JSON", "tests/fixtures/schema.sql", "db/layout.sql", "src/a.py"};
    StringSet layout = {"db/layout.sql"};
    // The flag sorts before the path: c.py with false comes first, then a.py and b.py with true.
    // Ordering by path alone would put c.py last.
    std::vector<PublicApiChange> api = {{true, "b.py", "z"}, {false, "c.py", "y"}, {true, "a.py", "x"}};
    EXPECT_EQ(collect_contracts(contracts, changed, layout, api), 0u);
    ASSERT_EQ(contracts.size(), 5u);
    EXPECT_EQ(contracts[1].path, "Schema/User.JSON");
    EXPECT_EQ(contracts[1].kind, ContractKind::Schema);
    EXPECT_EQ(contracts[2].path, "c.py");
    EXPECT_EQ(contracts[3].path, "a.py");
    EXPECT_EQ(contracts[4].path, "b.py");

    std::vector<ContractChange> many;
    V fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back("p" + std::to_string(i) + ".sql");
    // The return value is the number left out: 15 paths against a limit of 12 leave 3. The caller
    // needs it to tell the reader that the list is cut.
    EXPECT_EQ(collect_contracts(many, fifteen, {}, {}), 3u);
    EXPECT_EQ(many.size(), 12u);
}

TEST(ImpactNotesTest, CommitIdsAndTraitHeads) {
    const std::string sha1(40, 'a');
    const std::string sha256(64, 'B');
    // Six lines go in and 2 are counted. Among them are near misses: 39 and 41 characters where a
    // SHA-1 id has 40, and 40 times 'g', which is no hexadecimal digit.
    EXPECT_EQ(count_commit_ids(sha1 + "\n" + sha1 + "\r\n" + std::string(39, 'c') + "\n" + std::string(41, 'd') + "\n" +
                               sha256 + "\n" + std::string(40, 'g') + "\n"),
              2u);
    // The generics after `impl`, the module path and the trait's own arguments are all stripped,
    // which leaves the last path segment.
    EXPECT_EQ(trait_name_of_head("impl<T: Clone> crate::fmt::Display<T> for Wrapper<T> {"), "Display");
    EXPECT_EQ(trait_name_of_head("pub unsafe impl Send for X {}"), "Send");
    // An `impl` without `for` implements no trait, so there is no name to give, and the type's
    // name must not be returned in its place.
    EXPECT_EQ(trait_name_of_head("impl Wrapper {"), std::nullopt);
    // For a trait declaration the name is the trait's own, not one of the bounds after the colon.
    EXPECT_EQ(trait_name_of_head("pub trait Shape: Debug + Clone {"), "Shape");
    EXPECT_EQ(trait_name_of_head("fn f() {"), std::nullopt);
    EXPECT_EQ(round_weight(0.12345), 0.123);
    // 0.0625 is exact in binary, so this is a true tie at three decimals. It goes up to 0.063,
    // where rounding half to even would give 0.062.
    EXPECT_EQ(round_weight(0.0625), 0.063);
}

// The base revision's file is read once for all the signatures asked of it, and a signature is found in its
// normalised text exactly where a plain search finds it: names inside longer names, a signature at the
// text's start or end, one broken over lines, one of punctuation only, non-ASCII words.
TEST(ImpactNotesTest, BaseSignaturesAreFoundWhereAPlainSearchFindsThem) {
    TempDir d;
    init_repo(d.path());
    // F1 and F10 share a prefix, `wrapped` is spread over two lines with extra spaces, one line is
    // mostly punctuation, and the last word ends the text without a line break.
    const std::string old_text =
        "func F1(x int) int {\n  return F10(x)\n}\nfunc F10(x int) int { return x }\n"
        "def   wrapped(a,\n     b):\n    pass\n// (){}\nfunc Größe(ä int) {\nend";
    write_file(d.path() / "a.go", old_text);
    commit_all(d.path(), "base");
    ScoredState state;
    // The root is the one field of the state filled in here. `in` keeps a pointer to the state, so
    // the state must outlive it.
    state.root = d.str();
    AnalysisInputs in;
    in.state = &state;
    in.run = unlimited_request();
    // The reference answer is a plain search in the collapsed text. Collapsing turns the broken
    // signature into "def wrapped(a, b):", so that form is found while "def wrapped(a,b):",
    // without the space, is not.
    const std::string normalised = collapse_unicode_white_space(old_text);
    const V signatures = {
        "func F1(x int) int {", "func F10(x int) int {", "func F1(x int) int", "F1(x int) int {",
        "func F0(x int) int {", "func F1(y int) int {", "return F10(x)", "F10(x", "1(x",
        "def wrapped(a, b):", "def wrapped(a,b):", "(){}", "// (){}", "func Größe(ä int) {", "Größe(ä",
        "end", "{ end", "} func", "func", "x int", "int) int { return x } def",
    };
    BaseSignatureTexts texts;
    // The counter keeps running across the process, so the test compares a difference and not its
    // absolute value.
    const uint64_t children = git::spawned_git_children();
    for (const std::string& signature : signatures)
        EXPECT_EQ(texts.contains(in, "a.go", signature), normalised.find(signature) != std::string::npos) << signature;
    EXPECT_EQ(git::spawned_git_children() - children, 1u);
    // A file absent from the base gives no answer, which differs from false: "not found in the
    // file" would suggest that the signature had changed. The lookup comes after the count check
    // so that it can't disturb the count.
    EXPECT_EQ(texts.contains(in, "missing.go", "func F1(x int) int {"), std::nullopt);
}

TEST(ImpactFixtureTest, FixtureDecorators) {
    EXPECT_TRUE(is_pytest_fixture("@pytest.fixture(scope='module')\ndef db():\n"));
    // The fixture decorator is found in its bare form and below another decorator, so more than
    // the first line has to be read.
    EXPECT_TRUE(is_pytest_fixture("@other\n@fixture\ndef db():\n"));
    EXPECT_FALSE(is_pytest_fixture("def db():\n    pass\n"));
    EXPECT_FALSE(is_pytest_fixture("@other\ndef db():\n"));
}

// A small Python project with a committed base; the caller changes it and asks for the report.
struct PyProject {
    TempDir d;
    PyProject() {
        init_repo(d.path());
        write_file(d.path() / "lib.py",
                   "def parse(text):\n    parts = text.split(',')\n    return parts\n\n\ndef load():\n    return 1\n\n\n"
                   "def other():\n    return 2\n");
        write_file(d.path() / "app.py", "from lib import parse\n\n\ndef main(line):\n    return parse(line)\n");
        write_file(d.path() / "db" / "schema.sql", "create table t (a int);\n");
        commit_all(d.path(), "base");
    }
};

TEST(ImpactAnalysisTest, MovedDefinitionIsLayoutOnlyAndSchemaIsAContract) {
    PyProject p;
    write_file(p.d.path() / "lib.py",
               "def parse(text):\n    parts = text.split(',')\n    return parts\n\n\n"
               "def other():\n    return 2\n\n\ndef load():\n    return 1\n");
    write_file(p.d.path() / "db" / "schema.sql", "create table t (a int, b int);\n");
    // Without a range the working tree is compared with the last commit, so the edits needn't be
    // committed.
    auto report = run_impact(p.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->schema, "quarvel.impact.v1");
    EXPECT_EQ(report->changed_files, (V{"db/schema.sql", "lib.py"}));
    EXPECT_FALSE(report->range.has_value());
    EXPECT_EQ(report->layout_only, (V{"lib.py::load (10-11)"}));
    ASSERT_EQ(report->contracts.size(), 1u);
    EXPECT_EQ(report->contracts[0].path, "db/schema.sql");
    // The report still has something to say, since the schema change is a contract.
    EXPECT_FALSE(report->empty);
    EXPECT_TRUE(report->limits.empty());
}

TEST(ImpactAnalysisTest, SymbolQueryListsEveryTracedDefinition) {
    PyProject p;
    // Nothing in the working tree has changed. A symbol query treats the named definition as if it
    // had, which is why `parse` appears under `changed`.
    auto report = run_symbol_impact(p.d.str(), "parse", {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->symbol, "parse");
    EXPECT_FALSE(report->range.has_value());
    ASSERT_EQ(report->changed.size(), 1u);
    EXPECT_EQ(report->changed[0].path, "lib.py");
    EXPECT_EQ(report->changed[0].kind, "function");
    EXPECT_EQ(report->changed[0].lines, "1-3");
    EXPECT_EQ(report->traced_definitions, 1u);
    EXPECT_TRUE(report->layout_only.empty());
    EXPECT_TRUE(report->unanalysed_files.empty());
}

TEST(ImpactAnalysisTest, BrokenChangedFileIsUnanalysed) {
    PyProject p;
    // The edit to `parse` is sound, but `def load(:` can't be parsed. The parser recovers only
    // part of the file, so the reason is a partial parse and the affected lines are reported.
    write_file(p.d.path() / "lib.py",
               "def parse(text):\n    parts = text.split(';')\n    return parts\n\n\ndef load(:\n    return 1\n");
    write_file(p.d.path() / "notes.md", "# notes\n");
    auto report = run_impact(p.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    ASSERT_EQ(report->unanalysed_files.size(), 1u);
    EXPECT_EQ(report->unanalysed_files[0].path, "lib.py");
    EXPECT_EQ(report->unanalysed_files[0].language, "python");
    EXPECT_EQ(report->unanalysed_files[0].reason, UnanalysedReason::ParsePartial);
    EXPECT_FALSE(report->unanalysed_files[0].lines.empty());
    // The new file is listed as untracked and not as unanalysed, so the two lists keep separate
    // meanings.
    EXPECT_EQ(report->untracked_files, (V{"notes.md"}));
    EXPECT_FALSE(report->empty);
}

TEST(ImpactAnalysisTest, CommitsCountedOverTheRange) {
    PyProject p;
    // The id is taken before the two later commits, so the range base..HEAD holds exactly those
    // two.
    const std::string base = git::testing::trimmed(sh(p.d.path(), "git rev-parse HEAD"));
    write_file(p.d.path() / "lib.py",
               "def parse(text):\n    parts = text.split(';')\n    return parts\n\n\ndef load():\n    return 1\n\n\n"
               "def other():\n    return 2\n");
    commit_all(p.d.path(), "one");
    write_file(p.d.path() / "lib.py",
               "def parse(text):\n    parts = text.split(';')\n    return [x for x in parts]\n\n\ndef load():\n"
               "    return 1\n\n\ndef other():\n    return 2\n");
    commit_all(p.d.path(), "two");
    auto report = run_impact(p.d.str(), base + "..HEAD", {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->commit_count, 2u);
    ASSERT_EQ(report->changed.size(), 1u);
    EXPECT_EQ(report->changed[0].symbol, "parse");
    // Both commits edit the body of `parse`, the first its separator and the second its return
    // line, so it counts 2. `load` and `other` stay the same and don't appear.
    EXPECT_EQ(report->changed[0].commits, 2u);
    EXPECT_EQ(report->range, base + "..HEAD");
}

TEST(ImpactAnalysisTest, ConftestFixtureUsersAreCallers) {
    TempDir d;
    init_repo(d.path());
    // Pytest offers a conftest fixture to tests in the same directory and below. `test_far` in
    // other/ also takes a parameter called `db`, but this fixture isn't visible there, so it must
    // not be listed.
    write_file(d.path() / "tests" / "conftest.py", "import pytest\n\n\n@pytest.fixture\ndef db():\n    return 1\n");
    write_file(d.path() / "tests" / "test_a.py", "def test_one(db):\n    assert db == 1\n\n\ndef test_two():\n    assert True\n");
    write_file(d.path() / "other" / "test_b.py", "def test_far(db):\n    assert db\n");
    commit_all(d.path(), "base");
    write_file(d.path() / "tests" / "conftest.py", "import pytest\n\n\n@pytest.fixture\ndef db():\n    return 2\n");
    auto report = run_symbol_impact(d.str(), "db", {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    ASSERT_EQ(report->changed.size(), 1u);
    const auto& callers = report->changed[0].callers;
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0].path, "tests/test_a.py");
    EXPECT_EQ(callers[0].symbol, "test_one");
    EXPECT_EQ(callers[0].evidence, Evidence::Resolved);
    EXPECT_EQ(callers[0].relation, CallerRelation::Reference);
    EXPECT_EQ(callers[0].sites, (std::vector<uint32_t>{1}));
}


TEST(ImpactAnalysisTest, ImportedCallerIsFoundThroughTheGraph) {
    PyProject p;
    // Only the separator inside `parse` changes. The caller in app.py is untouched, so it has to
    // be reached through its import and not through the diff.
    write_file(p.d.path() / "lib.py",
               "def parse(text):\n    parts = text.split(';')\n    return parts\n\n\ndef load():\n    return 1\n\n\n"
               "def other():\n    return 2\n");
    auto report = run_impact(p.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    ASSERT_EQ(report->changed.size(), 1u);
    const ChangedDefinition& parse = report->changed[0];
    EXPECT_EQ(parse.symbol, "parse");
    ASSERT_EQ(parse.callers.size(), 1u);
    EXPECT_EQ(parse.callers[0].path, "app.py");
    EXPECT_EQ(parse.callers[0].symbol, "main");
    EXPECT_EQ(parse.callers[0].evidence, Evidence::Resolved);
    EXPECT_EQ(parse.callers[0].relation, CallerRelation::Call);
    EXPECT_FALSE(parse.callers[0].sites.empty());
}

// A committed repository of `files`; `edit` replaces one file's text afterwards; the report of the working
// tree against HEAD.
ImpactReport impact_after_edit(const TempDir& d, const std::vector<std::pair<std::string, std::string>>& files,
                               const std::pair<std::string, std::string>& edit) {
    // The directory belongs to the caller, so the repository is still there after this function
    // returns.
    init_repo(d.path());
    for (const auto& [path, text] : files) write_file(d.path() / path, text);
    commit_all(d.path(), "base");
    write_file(d.path() / edit.first, edit.second);
    auto report = run_impact(d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    // A fatal assertion can't be used here, because it needs a function that returns nothing. A
    // failed run is recorded and an empty report handed back, so the caller's own checks fail
    // instead of reading a missing value.
    EXPECT_TRUE(report.ok()) << report.error().message();
    return report.ok() ? std::move(report).value() : ImpactReport{};
}

// The pointer leads into the report's own list, so the report must outlive it. The first
// definition with the name wins, and null means there is none.
const ChangedDefinition* changed_named(const ImpactReport& report, const std::string& symbol) {
    for (const ChangedDefinition& c : report.changed)
        if (c.symbol == symbol) return &c;
    return nullptr;
}

TEST(ImpactAnalysisTest, CallerSitesAreTheLinesThatCall) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::pair<std::string, std::string> edit;
        std::string symbol, caller;
        std::vector<uint32_t> sites;
    };
    const std::vector<Case> cases = {
        {{{"src/shop/Store.java",
           "package shop;\n\npublic class Store {\n    public int save(String record) {\n        return record.length();\n"
           "    }\n}\n"},
          {"src/shop/App.java",
           "package shop;\n\npublic class App {\n    private final Store store = new Store();\n\n"
           "    public int run(String line) {\n        String trimmed = line.trim();\n        int size = trimmed.length();\n"
           "        return store.save(trimmed) + size;\n    }\n}\n"}},
         {"src/shop/Store.java",
          "package shop;\n\npublic class Store {\n    public int save(String record) {\n        return record.length() + 1;\n"
          "    }\n}\n"},
         "save", "src/shop/App.java", {9}},
        {{{"lib/count.c", "int count_words(const char *text)\n{\n\treturn text[0] != 0;\n}\n"},
          {"lib/count.h", "int count_words(const char *text);\n"},
          {"lib/report.c",
           "#include \"count.h\"\n\nint report(const char *line)\n{\n\tint total = 0;\n\n\ttotal += count_words(line);\n"
           "\ttotal += count_words(line + 1);\n\treturn total;\n}\n"}},
         {"lib/count.c", "int count_words(const char *text)\n{\n\treturn text[0] != 0 && text[1] != 0;\n}\n"},
         "count_words", "lib/report.c", {7, 8}},
    };
    for (const Case& c : cases) {
        TempDir d;
        const ImpactReport report = impact_after_edit(d, c.files, c.edit);
        const ChangedDefinition* def = changed_named(report, c.symbol);
        // The pointer is checked with a fatal assertion because the lines below dereference it.
        ASSERT_NE(def, nullptr) << c.symbol;
        ASSERT_EQ(def->callers.size(), 1u) << c.symbol;
        EXPECT_EQ(def->callers[0].path, c.caller);
        EXPECT_EQ(def->callers[0].sites, c.sites) << c.symbol;
    }
}

// A C function called from ten files: kernel-style comments in each caller name it ("we call foo() first"),
// and the callers pass the buffer as `struct buffer *`. A second function shares its name with a struct
// that many signatures use as a parameter type.
TEST(ImpactAnalysisTest, CFunctionCallersInOtherFilesAreListed) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"include/buffer.h",
         "#ifndef BUFFER_H\n#define BUFFER_H\n#include <stddef.h>\n\nstruct buffer {\n\tchar *data;\n\tsize_t len;\n"
         "\tsize_t cap;\n};\n\nstruct map_span {\n\tsize_t from;\n\tsize_t len;\n};\n\n"
         "/*\n * buffer_reserve() must be called before every append.\n */\n"
         "int buffer_reserve(struct buffer *buf, size_t extra);\nint buffer_grow(struct buffer *buf, size_t want);\n"
         "int map_span(struct buffer *buf, struct map_span *span);\n\n#endif\n"},
    };
    const std::string reserve =
        "#include \"buffer.h\"\n\n/**\n * buffer_reserve() - make room for more bytes\n * @buf: the buffer\n"
        " * @extra: bytes wanted\n */\nint buffer_reserve(struct buffer *buf, size_t extra)\n{\n"
        "\tsize_t want = buf->len + extra;\n\n\tif (want <= buf->cap)\n\t\treturn 0;\n"
        "\treturn buffer_grow(buf, want);\n}\n\n"
        "int map_span(struct buffer *buf, struct map_span *span)\n{\n\tspan->from = buf->len;\n\treturn 0;\n}\n";
    files.emplace_back("src/buffer.c", reserve);
    for (int i = 1; i <= 10; ++i) {
        const std::string n = std::to_string(i);
        files.emplace_back(
            "src/user" + n + ".c",
            "#include <string.h>\n#include \"buffer.h\"\n\n/*\n * Appends the record.  As with every writer, we call\n"
            " * buffer_reserve() first so that the copy below fits.\n */\nint user" + n +
                "_append(struct buffer *buf, const char *text, struct map_span *span)\n{\n\tsize_t n = strlen(text);\n"
                "\tint err;\n\n\terr = buffer_reserve(buf, n);\n\tif (err)\n\t\treturn err;\n"
                "\tmemcpy(buf->data + buf->len, text, n);\n\tbuf->len += n;\n\treturn map_span(buf, span);\n}\n");
    }
    std::string edited = reserve;
    // The lengths 16 and 22 are those of the searched texts. If `reserve` is reworded so that a
    // search fails, `replace` throws because its position is out of range.
    edited.replace(edited.find("want <= buf->cap"), 16, "want < buf->cap");
    edited.replace(edited.find("span->from = buf->len;"), 22, "span->from = buf->len + 1;");
    TempDir d;
    const ImpactReport report = impact_after_edit(d, files, {"src/buffer.c", edited});
    for (const std::string symbol : {"buffer_reserve", "map_span"}) {
        const ChangedDefinition* def = changed_named(report, symbol);
        ASSERT_NE(def, nullptr) << symbol;
        // The message is built only when the check fails, which is when the optional has a value,
        // so dereferencing it there is sound.
        EXPECT_FALSE(def->unresolved.has_value()) << *def->unresolved;
        std::vector<std::string> callers;
        for (const CallerEntry& c : def->callers) {
            callers.push_back(c.path);
            EXPECT_EQ(c.sites, (std::vector<uint32_t>{symbol == "map_span" ? 18u : 13u})) << c.path;
        }
        std::sort(callers.begin(), callers.end());
        V expected;
        for (int i = 1; i <= 10; ++i) expected.push_back("src/user" + std::to_string(i) + ".c");
        // The expected paths are sorted as text too. "src/user10.c" comes before "src/user2.c", so
        // the order of the loop wouldn't match.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(callers, expected) << symbol;
    }
}

TEST(ImpactAnalysisTest, ChangedExportedSignatureIsAPublicApiContract) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "geo.ts", "export function area(w: number) {\n  return w * w;\n}\n\nfunction local(x: number) {\n  return x;\n}\n");
    commit_all(d.path(), "base");
    // Both functions gain a parameter, but `local` isn't exported. Only `area` can break code
    // outside the file, so one contract is expected.
    write_file(d.path() / "geo.ts",
               "export function area(w: number, h: number) {\n  return w * h;\n}\n\nfunction local(x: number, y: number) {\n  return x + y;\n}\n");
    auto report = run_impact(d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    ASSERT_EQ(report->contracts.size(), 1u);
    EXPECT_EQ(report->contracts[0].path, "geo.ts");
    EXPECT_EQ(report->contracts[0].symbol, "area");
    EXPECT_EQ(report->contracts[0].kind, ContractKind::PublicApi);
    // A body-only change of the exported function leaves its signature in the old file: no contract.
    commit_all(d.path(), "two params");
    // The two-parameter form has been committed and is now the base. Swapping the operands changes
    // the body and leaves the signature alone.
    write_file(d.path() / "geo.ts",
               "export function area(w: number, h: number) {\n  return h * w;\n}\n\nfunction local(x: number, y: number) {\n  return x + y;\n}\n");
    auto again = run_impact(d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->contracts.empty());
}

// A file of many changed exported definitions costs the analysis the same git children as a file of a few:
// the base revision's text is read once for them all, and each signature that changed is still a contract.
TEST(ImpactAnalysisTest, ManyChangedDefinitionsOfAFileReadItsBaseOnce) {
    const auto children_for = [](int count) {
        TempDir d;
        init_repo(d.path());
        write_file(d.path() / "go.mod", "module example.com/m\n\ngo 1.21\n");
        // The text is generated in two states. Every body changes through its constant, while
        // every third function, starting with F0, also gains a parameter.
        const auto text = [count](bool changed) {
            std::string out = "package big\n\n";
            for (int i = 0; i < count; ++i) {
                const std::string params = changed && i % 3 == 0 ? "x int, y int" : "x int";
                out += "func F" + std::to_string(i) + "(" + params + ") int { return x + " +
                       std::to_string(changed ? i + 1 : i) + " }\n";
            }
            return out;
        };
        write_file(d.path() / "big" / "funcs.go", text(false));
        commit_all(d.path(), "base");
        write_file(d.path() / "big" / "funcs.go", text(true));
        // The counter is read after the repository is set up, so the difference covers the
        // analysis alone.
        const uint64_t before = git::spawned_git_children();
        auto report = run_impact(d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
        const uint64_t spawned = git::spawned_git_children() - before;
        EXPECT_TRUE(report.ok());
        size_t contracts = 0;
        for (const ContractChange& c : report->contracts) contracts += c.kind == ContractKind::PublicApi;
        // The rounded-up third is the number of changed signatures: 4 for 12 functions and 40 for
        // 120. The list of contracts is capped, so the omitted ones are added back before
        // comparing.
        EXPECT_EQ(contracts + report->contracts_omitted, static_cast<size_t>((count + 2) / 3)) << count;
        return spawned;
    };
    const uint64_t few = children_for(12);
    const uint64_t many = children_for(120);
    // The larger file has 108 more definitions, so one git child for each would far exceed the
    // allowance of two.
    EXPECT_LE(many, few + 2) << few;
}

TEST(ImpactAnalysisTest, StaleReferencesToADeletedFile) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src" / "util" / "strings.py", "def pad(s):\n    return s\n");
    std::string readme = "# Project\n";
    for (int i = 0; i < 10; ++i) readme += "See src/util/strings.py for helper " + std::to_string(i) + ".\n";
    write_file(d.path() / "README.md", readme);
    write_file(d.path() / "setup.cfg", "[files]\nmodules = src/util/strings.py\n");
    commit_all(d.path(), "base");
    std::filesystem::remove(d.path() / "src" / "util" / "strings.py");
    auto report = run_impact(d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->deleted_files, (V{"src/util/strings.py"}));
    // README.md fills eight of the nine places and its other two mentions are counted as omitted.
    // The entry from setup.cfg still appears, so a file with many mentions doesn't crowd out
    // another.
    ASSERT_EQ(report->stale_references.size(), 9u);
    EXPECT_EQ(report->stale_references_omitted, 2u);
    EXPECT_EQ(report->stale_references[0].path, "README.md");
    EXPECT_EQ(report->stale_references[0].line, 2u);
    EXPECT_EQ(report->stale_references[0].target, "src/util/strings.py");
    EXPECT_EQ(report->stale_references[0].kind, "deleted");
    EXPECT_EQ(report->stale_references[8].path, "setup.cfg");
    auto symbol = run_symbol_impact(d.str(), "nothing_here", {}, 0.6, ScoringMode::Ego, 60);
    // The query for an unknown name may fail or give a report, and both are accepted. What matters
    // is that a symbol report doesn't carry the stale references of the working tree.
    if (symbol.ok()) {
        EXPECT_TRUE(symbol->stale_references.empty());
    }
}


TEST(ImpactSymbolTest, OneTextPerSymbolWithSomethingToShow) {
    ImpactReport base;
    base.name = "repo";
    base.truncated = 7;
    ChangedDefinition quiet;
    quiet.path = "a.py";
    quiet.symbol = "Load";
    quiet.lines = "1-2";
    quiet.kind = "function";
    // Being untested with no callers and no note isn't enough to be shown, which makes this
    // definition the quiet case.
    quiet.untested = true;
    ChangedDefinition called = quiet;
    called.symbol = "load";
    called.lines = "5-9";
    CallerEntry caller;
    caller.path = "b.py";
    caller.lines = "3-4";
    called.callers.push_back(caller);
    ChangedDefinition noted = quiet;
    noted.symbol = "loader";
    // A note on why callers couldn't be resolved is worth showing even though the caller list is
    // empty.
    noted.unresolved = "`loader` has 3 ruby definitions and this language has no binding model here";
    SymbolGroups groups;
    // "Load" and "load" are separate groups, so symbols are kept apart by case.
    groups["Load"] = {quiet};
    groups["load"] = {quiet, called};
    groups["loader"] = {noted};
    auto first = render_symbol_impact(groups, base);
    ASSERT_TRUE(first);
    // The "Load" group is passed over because it holds only the quiet definition. "load" is shown,
    // since one of its two definitions has a caller.
    EXPECT_EQ(first->first, "load");
    EXPECT_NE(first->second.find("b.py"), std::string::npos);
    auto second = render_symbol_impact(groups, base);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "loader");
    // Each call takes groups out of the map, the skipped ones included, so a caller can loop until
    // nothing comes back.
    EXPECT_FALSE(render_symbol_impact(groups, base));
    EXPECT_TRUE(groups.empty());
    // The base report is shared by all the texts and must come back unchanged. Definitions left in
    // it would turn up in the next symbol's text.
    EXPECT_EQ(base.truncated, 7u);
    EXPECT_TRUE(base.changed.empty());
}

// The impact road runs under the request the request made: its one deadline (or its cancel) bounds the
// scoring pass and the analysis alike, whatever the timeout the request named.
TEST(ImpactAnalysisTest, TheRequestBoundsTheWholeRoad) {
    PyProject p;
    write_file(p.d.path() / "lib.py",
               "def parse(text):\n    parts = text.split(';')\n    return parts\n\n\ndef load():\n    return 1\n");
    // The deadline has already passed by a second, while the call below still names a timeout of
    // 60. If the timeout won, the report would be a full one.
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto expired = std::make_shared<Request>(ResourceLimits{}, passed, std::nullopt, std::nullopt,
                                                std::make_shared<CancelState>());
    auto report = run_impact(expired, p.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    // Running out of time isn't an error. The caller gets a valid report that names the limit and
    // lists no changed definitions.
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_NE(std::find(report->limits.begin(), report->limits.end(), LimitReason::Deadline), report->limits.end());
    EXPECT_TRUE(report->changed.empty());

    auto cancel = std::make_shared<CancelState>();
    // The cancel comes before the run starts, so the result doesn't depend on timing.
    cancel->cancel();
    auto cancelled = std::make_shared<Request>(ResourceLimits{}, std::nullopt, std::nullopt, std::nullopt, cancel);
    auto symbol = run_symbol_impact(cancelled, p.d.str(), "parse", {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(symbol.ok()) << symbol.error().message();
    EXPECT_NE(std::find(symbol->limits.begin(), symbol->limits.end(), LimitReason::Cancelled), symbol->limits.end());

    // The same repository under a live request gives changes and no limits, which shows that the
    // empty result above came from the request and not from the edit.
    auto live = run_impact(request_for_timeout(60), p.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(live.ok()) << live.error().message();
    EXPECT_TRUE(live->limits.empty());
    EXPECT_FALSE(live->changed.empty());
}

}  // namespace
}  // namespace analysis_test
}  // namespace quarvel::impact
