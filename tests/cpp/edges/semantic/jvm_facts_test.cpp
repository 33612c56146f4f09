// The byte scan that blanks a whole Java file in place of its syntax tree: on every text that parses without
// error it must give exactly what the tree's blanking gives, and it must refuse what it does not read as the
// tree does. And the word readings of the edge step, against their patterns.
#include "edges/semantic/jvm_facts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "parsers/comment_blanking.hpp"
#include "parsers/grammar_registry.hpp"
#include "support/parse_deadline.hpp"
#include "support/random_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel::edges {
namespace jvm_facts_test {
namespace {

std::string tree_blanked(std::string_view text) {
    const auto out = comment_blanked_text("A.java", text);
    EXPECT_TRUE(out && *out) << text;
    return out && *out ? **out : std::string();
}

bool parses_cleanly(std::string_view text) {
    const auto outcome = parse_outcome_cached("A.java", text);
    return outcome && outcome->kind == ParseOutcome::Kind::Clean;
}

TEST(JavaBlankedByScan, GivesTheTreesBlankingOnCleanFiles) {
    const std::string_view rows[] = {
        // comments of both kinds, a block comment over lines, doc comments naming calls
        "class A {\n  // run(x) here\n  void f() { g(); /* h(1)\n   * k(2) */ m(); }\n}\n",
        "/** {@link #run(int)} */\nclass A { /**/ int a; /***/ int b; /*/ x */ int c; }\n",
        // strings with escapes of every form, quotes and comment openers inside them
        "class A { String s = \"a\\\"b(c)\\\\\"; String t = \"// no\"; String u = \"/* no */\"; }\n",
        "class A { String s = \"\\u0041\\101\\7\\0\\x41\\t\\n\\'\"; char c = '\\u0022'; }\n",
        // character literals stay, and a quote inside one opens no string
        "class A { char q = '\"'; char s = '/'; char b = '\\\\'; char e = '\\''; int f() { return g('\"'); } }\n",
        // division is not a comment; a line comment ends the file without a line break
        "class A { int f(int a) { return a / 2 /3; } } // end",
        // carriage returns, tabs, non-ASCII text inside and outside literals
        "class A {\r\n\t// caf\xc3\xa9 f()\r\n\tString s = \"\xc3\xa9t\xc3\xa9\";\r\n}\r\n",
        // a common indent over every line, and tabs inside a block comment's indent
        "    class A {\n\t /* one\n\t    two */\n      int x;\n    }\n",
        "  class A {\n  /*\n\t\tx\n  */\n  }\n",
        // empty text and a text of blank lines
        "",
        "\n  \n",
    };
    for (const std::string_view text : rows) {
        ASSERT_TRUE(parses_cleanly(text)) << text;
        const auto scanned = java_blanked_by_scan(text);
        ASSERT_TRUE(scanned.has_value()) << text;
        EXPECT_EQ(*scanned, tree_blanked(text)) << text;
    }
}

TEST(JavaBlankedByScan, RefusesWhatItDoesNotReadAsTheTree) {
    const std::string_view rows[] = {
        "class A { String s = \"\"\"\n  text block\n  \"\"\"; }\n",          // text block
        "class A { String s = STR.\"total \\{sum(a)} units\"; }\n",           // template expression
        "class A { /* never closed\n int f() {} }\n",                          // open comment
        "class A { String s = \"never closed; }\n",                            // open string
        "class A { String s = \"a\\\nb\"; }\n",                                // escaped line break
        "class A { String s = \"\\xZ1\"; }\n",                                 // bad hex escape
        "class A { String s = \"\\u00G1\"; }\n",                               // bad unicode escape
        "class A { String s = \"\\u{41}\"; }\n",                               // unicode escape in braces
        "class A { char c = ''; }\n",                                          // empty character literal
        "class A { char c = 'a\n'; }\n",                                       // line break in a character
        "class A { String s = \"ends with a backslash\\",                      // the text's end
    };
    for (const std::string_view text : rows) EXPECT_FALSE(java_blanked_by_scan(text).has_value()) << text;
}

// A Scala text whose parse was abandoned at its deadline has no facts for that call only: the next call
// parses it again instead of remembering the miss.
TEST(ScalaFacts, AParseAbandonedAtItsDeadlineIsNotRemembered) {
    std::string text = "package shop.orders\n\nimport shop.util.Money\n\nobject Prices {\n";
    for (int i = 0; i < 100; ++i) text += "  def price" + std::to_string(i) + "(m: Money): Int = m.cents * " + std::to_string(i) + "\n";
    text += "}\n";
    {
        const quarvel::testing::ScopedParseDeadline no_time(std::chrono::milliseconds(0));
        ASSERT_FALSE(scala_facts(text).has_value()) << "the parse was not cut short";
    }
    const auto facts = scala_facts(text);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->package, std::optional<std::string>("shop.orders"));
}

// The word readings of the builder's edge step are what their patterns capture (names lower-cased), on a
// table of the forms that decide them and on random texts of the pieces the patterns turn on with characters
// that are not ASCII of every kind: a name counts its characters (three at least), a "." may stand before
// white space of any kind, and a call needs a well-formed character before it that no match took.
TEST(JvmWordReadings, AreWhatThePatternsCapture) {
    const util::Regex member(R"re(\.\s*([a-zA-Z_]\w{2,}))re");
    const util::Regex call(R"re((?:^|[^.\w$])([a-zA-Z_]\w{2,})\s*\()re");
    const util::Regex capitalized(R"re(\b([A-Z]\w*)\b)re");
    const auto by_pattern = [](const util::Regex& pattern, std::string_view text) {
        StringSet out;
        pattern.for_each(text, [&](const util::Match& m) {
            out.emplace(unicode_lower(m.str(text, 1)));
            return true;
        });
        return out;
    };
    const auto read = [](void (*reader)(std::string_view, StringSet&), std::string_view text) {
        StringSet out;
        reader(text, out);
        return out;
    };
    const auto words = [](std::string_view text) {
        std::vector<std::string_view> out;
        jvm_capitalized_words(text, out);
        return StringSet(out.begin(), out.end());
    };
    const std::string_view table[] = {
        "a.bcd(x) .Ef\u00e9 x. \u00a0ghi foo(1)(bar(2)) $baz(3) .qux(4) 9abc(5)",
        "\u00e9\u00e9(1) a\u00e9(2) ab\u00e9(3) \xff" "abc(4) \u2028abc(5) (abc(6)",
    };
    for (std::string_view text : table) {
        EXPECT_EQ(read(jvm_member_access_names, text), by_pattern(member, text)) << text;
        EXPECT_EQ(read(jvm_called_names, text), by_pattern(call, text)) << text;
    }
    const std::string_view pieces[] = {"a", "ab", "abc", "Abc", "_x", "9", "$", ".", "(", ")", " ", "\n", "\t"};
    test_random::XorShift rng(0x94D049BB133111EBULL);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, pieces, round % 24, 4);
        ASSERT_EQ(read(jvm_member_access_names, text), by_pattern(member, text)) << text;
        ASSERT_EQ(read(jvm_called_names, text), by_pattern(call, text)) << text;
        StringSet capitals;
        capitalized.for_each(text, [&](const util::Match& m) {
            capitals.emplace(m.str(text, 1));
            return true;
        });
        ASSERT_EQ(words(text), capitals) << text;
        ASSERT_EQ(jvm_capitalized_names(text), capitals) << text;
    }
}

}  // namespace
}  // namespace jvm_facts_test
}  // namespace quarvel::edges
