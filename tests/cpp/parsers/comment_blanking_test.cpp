// Comment and literal blanking, its cache, and the definition symbols of a file.
#include "parsers/comment_blanking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "parsers/grammar_registry.hpp"
#include "support/parse_deadline.hpp"
#include "util/request_services.hpp"
#include "util/text_keyed_cache.hpp"

namespace quarvel {
namespace comment_blanking_test {
namespace {

std::string blanked(std::string_view path, std::string_view text) {
    auto out = comment_blanked_text(path, text);
    EXPECT_TRUE(out.has_value()) << path;
    return out ? **out : std::string();
}

size_t count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

TEST(CommentBlanking, CommentsAndLiteralsBecomeSpacesKeepingLayout) {
    const std::string java =
        "class A {\n"
        "  // uses OrderService here\n"
        "  String s = \"OrderService\"; char c = 'x';\n"
        "  /* block\n"
        "     OrderService */ int n = 1;\n"
        "}\n";
    std::string out = blanked("A.java", java);
    EXPECT_EQ(out.size(), java.size());
    EXPECT_EQ(out.find("OrderService"), std::string::npos);
    EXPECT_EQ(count(out, '\n'), count(java, '\n'));
    EXPECT_EQ(out.substr(out.find("int n")), java.substr(java.find("int n")));  // columns unchanged
    EXPECT_NE(out.find("  String s =               ;"), std::string::npos);
    // Java's kind is "character_literal", which is not one of the literal kinds.
    EXPECT_NE(out.find("char c = 'x';"), std::string::npos);

    // A Kotlin template keeps its interpolated call, the literal text around it goes.
    const std::string kotlin = "val s = \"total: ${sum(a, b)} units\"\n";
    std::string k = blanked("A.kt", kotlin);
    EXPECT_EQ(k.size(), kotlin.size());
    // The grammar's interpolation node is the expression itself; the braces are literal text.
    EXPECT_NE(k.find("  sum(a, b)  "), std::string::npos);
    EXPECT_EQ(k.find("total"), std::string::npos);
    EXPECT_EQ(k.find("units"), std::string::npos);

    // A C# verbatim string over three lines keeps its two line breaks and nothing else.
    const std::string cs = "class C {\n  string s = @\"one\ntwo\nthree\";\n}\n";
    std::string c = blanked("C.cs", cs);
    EXPECT_EQ(count(c, '\n'), count(cs, '\n'));
    EXPECT_EQ(c.find("two"), std::string::npos);
    EXPECT_EQ(c.find("three"), std::string::npos);

    // Multi-byte characters become as many spaces as they had bytes.
    const std::string py = "x = 1  # h\xC3\xA9llo\n";
    std::string p = blanked("a.py", py);
    EXPECT_EQ(p, "x = 1" + std::string(py.size() - 6, ' ') + "\n");
}

TEST(CommentBlanking, IndentedSnippetsParseAsIfDedented) {
    // Indented by four spaces throughout; a blank line with two spaces keeps them.
    const std::string snippet =
        "    def f():\n"
        "        return 1  # one\n"
        "  \n"
        "    x = 'text'\n";
    std::string out = blanked("s.py", snippet);
    EXPECT_EQ(out,
              "    def f():\n"
              "        return 1       \n"
              "  \n"
              "    x =       \n");
}

TEST(CommentBlanking, CacheIsPerGrammarAndText) {
    const std::string a = "int x; // one\n";
    const std::string b = "int x; // two\n";
    size_t before = blanked_text_cache_size();
    auto first = comment_blanked_text("a.c", a);
    auto again = comment_blanked_text("b.c", a);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());  // the same shared string
    auto other = comment_blanked_text("a.c", b);
    ASSERT_TRUE(other);
    EXPECT_NE(first->get(), other->get());
    EXPECT_EQ(**first, **other);
    EXPECT_EQ(blanked_text_cache_size(), before + 2);

    EXPECT_FALSE(comment_blanked_text("README", a).has_value());
    EXPECT_FALSE(comment_blanked_text("notes.md", a).has_value());
}

// Two texts of one length on one cache key: the second is blanked for itself, not given the first's text.
TEST(CommentBlanking, TextsOnOneCacheKeyAreEachBlanked) {
    const util::text_cache_detail::ForcedKeyHash forced(+[](std::string_view) noexcept -> uint64_t { return 1; });
    clear_blanked_text_cache();
    const std::string a = "int a; // one\nint b;\n";
    const std::string b = "int a; /* o */int b;\n";
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(blanked("a.c", a), "int a;       \nint b;\n");
    EXPECT_EQ(blanked("a.c", b), "int a;        int b;\n");
    EXPECT_EQ(blanked("a.c", a), "int a;       \nint b;\n");
    clear_blanked_text_cache();
}

TEST(DefinitionSymbols, DecoratedAndNestedDefinitions) {
    const std::string py =
        "@app.route('/x')\n"
        "def handler():\n"
        "    def inner():\n"
        "        pass\n"
        "    return inner\n";
    auto symbols = definition_symbols("a.py", py);
    ASSERT_TRUE(symbols.has_value());
    EXPECT_EQ(*symbols, (std::vector<DefinitionSymbol>{
                            {std::nullopt, "handler", "@app.route('/x')", 1, 5},
                        }));

    // TypeScript: the methods of an exported class have the class for parent. Java: a constructor is a
    // function, so what is declared in its body (an anonymous class's method here) is not listed, as in a
    // method's body. C and C++: a function's name sits under its declarator (behind a pointer, a scope or a
    // destructor's tilde), and a prototype is no definition. Dart: a method, with its body, is named by its
    // signature, and a constructor by its class and its own name.
    const std::string anonymous = "        task = new Runnable() {\n            public void run() {}\n        };\n";
    const struct {
        std::string path, text;
        std::vector<DefinitionSymbol> want;
    } files[] = {
        {"s.ts",
         "export class Store {\r\n  load(id: number) { return id; }\r\n  save() {}\r\n}\r\n",
         {{std::nullopt, "Store", "export class Store {", 1, 4},
          {0, "load", "load(id: number) { return id; }", 2, 2},
          {0, "save", "save() {}", 3, 3}}},
        {"Main.java",
         "public class Main {\n    public Main() {\n" + anonymous + "    }\n    public void start() {\n" + anonymous +
             "    }\n}\n",
         {{std::nullopt, "Main", "public class Main {", 1, 12},
          {0, "Main", "public Main() {", 2, 6},
          {0, "start", "public void start() {", 7, 11}}},
        {"util.c",
         "int helper(int x);\nstatic struct node *make_node(int v) {\n    return 0;\n}\nint helper(int x) { return x; }\n",
         {{std::nullopt, "make_node", "static struct node *make_node(int v) {", 2, 4},
          {std::nullopt, "helper", "int helper(int x) { return x; }", 5, 5}}},
        {"box.cpp",
         "Box::Box(int v) : v_(v) {}\nBox::~Box() {}\ndouble Box::area() const {\n    return v_;\n}\n",
         {{std::nullopt, "Box", "Box::Box(int v) : v_(v) {}", 1, 1},
          {std::nullopt, "~Box", "Box::~Box() {}", 2, 2},
          {std::nullopt, "area", "double Box::area() const {", 3, 5}}},
        {"box.dart",
         "class Box {\n  Box.empty() : v = 0;\n  int area() {\n    return v;\n  }\n}\n",
         {{std::nullopt, "Box", "class Box {", 1, 6},
          {0, "Box.empty", "Box.empty() : v = 0;", 2, 2},
          {0, "area", "int area() {", 3, 5}}},
    };
    for (const auto& file : files) {
        auto entries = definition_symbols(file.path, file.text);
        ASSERT_TRUE(entries.has_value()) << file.path;
        EXPECT_EQ(*entries, file.want) << file.path;
    }

    // A call is not a definition even though its kind names a function.
    auto lua = definition_symbols("a.lua", "local function f() end\nprint(f())\n");
    ASSERT_TRUE(lua.has_value());
    ASSERT_EQ(lua->size(), 1u);
    EXPECT_EQ((*lua)[0].name, "f");

    EXPECT_FALSE(definition_symbols("README", "x").has_value());
}

// The symbols of a parse that starts while its run is live stop with the run (nothing is made of the part
// read, and the parse counts as abandoned); one that starts after the stop reads the whole text.
TEST(DefinitionSymbols, AParseStopsWithTheRunItStartedIn) {
    std::string text = "package big\n\n";
    for (int i = 0; i < 20000; ++i) text += "func G" + std::to_string(i) + "(x int) int { return x * 2 }\n";
    const auto run_with_polls = [](uint64_t allowed) {
        return std::make_unique<StopToken>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, allowed, nullptr);
    };
    {
        const auto run = run_with_polls(1);
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        EXPECT_FALSE(definition_symbols("big.go", text, *run).has_value());
        EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1);
    }
    {
        // The whole text is read, under a deadline of its own: a loaded machine may take longer than the fixed one.
        const quarvel::testing::ScopedParseDeadline roomy(std::chrono::seconds(60));
        const auto run = run_with_polls(0);
        const auto symbols = definition_symbols("big.go", text, *run);
        ASSERT_TRUE(symbols.has_value());
        EXPECT_EQ(symbols->size(), 20000u);
    }
}

}  // namespace
}  // namespace comment_blanking_test
}  // namespace quarvel
