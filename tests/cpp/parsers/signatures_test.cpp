#include "parsers/signatures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/stop_token.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace signatures_test {
namespace {

Fragment def(const std::string& path, uint32_t start, uint32_t end, std::string content,
             FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = "f") {
    Fragment f;
    f.symbol = std::move(symbol);
    f.id = fragment_id_for(make_shared_string(path), start, end);
    f.identifiers = identifier_set(content, FRAGMENT_IDENTIFIER_MIN_LEN);
    f.content = make_shared_string(std::move(content));
    f.kind = kind;
    return f;
}

struct HeaderCase {
    const char* name;
    const char* path;
    std::string content;
    FragmentKind kind;
    uint32_t header_lines;  // 0: no signature
    FragmentKind signature_kind;
};

TEST(SignaturesTest, HeaderTable) {
    const HeaderCase cases[] = {
        {"python def", "a.py", "def f(a, b):\n    x = 1\n    y = 2\n    z = 3\n    return x\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
        {"multi-line parameters", "a.c", "int f(\n    int a,\n    int b\n) -> int {\n  x;\n  y;\n  z;\n}\n",
         FragmentKind::Function, 4, FragmentKind::FunctionSignature},
        {"decorator", "a.py", "@app.route(\"/\")\ndef handler(req):\n    a\n    b\n    c\n    d\n",
         FragmentKind::Function, 2, FragmentKind::FunctionSignature},
        {"decorator with open argument list", "a.py",
         "@app.route(\n    \"/x\",\n    methods=[\"GET\"])\ndef handler(req):\n    a\n    b\n    c\n",
         FragmentKind::Function, 4, FragmentKind::FunctionSignature},
        {"rust attribute and lifetime", "lib.rs", "#[derive(Debug)]\npub struct Foo<'a> {\n    x: &'a str,\n    y: u8,\n    z: u8,\n}\n",
         FragmentKind::Struct, 2, FragmentKind::StructSignature},
        // A Python header ends at the colon that opens the body, also without parentheses to close.
        {"python class without parentheses", "a.py",
         "class Foo:\n    \"\"\"Doc.\"\"\"\n    def m(self):\n        pass\n    x = 1\n    y = 2\n",
         FragmentKind::Class, 1, FragmentKind::ClassSignature},
        {"python colon before a comment", "a.py",
         "class Foo:  # no base (yet): see m\n    \"\"\"Doc.\"\"\"\n    def m(self):\n        pass\n    x = 1\n",
         FragmentKind::Class, 1, FragmentKind::ClassSignature},
        {"python bases over lines", "a.py", "class Foo(\n    Base,\n):\n    a = 1\n    b = f()\n    c = 3\n",
         FragmentKind::Class, 3, FragmentKind::ClassSignature},
        {"python colon inside a string", "a.py",
         "X = \"a:\"\nY = 1\nZ = g()\nW = 2\nV = 3\n", FragmentKind::Variable, 3, FragmentKind::FunctionSignature},
        // A Ruby header ends with its line once the parameters' brackets are closed (no brackets at all:
        // the def line alone), where it ran on to the body's first line with a bracket.
        {"ruby def without brackets", "a.rb", "def name\n  @name ||= compute(1)\n  a\n  b\nend\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
        {"ruby def with bare parameters", "a.rb", "def save record, force\n  a\n  write(record)\n  c\nend\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
        {"ruby parameters over lines", "a.rb",
         "def save(record,\n         force: false)\n  a\n  write(record)\n  c\nend\n", FragmentKind::Function, 2,
         FragmentKind::FunctionSignature},
        {"ruby class with a superclass", "a.rb", "class Foo < Bar\n  def a\n  end\n  x(1)\nend\n",
         FragmentKind::Class, 1, FragmentKind::ClassSignature},
        {"java class brace", "A.java", "public class Foo extends Bar {\n  int a;\n  int b;\n  int c;\n  int d;\n}\n",
         FragmentKind::Class, 1, FragmentKind::ClassSignature},
        {"parenthesis inside a string", "a.py",
         "def f(a=\"(\", b=')'):\n    a\n    b\n    c\n    d\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
        {"escaped quote inside a string", "a.js",
         "function f(a = \"\\\")\", b) {\n  a;\n  b;\n  c;\n  d;\n}\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
        {"no opener: two lines after the start", "a.txt", "x = [\n  1,\n  2,\n  3,\n  4,\n  5,\n]\n",
         FragmentKind::Variable, 3, FragmentKind::FunctionSignature},
        {"interface", "a.ts", "interface A {\n  a: 1;\n  b: 2;\n  c: 3;\n}\n", FragmentKind::Interface, 1,
         FragmentKind::InterfaceSignature},
        {"enum", "a.ts", "enum A {\n  a,\n  b,\n  c,\n}\n", FragmentKind::Enum, 1, FragmentKind::EnumSignature},
        {"crlf is dropped", "a.js", "function f() {\r\n  a;\r\n  b;\r\n  c;\r\n}\r\n", FragmentKind::Function, 1,
         FragmentKind::FunctionSignature},
        // The header ends at the line that opens the body.
        {"annotation on the definition's line", "A.java",
         "@Override public JsonToken peek() throws IOException {\n  int p = doPeek();\n  a();\n  b();\n}\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
        {"attribute on the definition's line", "lib.rs", "#[inline] fn f(a: u8) -> u8 {\n    g(a);\n    b;\n    c\n}\n",
         FragmentKind::Function, 1, FragmentKind::FunctionSignature},
    };
    for (const auto& c : cases) {
        int lines = 0;
        for (char ch : c.content) lines += ch == '\n';
        Fragment parent = def(c.path, 10, 10 + lines - 1, c.content, c.kind);
        auto sigs = signature_fragments(std::vector<Fragment>{parent});
        ASSERT_EQ(sigs.size(), 1u) << c.name;
        const Fragment& s = sigs[0];
        EXPECT_EQ(s.kind, c.signature_kind) << c.name;
        EXPECT_EQ(s.start_line(), 10u) << c.name;
        EXPECT_EQ(s.end_line(), 10u + c.header_lines - 1) << c.name;
        EXPECT_EQ(s.id, fragment_id_for(parent.id.path, 10, 10 + c.header_lines - 1)) << c.name;
        EXPECT_EQ(s.symbol, parent.symbol) << c.name;
        EXPECT_EQ(s.identifiers, parent.identifiers) << c.name;
        EXPECT_EQ(s.token_count, 0u);
        // Content: the header lines joined with '\n', without a final line feed, no carriage returns.
        std::string expected;
        size_t pos = 0;
        for (uint32_t i = 0; i < c.header_lines; ++i) {
            size_t nl = c.content.find('\n', pos);
            std::string line = c.content.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (i > 0) expected += '\n';
            expected += line;
            pos = nl + 1;
        }
        EXPECT_EQ(s.content_view(), expected) << c.name;
    }
}

TEST(SignaturesTest, ApostropheQuotesOutsideRust) {
    // In a non-Rust file an apostrophe opens a quoted run, so the parenthesis inside it is ignored;
    // in a Rust file the same text counts the parenthesis and the header runs on.
    std::string text = "fn f(x: char = '(') {\n  a;\n  b;\n  c;\n}\n";
    auto py = signature_fragments(std::vector<Fragment>{def("a.py", 1, 5, text)});
    ASSERT_EQ(py.size(), 1u);
    EXPECT_EQ(py[0].end_line(), 1u);
    auto rs = signature_fragments(std::vector<Fragment>{def("a.rs", 1, 5, text)});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].end_line(), 3u);  // never balanced: the two-line rule
}

TEST(SignaturesTest, EligibilityAndDuplicates) {
    const std::string five = "def f(a):\n  a\n  b\n  c\n  d\n";
    std::vector<Fragment> in = {
        def("a.py", 1, 4, "def f(a):\n  a\n  b\n  c\n"),             // 4 lines: too short
        def("a.py", 1, 5, five, FragmentKind::Impl),                  // wrong kind
        def("a.py", 1, 5, five, FragmentKind::Module),
        def("a.py", 1, 5, five, FragmentKind::Chunk),
        def("a.py", 1, 5, "", FragmentKind::Function),                // no content lines
        def("a.py", 20, 24, five, FragmentKind::Function, "one"),
        def("a.py", 20, 30, five, FragmentKind::Class, "two"),        // same header id as the previous
        def("a.py", 40, 44, five, FragmentKind::Function, std::nullopt),
    };
    auto sigs = signature_fragments(in);
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(sigs[0].start_line(), 20u);
    EXPECT_EQ(sigs[0].end_line(), 20u);
    EXPECT_EQ(sigs[0].symbol, std::optional<std::string>("one"));
    EXPECT_EQ(sigs[1].start_line(), 40u);
    EXPECT_FALSE(sigs[1].symbol.has_value());
}

TEST(SignaturesTest, HeaderSpanningTheWholeParentIsNotEmitted) {
    // Five decorator lines and the definition line on the last line: the header covers the parent.
    std::string text = "@a\n@b\n@c\n@d\ndef f(): pass\n";
    auto sigs = signature_fragments(std::vector<Fragment>{def("a.py", 1, 5, text)});
    EXPECT_TRUE(sigs.empty());
    // Unbalanced text whose two-line fallback reaches the last line.
    std::string open = "x = f(\n  1,\n  2,\n";
    auto fallback = signature_fragments(std::vector<Fragment>{def("a.py", 1, 5, open + "  3,\n  4\n")});
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].end_line(), 3u);
}

TEST(SignaturesTest, DefinitionHead) {
    // The definition's lines from its first up to the line asked for (at least the first, never the last),
    // joined without a final line feed and without carriage returns, counted as every fragment is.
    const std::string text = "test(\"x\", () => {\r\n  a();\r\n  b();\r\n  c();\r\n});\r\n";
    const Fragment parent = def("a.test.ts", 10, 14, text, FragmentKind::Definition, "test");
    struct Case {
        uint32_t last_line;
        uint32_t end;
        const char* content;
    };
    const Case cases[] = {
        {10, 10, "test(\"x\", () => {"},
        {0, 10, "test(\"x\", () => {"},
        {11, 11, "test(\"x\", () => {\n  a();"},
        {14, 13, "test(\"x\", () => {\n  a();\n  b();\n  c();"},
    };
    for (const Case& c : cases) {
        const std::optional<Fragment> head = definition_head(parent, c.last_line);
        ASSERT_TRUE(head.has_value()) << c.last_line;
        EXPECT_EQ(head->id, fragment_id_for(parent.id.path, 10, c.end)) << c.last_line;
        EXPECT_EQ(head->content_view(), c.content) << c.last_line;
        EXPECT_EQ(head->kind, FragmentKind::FunctionSignature);
        EXPECT_EQ(head->symbol, parent.symbol);
        EXPECT_EQ(head->identifiers, parent.identifiers);
        EXPECT_EQ(head->token_count, estimate_tokens(c.content) + fixed_limits().fragment_token_overhead);
    }
    EXPECT_EQ(definition_head(def("a.py", 1, 5, "class A:\n  a\n  b\n  c\n  d\n", FragmentKind::Class), 1)->kind,
              FragmentKind::ClassSignature);
    EXPECT_FALSE(definition_head(def("a.py", 3, 3, "x = 1\n"), 3).has_value());
    EXPECT_FALSE(definition_head(def("a.py", 3, 6, ""), 3).has_value());
}

}  // namespace
}  // namespace signatures_test
}  // namespace quarvel
