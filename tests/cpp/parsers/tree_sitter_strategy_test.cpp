// The syntax-tree strategy's rules beyond the per-grammar fixtures: statement pieces, uncovered-line
// chunks, sniffing, embedded blocks, the depth limit and hostile input.
#include "parsers/tree_sitter_strategy.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "parsers/registry.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::parsers {
namespace tree_sitter_strategy_test {
namespace {

using Row = std::tuple<std::string, uint32_t, uint32_t, std::string>;  // kind, start, end, symbol ("" = none)

std::vector<Row> cut(std::string_view path, std::string_view text) {
    TreeSitterStrategy strategy;
    std::vector<Row> rows;
    for (const auto& f : strategy.parse(make_shared_string(std::string(path)), text, test_requests::never_stops())) {
        rows.emplace_back(std::string(fragment_kind_name(f.kind)), f.start_line(), f.end_line(),
                          f.symbol.value_or(""));
    }
    return rows;
}

std::string numbered_lines(int count, int blank_at = 0) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += i == blank_at ? "\n" : "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    return text;
}

// Rust: the walk passes over macro bodies, use declarations, comments and strings without entering them;
// a definition that the grammar parses as one (in a closure passed as an argument, in a block, after a
// macro) is still found, and text that only looks like one inside those nodes never was one.
TEST(TreeSitterStrategy, RustDefinitionsBesideMacroBodiesAreFound) {
    const std::string text =
        "use std::{io, fmt};\n"                       // 1
        "macro_rules! make {\n"                       // 2
        "    ($n:ident) => { fn $n() {} };\n"         // 3
        "}\n"                                         // 4
        "make!(generated);\n"                         // 5
        "cfg_x! {\n"                                  // 6
        "    pub fn hidden_in_macro() {}\n"           // 7
        "}\n"                                         // 8
        "/// fn in_doc() {}\n"                        // 9
        "fn outer() {\n"                              // 10
        "    let s = \"fn in_string() {}\";\n"        // 11
        "    run(|| {\n"                              // 12
        "        fn in_closure() {}\n"                // 13
        "    });\n"                                   // 14
        "    fn inner() { println!(\"{}\", s); }\n"   // 15
        "}\n"                                         // 16
        "struct After;\n";                            // 17
    EXPECT_EQ(cut("m.rs", text), (std::vector<Row>{
                                     {"function", 2, 4, "make"},
                                     {"function", 10, 16, "outer"},
                                     {"function", 13, 13, "in_closure"},
                                     {"function", 15, 15, "inner"},
                                     {"struct", 17, 17, "After"},
                                     {"chunk", 1, 1, ""},
                                     {"chunk", 5, 9, ""},
                                 }));
}

// The walk passes over simple statements, decorators and argument lists without entering them: every
// definition under a compound statement, a class or a function is still found, also where a bracket left
// open puts the parse in error around it.
TEST(TreeSitterStrategy, PythonDefinitionsUnderEveryStatementAreFound) {
    const std::string text =
        "import os\n"                                  // 1
        "x = [f(a) for a in range(3)]\n"               // 2
        "if x:\n"                                      // 3
        "    def in_if(): return 1\n"                  // 4
        "elif os:\n"                                   // 5
        "    class InElif: pass\n"                     // 6
        "else:\n"                                      // 7
        "    @dec(lambda: 1)\n"                        // 8
        "    def decorated(a=(1, 2)): return a\n"      // 9
        "for i in x:\n"                                // 10
        "    def in_for(): return i\n"                 // 11
        "while False:\n"                               // 12
        "    def in_while(): pass\n"                   // 13
        "try:\n"                                       // 14
        "    def in_try(): pass\n"                     // 15
        "except E:\n"                                  // 16
        "    def in_except(): pass\n"                  // 17
        "finally:\n"                                   // 18
        "    def in_finally(): pass\n"                 // 19
        "with open(p) as fh:\n"                        // 20
        "    def in_with(): pass\n"                    // 21
        "match x:\n"                                   // 22
        "    case [1]:\n"                              // 23
        "        def in_case(): pass\n"                // 24
        "def outer(y=g(1)):\n"                         // 25
        "    z = y\n"                                  // 26
        "    def inner(): return z\n"                  // 27
        "    return inner\n";                          // 28
    EXPECT_EQ(cut("m.py", text), (std::vector<Row>{
                                     {"function", 4, 4, "in_if"},
                                     {"class", 6, 6, "InElif"},
                                     {"function", 8, 9, "decorated"},
                                     {"function", 11, 11, "in_for"},
                                     {"function", 13, 13, "in_while"},
                                     {"function", 15, 15, "in_try"},
                                     {"function", 17, 17, "in_except"},
                                     {"function", 19, 19, "in_finally"},
                                     {"function", 21, 21, "in_with"},
                                     {"function", 24, 24, "in_case"},
                                     {"function", 25, 28, "outer"},
                                     {"function", 27, 27, "inner"},
                                     {"chunk", 1, 3, ""},
                                     {"chunk", 5, 5, ""},
                                     {"chunk", 7, 7, ""},
                                     {"chunk", 10, 10, ""},
                                     {"chunk", 12, 12, ""},
                                     {"chunk", 14, 14, ""},
                                     {"chunk", 16, 16, ""},
                                     {"chunk", 18, 18, ""},
                                     {"chunk", 20, 20, ""},
                                     {"chunk", 22, 23, ""},
                                 }));

    // Conditions, loop targets and sequences, with clauses and annotations are passed over whole; the
    // definitions in the blocks after them, and a class's members under a compound statement (its header
    // ends before the first), are found.
    const std::string tested =
        "if a.b(c) and not d[0] == (e or f) and -g + h if i else (j := k):\n"  // 1
        "    def in_condition(): pass\n"                                     // 2
        "for (k, v), w in items.get(x, [1, 2]), ():\n"                      // 3
        "    def in_loop(): pass\n"                                          // 4
        "with a() as p, b.c as q:\n"                                         // 5
        "    def in_with(): pass\n"                                          // 6
        "def annotated(a: Dict[str, int]) -> Optional['List[int]']:\n"      // 7
        "    def nested(): pass\n"                                           // 8
        "    return nested\n"                                                // 9
        "class Holder(Base, metaclass=M):\n"                                // 10
        "    x: int = 1\n"                                                   // 11
        "    if cond(a.b) or 'text' \"more\":\n"                           // 12
        "        def member(self): pass\n";                                  // 13
    EXPECT_EQ(cut("m.py", tested), (std::vector<Row>{
                                       {"function", 2, 2, "in_condition"},
                                       {"function", 4, 4, "in_loop"},
                                       {"function", 6, 6, "in_with"},
                                       {"function", 7, 9, "annotated"},
                                       {"function", 8, 8, "nested"},
                                       {"class", 10, 12, "Holder"},
                                       {"function", 13, 13, "member"},
                                       {"chunk", 1, 1, ""},
                                       {"chunk", 3, 3, ""},
                                       {"chunk", 5, 5, ""},
                                   }));

    // A bracket left open around a definition.
    const std::string broken =
        "y = [\n"
        "    def second(q):\n"
        "        return q\n"
        "]\n"
        "class Third:\n"
        "    def m(self):\n"
        "        pass\n";
    EXPECT_EQ(cut("m.py", broken), (std::vector<Row>{
                                       {"function", 2, 3, "second"},
                                       {"class", 5, 5, "Third"},
                                       {"function", 6, 7, "m"},
                                       {"chunk", 1, 1, ""},
                                       {"chunk", 4, 4, ""},
                                   }));
}

TEST(TreeSitterStrategy, LongDefinitionsGetStatementPieces) {
    // A 46-line function whose body holds nine statements of five lines each.
    std::string text = "def f():\n";
    for (int s = 0; s < 9; ++s) text += "    x = g(\n        1,\n        2,\n        3,\n    )\n";
    EXPECT_EQ(cut("m.py", text), (std::vector<Row>{
                                     {"function", 1, 46, "f"},
                                     {"chunk", 2, 21, "f[2]"},
                                     {"chunk", 22, 41, "f[22]"},
                                     {"chunk", 42, 46, "f[42]"},
                                 }));

    // The same length with a single statement: no pieces.
    std::string single = "def f():\n    x = g(\n";
    for (int i = 0; i < 43; ++i) single += "        " + std::to_string(i) + ",\n";
    single += "    )\n";
    EXPECT_EQ(cut("m.py", single), (std::vector<Row>{{"function", 1, 46, "f"}}));

    // Kotlin bodies hold their statements in a "statements" node.
    std::string kt = "fun f() {\n";
    for (int s = 0; s < 7; ++s) kt += "    val x = g(\n        1,\n        2,\n        3,\n    )\n";
    kt += "}\n";
    EXPECT_EQ(cut("m.kt", kt), (std::vector<Row>{
                                   {"function", 1, 37, "f"},
                                   {"chunk", 2, 21, "f[2]"},
                                   {"chunk", 22, 36, "f[22]"},
                               }));
}

TEST(TreeSitterStrategy, ThreadsParseWithTheirOwnParsers) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.py", "class A:\n    def f(self):\n        return 1\n"},
        {"b.go", "package b\n\nfunc F() int {\n\treturn 1\n}\n"},
        {"c.kt", "class C {\n    fun f() = 1\n}\n"},
        {"d.ts", "export function d(): number {\n  return 1;\n}\n"},
    };
    std::vector<std::vector<Row>> expected;
    for (const auto& [path, text] : files) expected.push_back(cut(path, text));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < files.size(); ++i) {
                    if (cut(files[i].first, files[i].second) != expected[i]) ++mismatches[t];
                    (void)parse_outcome_cached(files[i].first, files[i].second);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

TEST(TreeSitterStrategy, UncoveredRunsAreCutNearBlankLines) {
    // 31 code lines without a blank: cut after 20 lines.
    EXPECT_EQ(cut("m.py", numbered_lines(31)),
              (std::vector<Row>{{"chunk", 1, 20, ""}, {"chunk", 21, 31, ""}}));
    // A blank 27th line moves the cut there (and the blank line belongs to neither chunk).
    EXPECT_EQ(cut("m.py", numbered_lines(31, 27)),
              (std::vector<Row>{{"chunk", 1, 26, ""}, {"chunk", 28, 31, ""}}));
    // Only comments: chunks only. Empty: nothing.
    EXPECT_EQ(cut("m.py", "# one\n# two\n"), (std::vector<Row>{{"chunk", 1, 2, ""}}));
    EXPECT_TRUE(cut("m.py", "").empty());
    EXPECT_TRUE(cut("m.py", "\n\n  \n").empty());
}

TEST(TreeSitterStrategy, SniffingDecidesTheRow) {
    TreeSitterStrategy strategy;
    // A header with C++ content is read with the cpp grammar (class_specifier is a cpp definition).
    const std::string header = "namespace geo {\nclass Shape {\n  int x;\n};\n}\n";
    EXPECT_TRUE(strategy.can_parse("geo.h", header));
    EXPECT_EQ(cut("geo.h", header), (std::vector<Row>{{"class", 2, 4, "Shape"}, {"chunk", 1, 1, ""}, {"chunk", 5, 5, ""}}));
    // MATLAB content in a .m file is refused; Objective-C content is taken.
    EXPECT_FALSE(strategy.can_parse("f.m", "function y = f(x)\n  y = x;\nend\n"));
    EXPECT_TRUE(strategy.can_parse("f.m", "#import <Foundation/Foundation.h>\n"));
    EXPECT_TRUE(strategy.parse(make_shared_string("f.m"), "function y = f(x)\n  y = x;\nend\n", test_requests::never_stops()).empty());
    // No row: refused.
    EXPECT_FALSE(strategy.can_parse("README", "text\n"));
    EXPECT_TRUE(cut("notes.txt", "text\n").empty());
}

TEST(TreeSitterStrategy, EmbeddedBlocksFollowTheirTypeAndLang) {
    const std::string templ =
        "<script type=\"text/x-template\">\n  function hidden() {\n    return 1;\n  }\n</script>\n";
    EXPECT_EQ(cut("a.svelte", templ), (std::vector<Row>{{"definition", 1, 5, ""}}));

    const std::string style = "<div></div>\n<style>\n  .a {\n    color: red;\n  }\n</style>\n";
    EXPECT_EQ(cut("a.html", style), (std::vector<Row>{
                                        {"definition", 1, 1, ""},
                                        {"definition", 2, 6, ""},
                                        {"definition", 3, 5, ""},
                                    }));
}

TEST(TreeSitterStrategy, NodesDeeperThanTheLimitContributeNothing) {
    // Function k stands at depth 2k + 1, so functions 0..249 are within the limit of 500.
    std::string text;
    for (int k = 0; k < 260; ++k) text += "function f" + std::to_string(k) + "() {\n";
    for (int k = 0; k < 260; ++k) text += "}\n";
    auto rows = cut("deep.js", text);
    ASSERT_EQ(rows.size(), 250u);
    EXPECT_EQ(rows.front(), (Row{"function", 1, 520, "f0"}));
    EXPECT_EQ(rows.back(), (Row{"function", 250, 271, "f249"}));
}

TEST(TreeSitterStrategy, ParsesRecordTheirOutcomeForLaterStatusChecks) {
    TreeSitterStrategy strategy;
    clear_parse_outcome_cache();
    const std::string text = "def f(:\n";
    (void)strategy.parse(make_shared_string("x.py"), text, test_requests::never_stops());
    EXPECT_EQ(parse_outcome_cache_size(), 1u);
    auto outcome = parse_outcome_cached("y.py", text);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, ParseOutcome::with_errors({1}));
    EXPECT_EQ(parse_outcome_cache_size(), 1u);
}

// A parse that starts while the thread's run is live stops with the run, part-way through a large file:
// it yields nothing (and no other strategy reads the file), counts as abandoned so that nothing is kept of
// it, and leaves no "timed out" outcome for the text. One that starts after the run stopped (the changed files a stopped
// request still cuts) runs whole for a short text and gives a long one up.
TEST(TreeSitterStrategy, AParseStopsWithTheRunItStartedIn) {
    std::string text = "package big\n\n";
    for (int i = 0; i < 20000; ++i) text += "func F" + std::to_string(i) + "(x int) int { return x + 1 }\n";
    TreeSitterStrategy strategy;
    clear_parse_outcome_cache();
    auto run_with_polls = [](uint64_t allowed) {
        return std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, allowed, nullptr);
    };
    {
        // The first poll (at the start) passes; the next, inside the parse, says stop.
        const RequestPtr run = run_with_polls(1);
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        EXPECT_TRUE(strategy.parse(make_shared_string("big.go"), text, run->stop).empty());
        EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1);
        EXPECT_FALSE(stored_parse_outcome("big.go", text).has_value());
    }
    {
        // Nor does the registry fall back to another strategy for it.
        const RequestPtr run = run_with_polls(1);
        EXPECT_TRUE(parse_with_registry(make_shared_string("big.go"), text, run->stop).empty());
    }
    {
        // A parse that starts after the stop gives a long text up at once, and runs whole for a short one.
        const RequestPtr run = run_with_polls(0);
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        EXPECT_TRUE(strategy.parse(make_shared_string("big.go"), text, run->stop).empty());
        EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1);
        std::string short_text = "package small\n\n";
        for (int i = 0; i < 1000; ++i) short_text += "func F" + std::to_string(i) + "(x int) int { return x + 1 }\n";
        ASSERT_LT(short_text.size(), PARSE_AFTER_STOP_MAX_BYTES);
        EXPECT_GE(strategy.parse(make_shared_string("small.go"), short_text, run->stop).size(), 1000u);

        // Past its deadline by more than a short window, a run starts no parse at all: the files queued behind
        // its stop are shown in line windows. Just past it, a short text still runs whole.
        const auto past_deadline = [](std::chrono::steady_clock::duration by) {
            return std::make_shared<Request>(ResourceLimits::unlimited(), std::chrono::steady_clock::now() - by,
                                             std::nullopt, std::nullopt, nullptr);
        };
        const RequestPtr late = past_deadline(PARSE_AFTER_DEADLINE_WINDOW + std::chrono::seconds(1));
        const uint64_t before = abandoned_parses_on_this_thread();
        EXPECT_TRUE(strategy.parse(make_shared_string("small.go"), short_text, late->stop).empty());
        EXPECT_EQ(abandoned_parses_on_this_thread(), before + 1);
        const RequestPtr just = past_deadline(std::chrono::steady_clock::duration::zero());
        EXPECT_GE(strategy.parse(make_shared_string("small.go"), short_text, just->stop).size(), 1000u);
    }
}

TEST(TreeSitterStrategy, HostileInputEndsAndNeverCrashes) {
    TreeSitterStrategy strategy;
    struct Case {
        std::string path;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"long.js", "var a = [" + std::string(2 << 20, '1') + "];"});  // one 2 MB line
    cases.push_back({"long.json", "[" + std::string(1 << 18, '[') + std::string(1 << 18, ']') + "]"});
    cases.push_back({"deep.py", "x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + "\n"});
    cases.push_back({"bad.c", std::string("int f() {\xff\xfe\xc3( return 0; }\n") + std::string(1000, '\xff')});
    cases.push_back({"nul.ts", std::string("function f() {\0\0 return 1; }\n", 30) + std::string(100, '\0')});
    cases.push_back({"mixed.kt", std::string("class A {\n\0 fun f() = 1\xc0\n}\n", 27)});
    for (const auto& c : cases) {
        auto fragments = strategy.parse(make_shared_string(c.path), c.text, test_requests::never_stops());
        for (const auto& f : fragments) {
            EXPECT_LE(f.start_line(), f.end_line()) << c.path;
            EXPECT_FALSE(f.content_view().empty()) << c.path;
        }
        (void)parse_outcome_cached(c.path, c.text);
    }
}

TEST(TreeSitterStrategy, EveryGrammarSurvivesNoise) {
    // Random bytes, and random mixes of each grammar's own punctuation, through every grammar.
    TreeSitterStrategy strategy;
    std::mt19937 rng(20240611);
    const std::string alphabet = "{}()[]<>;:,.=+-*/\\'\"`#@$%&|!?~^ \t\n\r\0abcxyz019_\xc3\xa9\xff";
    for (const auto& spec : LANGUAGE_SPECS) {
        const std::string path = "noise" + std::string(spec.extensions.front());
        for (int round = 0; round < 2; ++round) {
            std::string text(1024, '\0');
            for (char& c : text) {
                c = round == 0 ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
            }
            auto fragments = strategy.parse(make_shared_string(path), text, test_requests::never_stops());
            for (const auto& f : fragments) {
                EXPECT_LE(f.start_line(), f.end_line()) << spec.name;
                EXPECT_FALSE(f.content_view().empty()) << spec.name;
            }
            (void)parse_outcome_cached(path, text);
        }
    }
}

TEST(TreeSitterStrategy, LabelsFollowTheSubstringTable) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"method_declaration", "function"},     {"extension_declaration", "declaration"},
        {"const_declaration", "declaration"},   {"type_item", "definition"},
        {"mod_item", "definition"},             {"value_definition", "definition"},
        {"constructor_declaration", "function"}, {"object_type_definition", "type"},
        {"singleton_method", "function"},       {"closure", "function"},
        {"list_lit", "definition"},             {"TestDecl", "definition"},
        {"inherit", "declaration"},             {"macro_def", "function"},
        {"block_mapping_pair", "definition"},   {"newtype", "enum"},
    };
    for (auto [kind, label] : cases) EXPECT_EQ(definition_label(kind), label) << kind;
    EXPECT_EQ(kind_for_label("definition"), FragmentKind::Definition);
    EXPECT_EQ(kind_for_label("chunk"), FragmentKind::Chunk);
    EXPECT_EQ(kind_for_label("nothing"), FragmentKind::Chunk);
}

// A nested definition that is a statement piece of its parent on its own keeps its place: the piece with
// the same lines would take its id and the definition would be lost to de-duplication.
TEST(TreeSitterStrategy, NestedDefinitionWinsOverAPieceWithTheSameLines) {
    // Python: a 40-line function whose second statement is a 25-line inner function.
    std::string py = "def outer():\n    a = 1\n    def inner():\n";
    for (int i = 0; i < 24; ++i) py += "        b" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    for (int i = 0; i < 13; ++i) py += "    c" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    auto rows = cut("m.py", py);
    EXPECT_EQ(rows, (std::vector<Row>{
                        {"function", 1, 40, "outer"},
                        {"chunk", 2, 2, "outer[2]"},
                        {"chunk", 28, 40, "outer[28]"},
                        {"function", 3, 27, "inner"},
                    }));

    // Rust: a test module whose functions are pieces of their own.
    std::string rs = "mod tests {\n    use super::*;\n";
    for (int f = 0; f < 2; ++f) {
        rs += "    fn case" + std::to_string(f) + "() {\n";
        for (int i = 0; i < 20; ++i) rs += "        let x" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
        rs += "    }\n";
    }
    rs += "}\n";
    EXPECT_EQ(cut("lib.rs", rs), (std::vector<Row>{
                                     {"definition", 1, 47, "tests"},
                                     {"chunk", 2, 2, "tests[2]"},
                                     {"function", 3, 24, "case0"},
                                     {"function", 25, 46, "case1"},
                                 }));
}

// Go keeps the name of a type, var or const declaration on its inner spec node.
TEST(TreeSitterStrategy, GoDeclarationsAreNamedByTheirSpec) {
    const std::string go =
        "package p\n"
        "\n"
        "type Point struct {\n"
        "\tX int\n"
        "}\n"
        "\n"
        "type Alias = Point\n"
        "\n"
        "var Default = Point{}\n"
        "\n"
        "const Limit = 3\n"
        "\n"
        "var (\n"
        "\tfirst  = 1\n"
        "\tsecond = 2\n"
        ")\n";
    EXPECT_EQ(cut("p.go", go), (std::vector<Row>{
                                   {"type", 3, 5, "Point"},
                                   {"type", 7, 7, "Alias"},
                                   {"declaration", 9, 9, "Default"},
                                   {"declaration", 11, 11, "Limit"},
                                   {"declaration", 13, 16, "first"},
                                   {"chunk", 1, 1, ""},
                               }));
}

// In C and C++ a declaration is a definition at file and namespace scope only: the locals of function
// bodies give no fragments (they would crowd real definitions out of a file's fragment cap).
TEST(TreeSitterStrategy, CDeclarationsInsideFunctionBodiesAreNotDefinitions) {
    const std::string c =
        "int counter;\n"
        "static int add(int a, int b) {\n"
        "    int j;\n"
        "    for (int i = 0; i < a; ++i) { int k = i; j += k; }\n"
        "    return a + b + j;\n"
        "}\n"
        "int add(int a, int b);\n";
    EXPECT_EQ(cut("m.c", c), (std::vector<Row>{
                                 {"declaration", 1, 1, "counter"},
                                 {"function", 2, 6, "add"},
                                 {"declaration", 7, 7, "add"},
                             }));
    const std::string cpp =
        "namespace ns {\n"
        "int shared = 1;\n"
        "void run() { int local = 2; auto f = [] { int inner = 3; return inner; }; }\n"
        "}\n";
    EXPECT_EQ(cut("m.cpp", cpp), (std::vector<Row>{
                                     {"declaration", 2, 2, "shared"},
                                     {"function", 3, 3, "run"},
                                     {"chunk", 1, 1, ""},
                                     {"chunk", 4, 4, ""},
                                 }));
}

// C libraries guard their functions from function-like macros by writing the name in parentheses behind
// an export macro; the name is the one in parentheses, never the return type before it.
TEST(TreeSitterStrategy, AParenthesisedCNameBehindAMacroIsTheSymbol) {
    const std::string c =
        "LUALIB_API void (luaL_register) (lua_State *L, const char *libname,\n"
        "                                const luaL_Reg *l) {\n"
        "  luaI_openlib(L, libname, l, 0);\n"
        "}\n"
        "LUALIB_API int (luaL_loadstring) (lua_State *L, const char *s) {\n"
        "  return luaL_loadbuffer(L, s, strlen(s), s);\n"
        "}\n"
        "LUA_API const char *(lua_tolstring) (lua_State *L, int idx, size_t *len) {\n"
        "  return 0;\n"
        "}\n"
        "LUA_API void  (lua_close) (lua_State *L);\n"
        "LUALIB_API lua_Number (luaL_checknumber) (lua_State *L, int numArg);\n"
        "static int (plain) (int a) {\n"
        "  return a;\n"
        "}\n"
        "int (*handler)(int);\n";
    const std::vector<Row> want = {
        {"function", 1, 4, "luaL_register"},
        {"function", 5, 7, "luaL_loadstring"},
        {"function", 8, 10, "lua_tolstring"},
        {"declaration", 11, 11, "lua_close"},
        {"declaration", 12, 12, "luaL_checknumber"},
        {"function", 13, 15, "plain"},
        {"declaration", 16, 16, "handler"},
    };
    EXPECT_EQ(cut("lauxlib.c", c), want);
    // The C++ grammar reads them alike, a qualified return type too.
    EXPECT_EQ(cut("lauxlib.cpp", c), want);
    EXPECT_EQ(cut("api.cpp", "EXPORT_API std::string (render_name) (const Widget& w);\n"),
              (std::vector<Row>{{"declaration", 1, 1, "render_name"}}));
}

}  // namespace
}  // namespace tree_sitter_strategy_test
}  // namespace quarvel::parsers
