#include "parsers/config_parser.hpp"
#include "parsers/generic.hpp"
#include "parsers/markdown.hpp"
#include "parsers/mod.hpp"
#include "parsers/registry.hpp"
#include "parsers/tree_sitter_strategy.hpp"
#include "util/lines.hpp"
#include "support/test_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace quarvel::parsers {
namespace mod_test {
namespace {

using Span = std::tuple<uint32_t, uint32_t, std::string>;

std::vector<Span> spans(const std::vector<Fragment>& fragments) {
    std::vector<Span> out;
    for (const auto& f : fragments) out.emplace_back(f.start_line(), f.end_line(), std::string(f.content_view()));
    return out;
}

SharedString path(const char* p) { return make_shared_string(p); }

TEST(ParsersTest, LineOperations) {
    auto lines = util::split_pieces("a\r\nb\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a\r");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(util::split_pieces("").size(), 1u);

    // The lines the strategies count: a final '\n' ends the last line and starts none.
    EXPECT_EQ(content_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b"}));
    EXPECT_EQ(content_lines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
    EXPECT_EQ(content_lines("a"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(content_lines("").empty());

    EXPECT_EQ(fragment_text(lines, 1, 1), "a\r\n");
    EXPECT_EQ(fragment_text(lines, 1, 3), "a\r\nb\n");  // the empty last line supplies the final '\n'
    EXPECT_EQ(fragment_text(lines, 3, 3), "\n");

    EXPECT_EQ(line_range_text(lines, 2, 1), std::nullopt);
    EXPECT_EQ(line_range_text(lines, 1, 4), std::nullopt);
    EXPECT_EQ(line_range_text(lines, 3, 3), std::nullopt);  // blank
    EXPECT_EQ(line_range_text(lines, 2, 3), std::optional<std::string>("b\n"));
}

TEST(ParsersTest, MakeFragmentFillsIdentityAndIdentifiers) {
    auto p = path("/r/a.py");
    Fragment f = make_fragment(p, 3, 7, "def foo_bar(x):\n", FragmentKind::Function, "foo_bar");
    EXPECT_EQ(f.id, fragment_id_for(p, 3, 7));
    EXPECT_EQ(f.symbol, std::optional<std::string>("foo_bar"));
    EXPECT_TRUE(f.identifiers.contains("foo_bar"));
    EXPECT_TRUE(f.identifiers.contains("def"));
    EXPECT_FALSE(f.identifiers.contains("x"));
    EXPECT_EQ(f.token_count, 0u);
}

TEST(ParsersTest, GenericWindows) {
    GenericParser g;
    EXPECT_TRUE(g.can_parse("anything", ""));
    EXPECT_EQ(spans(g.parse(path("a"), "x\ny\n", test_requests::never_stops())), (std::vector<Span>{{1, 2, "x\ny\n"}}));
    EXPECT_TRUE(g.parse(path("a"), " \n\t\n", test_requests::never_stops()).empty());
    EXPECT_TRUE(g.parse(path("a"), "", test_requests::never_stops()).empty());

    std::string two_hundred;
    for (int i = 0; i < 200; ++i) two_hundred += "l" + std::to_string(i) + "\n";
    auto frags = g.parse(path("a"), two_hundred + "l200\n", test_requests::never_stops());
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].start_line(), 1u);
    EXPECT_EQ(frags[0].end_line(), 200u);
    EXPECT_EQ(frags[0].content_view(), two_hundred);
    EXPECT_EQ(spans({frags[1]}), (std::vector<Span>{{201, 201, "l200\n"}}));
    EXPECT_EQ(frags[0].kind, FragmentKind::Chunk);
    EXPECT_EQ(g.parse(path("a"), two_hundred, test_requests::never_stops()).size(), 1u);

    // Blank windows are still emitted once the file has some text.
    std::string blank_tail = "x\n" + std::string(250, '\n');
    auto tail = g.parse(path("a"), blank_tail, test_requests::never_stops());
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[1].start_line(), 201u);
    EXPECT_EQ(tail[1].end_line(), 251u);
}

// The windows of a text, all of them or only those kept, are the lines content_lines gives it, whatever its
// line ends (a carriage return, blank lines at the end, no final line feed) and line lengths.
TEST(ParsersTest, GenericWindowsAreTheTextsLinesWhereverTheyAreKept) {
    std::string many;
    for (int i = 0; i < 1000; ++i) many += std::string(static_cast<size_t>(i % 37), 'a') + std::to_string(i) + "\n";
    std::string crlf;
    for (int i = 0; i < 450; ++i) crlf += "c" + std::to_string(i) + "\r\n";
    std::string long_lines;
    for (int i = 0; i < 420; ++i) long_lines += std::string(i % 3 == 0 ? 3000 : 5, 'x') + "\n";
    const std::vector<std::string> texts = {
        "x",         "x\n",           "\n\nx\n\n",  many,          many + "tail",
        many + "\n\n", crlf,            crlf + "\r",   long_lines,    std::string(1500, '\n') + "y"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto lines = content_lines(text);
        const auto n = static_cast<uint32_t>(lines.size());
        const auto keep_odd = [](uint32_t start, uint32_t) { return (start / GENERIC_WINDOW_LINES) % 2 == 1; };
        for (const bool all : {true, false}) {
            std::vector<Span> expected;
            for (uint32_t start = 1; start <= n; start += GENERIC_WINDOW_LINES) {
                const uint32_t end = std::min(n, start + GENERIC_WINDOW_LINES - 1);
                if (all || keep_odd(start, end)) expected.emplace_back(start, end, fragment_text(lines, start, end));
            }
            const auto windows = all ? generic_windows(path("a"), text, {}) : generic_windows(path("a"), text, keep_odd);
            EXPECT_EQ(spans(windows), expected);
        }
    }
}

TEST(ParsersTest, MarkdownHeadings) {
    struct Case {
        const char* line;
        bool heading;
    };
    const Case cases[] = {
        {"#", true},         {"## Title", true},   {"###### six", true}, {"####### seven", false},
        {"#word", false},    {"# ", false},        {"#\r", false},       {"# Title\r", true},
        {"#\tTab", true},    {" # indented", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_markdown_heading(c.line), c.heading) << c.line;
}

TEST(ParsersTest, MarkdownSections) {
    MarkdownParser md;
    EXPECT_TRUE(md.can_parse("docs/README.MD", ""));
    EXPECT_TRUE(md.can_parse("a.mdx", ""));
    EXPECT_TRUE(md.can_parse("a.markdown", ""));
    EXPECT_FALSE(md.can_parse("site.docs/README", ""));

    const std::string text = "intro\n\nmore\nend\n# One\nbody\n## Two\n### Three\ntext\n";
    auto frags = md.parse(path("a.md"), text, test_requests::never_stops());
    EXPECT_EQ(spans(frags), (std::vector<Span>{{5, 6, "# One\nbody\n"},
                                                {7, 7, "## Two\n"},
                                                {8, 9, "### Three\ntext\n"}}));
    for (const auto& f : frags) {
        EXPECT_EQ(f.kind, FragmentKind::Section);
        EXPECT_FALSE(f.symbol.has_value());
    }
    EXPECT_TRUE(md.parse(path("a.md"), "no heading\nhere\n", test_requests::never_stops()).empty());

    // CRLF text (not normalised): a lone '#' is no heading, a titled heading keeps its '\r'.
    auto crlf = md.parse(path("a.md"), "#\r\n# Title\r\nbody\r\n", test_requests::never_stops());
    EXPECT_EQ(spans(crlf), (std::vector<Span>{{2, 3, "# Title\r\nbody\r\n"}}));
}

TEST(ParsersTest, ConfigTables) {
    ConfigParser cfg;
    EXPECT_TRUE(cfg.can_parse("Cargo.TOML", ""));
    EXPECT_FALSE(cfg.can_parse("a.ini", ""));

    // One header: the whole file.
    auto one = cfg.parse(path("a.toml"), "name = 1\n[package]\nx = 2\n", test_requests::never_stops());
    EXPECT_EQ(spans(one), (std::vector<Span>{{1, 3, "name = 1\n[package]\nx = 2\n"}}));
    EXPECT_TRUE(cfg.parse(path("a.toml"), "\n  \n", test_requests::never_stops()).empty());

    // Two headers: keys above the first are in no fragment; trailing blank lines are left out.
    auto two = cfg.parse(path("a.toml"), "top = 1\n[a]\nx = 1\n\n \n[[b]]\ny = 2\n", test_requests::never_stops());
    EXPECT_EQ(spans(two), (std::vector<Span>{{2, 3, "[a]\nx = 1\n"}, {6, 7, "[[b]]\ny = 2\n"}}));
    for (const auto& f : two) EXPECT_EQ(f.kind, FragmentKind::Chunk);

    // A header followed only by blank lines keeps its header line.
    auto bare = cfg.parse(path("a.toml"), "[a]\n\n[b]\n", test_requests::never_stops());
    EXPECT_EQ(spans(bare), (std::vector<Span>{{1, 1, "[a]\n"}, {3, 3, "[b]\n"}}));

    // CRLF stays inside the contents.
    auto crlf = cfg.parse(path("a.toml"), "[a]\r\nx=1\r\n[b]\r\n", test_requests::never_stops());
    EXPECT_EQ(spans(crlf), (std::vector<Span>{{1, 2, "[a]\r\nx=1\r\n"}, {3, 3, "[b]\r\n"}}));
}

// Every strategy, and the grammars whose nodes take in the line feed of their last line: no fragment ends
// past the file's last line, and the last fragment ends on it.
TEST(ParsersTest, NoFragmentEndsPastTheLastLine) {
    struct Case {
        const char* path;
        std::string content;
        uint32_t last_end;  // the largest end line of the fragments
    };
    const std::vector<Case> cases = {
        {".gitignore", "node_modules/\n", 1},
        {"notes.txt", "one\ntwo\n", 2},
        {"notes.txt", "one\ntwo", 2},
        {"notes.txt", "one\r\ntwo\r\n", 2},
        {"notes.txt", "one\n\n", 2},  // a blank last line is a line
        {"doc.md", "# A\ntext\n\n## B\nmore\n\nend\n", 7},
        {"Cargo.toml", "[package]\nname = \"x\"\n", 2},
        {"Cargo.toml", "[a]\nx = 1\n[b]\ny = 2\n", 4},
        {"m.py", "def f():\n    return 1\n", 2},
        {"conf.yaml", "a: 1\nb:\n  c: 2\n", 3},
        {"Makefile", "all: build\n\nbuild:\n\tcc -o app main.c\n", 4},
    };
    for (const Case& c : cases) {
        const auto fragments = parse_with_registry(path(c.path), c.content, test_requests::never_stops());
        ASSERT_FALSE(fragments.empty()) << c.path << ": " << c.content;
        uint32_t last = 0;
        for (const Fragment& f : fragments) last = std::max(last, f.end_line());
        EXPECT_EQ(last, c.last_end) << c.path << ": " << c.content;
    }
    // Within the file too, a definition ends on its own last line, not on the line after it.
    auto make = parse_with_registry(path("Makefile"), "all: build\n\nbuild:\n\tcc -o app main.c\n", test_requests::never_stops());
    for (const Fragment& f : make)
        EXPECT_FALSE(is_blank(util::split_pieces(f.content_view()).front())) << f.start_line() << "-" << f.end_line();
}

TEST(ParsersTest, RegistryOrderAndFallThrough) {
    auto registry = parser_registry();
    ASSERT_EQ(registry.size(), 4u);
    EXPECT_NE(dynamic_cast<const TreeSitterStrategy*>(registry[0]), nullptr);
    // The simple parsers are the last three, in this order.
    EXPECT_NE(dynamic_cast<const MarkdownParser*>(registry[registry.size() - 3]), nullptr);
    EXPECT_NE(dynamic_cast<const ConfigParser*>(registry[registry.size() - 2]), nullptr);
    EXPECT_NE(dynamic_cast<const GenericParser*>(registry[registry.size() - 1]), nullptr);

    // Markdown without headings falls through to the generic parser.
    auto plain = parse_with_registry(path("notes.md"), "just text\n", test_requests::never_stops());
    EXPECT_EQ(spans(plain), (std::vector<Span>{{1, 1, "just text\n"}}));
    EXPECT_EQ(plain[0].kind, FragmentKind::Chunk);
    auto sections = parse_with_registry(path("notes.md"), "# T\nx\n", test_requests::never_stops());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].kind, FragmentKind::Section);
    // A source file goes to the syntax-tree strategy.
    auto py = parse_with_registry(path("m.py"), "def f():\n    return 1\n", test_requests::never_stops());
    ASSERT_FALSE(py.empty());
    EXPECT_EQ(py[0].kind, FragmentKind::Function);
    EXPECT_EQ(py[0].symbol, std::optional<std::string>("f"));
    // Nothing for a blank unknown file.
    EXPECT_TRUE(parse_with_registry(path("x.unknownext"), "   \n", test_requests::never_stops()).empty());
}

}  // namespace
}  // namespace mod_test
}  // namespace quarvel::parsers
