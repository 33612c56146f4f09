// The byte scan that blanks a whole Java file in place of its syntax tree: on every text that parses without
// error it must give exactly what the tree's blanking gives, and it must refuse what it does not read as the
// tree does.
#include "edges/semantic/jvm_facts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "parsers/comment_blanking.hpp"
#include "parsers/grammar_registry.hpp"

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
    struct Restore {
        ~Restore() { set_parse_deadline_for_tests(std::nullopt); }
    } restore;
    set_parse_deadline_for_tests(std::chrono::milliseconds(0));
    ASSERT_FALSE(scala_facts(text).has_value()) << "the parse was not cut short";
    set_parse_deadline_for_tests(std::nullopt);
    const auto facts = scala_facts(text);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->package, std::optional<std::string>("shop.orders"));
}

}  // namespace
}  // namespace jvm_facts_test
}  // namespace quarvel::edges
