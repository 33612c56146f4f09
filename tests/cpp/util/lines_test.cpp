#include "util/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::util {
namespace lines_test {
namespace {

using Lines = std::vector<std::string>;

Lines owned(const std::vector<std::string_view>& v) { return Lines(v.begin(), v.end()); }

// One table over the texts that tell the splitters apart: empty text, a final '\n', CRLF, a lone '\r' at
// the end of an unterminated last line, empty lines inside, and '\r' in the middle of a line.
TEST(Lines, SplittersAgreeOnTheTable) {
    struct Case {
        std::string text;
        Lines pieces, keep, before_newline, at_line_end, terminated;
    } cases[] = {
        {"", {""}, {}, {}, {}, {}},
        {"\n", {"", ""}, {""}, {""}, {""}, {"\n"}},
        {"a", {"a"}, {"a"}, {"a"}, {"a"}, {"a"}},
        {"a\nb\n", {"a", "b", ""}, {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a\n", "b\n"}},
        {"a\r\nb\r\n", {"a\r", "b\r", ""}, {"a\r", "b\r"}, {"a", "b"}, {"a", "b"}, {"a\r\n", "b\r\n"}},
        {"a\r\nb\r", {"a\r", "b\r"}, {"a\r", "b\r"}, {"a", "b\r"}, {"a", "b"}, {"a\r\n", "b\r"}},
        {"a\n\n\nb", {"a", "", "", "b"}, {"a", "", "", "b"}, {"a", "", "", "b"}, {"a", "", "", "b"},
         {"a\n", "\n", "\n", "b"}},
        {"x\ry\r\r\n", {"x\ry\r\r", ""}, {"x\ry\r\r"}, {"x\ry\r"}, {"x\ry\r"}, {"x\ry\r\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(owned(split_pieces(c.text)), c.pieces);
        EXPECT_EQ(owned(split_lines(c.text, LineCr::Keep)), c.keep);
        EXPECT_EQ(owned(split_lines(c.text)), c.before_newline);
        EXPECT_EQ(owned(split_lines(c.text, LineCr::AtLineEnd)), c.at_line_end);
        EXPECT_EQ(owned(split_terminated_lines(c.text)), c.terminated);
        EXPECT_EQ(count_lines(c.text), c.keep.size());
    }
}

TEST(Lines, ReaderReportsPositionsAndFirstLinesStopEarly) {
    const std::string text = "one\r\ntwo\nthree";
    LineReader reader(text);
    std::string_view line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "one");
    EXPECT_EQ(reader.offset(), 5u);
    EXPECT_EQ(reader.line_number(), 1u);
    EXPECT_EQ(reader.rest(), "two\nthree");
    ASSERT_TRUE(reader.next(line));
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "three");
    EXPECT_EQ(reader.line_number(), 3u);
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(reader.offset(), text.size());

    EXPECT_EQ(owned(first_lines(text, 2)), (Lines{"one", "two"}));
    EXPECT_EQ(owned(first_lines(text, 0)), Lines{});
    EXPECT_EQ(owned(first_lines("a\r", 5, LineCr::AtLineEnd)), Lines{"a"});

    EXPECT_EQ(first_line("#!/bin/sh\r\nx"), "#!/bin/sh");
    EXPECT_EQ(first_line("only\r"), "only");
    EXPECT_EQ(first_line("only\r", LineCr::Keep), "only\r");
    EXPECT_EQ(first_line("only\r", LineCr::BeforeNewline), "only\r");
    EXPECT_EQ(first_line("a\r\nb", LineCr::BeforeNewline), "a");
    EXPECT_EQ(first_line(""), "");

    // The end of the line holding a position: its '\n', else the end of the text.
    EXPECT_EQ(line_end("ab\ncd\n", 0), 2u);
    EXPECT_EQ(line_end("ab\ncd\n", 2), 2u);
    EXPECT_EQ(line_end("ab\ncd\n", 3), 5u);
    EXPECT_EQ(line_end("ab\r\ncd", 0), 3u);  // a carriage return stays in its line
    EXPECT_EQ(line_end("ab\r\ncd", 4), 6u);
    EXPECT_EQ(line_end("ab", 9), 2u);
}

TEST(Lines, NulRecords) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        Lines nonempty, records;
    } cases[] = {
        {""s, {}, {}},
        {"\0"s, {}, {""}},
        {"a\0\0b\0"s, {"a", "b"}, {"a", "", "b"}},
        {"a\0b"s, {"a", "b"}, {"a", "b"}},
        {"\0\0a"s, {"a"}, {"", "", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(owned(split_nul(c.text)), c.nonempty);
        EXPECT_EQ(owned(split_nul_records(c.text)), c.records);
    }
}

// One cut at a separator for the import lists, module paths ("::") and qualified names that the stages split.
TEST(Lines, SplitAtSeparator) {
    struct Case {
        std::string_view text, sep;
        Lines pieces;
    } cases[] = {
        {"", ",", {""}},           {"a,,b,", ",", {"a", "", "b", ""}}, {"a", ",", {"a"}},
        {"a::b::", "::", {"a", "b", ""}}, {"a:::b", "::", {"a", ":b"}}, {"::", "::", {"", ""}},
        {"a.b", "", {"a.b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(owned(split_at(c.text, c.sep)), c.pieces) << c.text << " at " << c.sep;
    EXPECT_EQ(owned(split_at("x/y/", '/')), (Lines{"x", "y", ""}));
    EXPECT_EQ(owned(split_at("a\nb", '\n')), owned(split_pieces("a\nb")));
}

}  // namespace
}  // namespace lines_test
}  // namespace quarvel::util
