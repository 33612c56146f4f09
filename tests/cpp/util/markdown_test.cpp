// Repository texts as markdown code spans: hostile texts come out as one span on one line that a
// markdown reader gives back byte for byte (control bytes as \xNN), whatever backticks they hold.
#include <gtest/gtest.h>

#include <string>

#include "util/markdown.hpp"

namespace quarvel::util {
namespace markdown_test {
namespace {

// What a CommonMark reader makes of a code span standing alone: the fence is the leading backtick run, it
// must close the text, and one space is stripped from both ends when both are spaces and the content is
// not all spaces. None when the text is not one span.
std::optional<std::string> read_span(const std::string& span) {
    const size_t fence = span.find_first_not_of('`');
    if (fence == 0 || fence == std::string::npos || span.size() < 2 * fence) return std::nullopt;
    if (span.compare(span.size() - fence, fence, std::string(fence, '`')) != 0) return std::nullopt;
    std::string body = span.substr(fence, span.size() - 2 * fence);
    if (!body.empty() && body.back() == '`') return std::nullopt;  // the closing run would be longer
    // The fence must appear nowhere inside as a run of exactly its length.
    for (size_t i = 0; i < body.size();) {
        if (body[i] != '`') {
            ++i;
            continue;
        }
        size_t j = body.find_first_not_of('`', i);
        if (j == std::string::npos) j = body.size();
        if (j - i == fence) return std::nullopt;
        i = j;
    }
    if (body.size() >= 2 && body.front() == ' ' && body.back() == ' ' &&
        body.find_first_not_of(' ') != std::string::npos)
        body = body.substr(1, body.size() - 2);
    return body;
}

struct Case {
    const char* name;
    std::string text;
    std::string span;  // exactly what the helper writes
    std::string read;  // what a reader shows
};

TEST(CodeSpan, HostileTextsReadBackVerbatim) {
    const Case cases[] = {
        {"plain path", "pkg/__init__.py", "`pkg/__init__.py`", "pkg/__init__.py"},
        {"brackets", "app.py::run[358]", "`app.py::run[358]`", "app.py::run[358]"},
        {"link", "docs/[click](http://evil)", "`docs/[click](http://evil)`", "docs/[click](http://evil)"},
        {"html and autolink", "<script>x</script> <http://a.b>", "`<script>x</script> <http://a.b>`",
         "<script>x</script> <http://a.b>"},
        {"emphasis and heading", "*a* _b_ # c", "`*a* _b_ # c`", "*a* _b_ # c"},
        {"inner backtick", "a`b", "``a`b``", "a`b"},
        {"run of three", "x```y`", "```` x```y` ````", "x```y`"},
        {"leading backtick", "`x", "`` `x ``", "`x"},
        {"only backticks", "``", "``` `` ```", "``"},
        {"newline and heading", "a\n# Title", "`a\\x0a# Title`", "a\\x0a# Title"},
        {"carriage return, tab, escape, delete", std::string("a\r\tb\x1b" "c\x7f"), "`a\\x0d\\x09b\\x1bc\\x7f`",
         "a\\x0d\\x09b\\x1bc\\x7f"},
        {"nul byte", std::string("a\0b", 3), "`a\\x00b`", "a\\x00b"},
        {"spaces at both ends", " a ", "`  a  `", " a "},
        {"only spaces", "  ", "`  `", "  "},
        {"empty", "", "` `", " "},
        {"non-ASCII", "caf\xc3\xa9.py", "`caf\xc3\xa9.py`", "caf\xc3\xa9.py"},
    };
    for (const Case& c : cases) {
        const std::string span = code_span(c.text);
        EXPECT_EQ(span, c.span) << c.name;
        EXPECT_EQ(span.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(read_span(span), std::optional<std::string>(c.read)) << c.name;
    }
}

TEST(CodeSpan, LongBacktickRunsGetALongerFence) {
    const std::string run(40, '`');
    const std::string text = "a" + run + "b`c";
    const std::string span = code_span(text);
    EXPECT_EQ(span, std::string(41, '`') + text + std::string(41, '`'));
    EXPECT_EQ(read_span(span), std::optional<std::string>(text));
}

}  // namespace
}  // namespace markdown_test
}  // namespace quarvel::util
