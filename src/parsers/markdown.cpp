/*
 * Cuts a markdown text in two passes: the first collects the 1-based numbers of the heading lines,
 * the second turns each into a section. A text without headings yields no fragments, so the
 * registry goes on to the next strategy.
 */
#include "parsers/markdown.hpp"

#include "util/language_table.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"

namespace quarvel::parsers {
namespace {

const util::Regex& heading_pattern() {
    // White space must separate the marks from a title, so "#tag" is no heading.
    static const util::Regex re(R"(^(#{1,6})(?:\s(.+))?$)");
    return re;
}

}  // namespace

bool is_markdown_heading(std::string_view line) {
    if (!line.starts_with('#')) return false;
    return heading_pattern().full_match(line);
}

bool MarkdownParser::can_parse(std::string_view path, std::string_view) const {
    return util::path_of(path, {LanguageId::markdown});
}

std::vector<Fragment> MarkdownParser::parse(const SharedString& path, std::string_view content, StopToken&) const {
    std::vector<Fragment> out;
    auto lines = content_lines(content);
    std::vector<uint32_t> headings;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (is_markdown_heading(lines[i])) headings.push_back(static_cast<uint32_t>(i + 1));
    }
    const auto n = static_cast<uint32_t>(lines.size());
    for (size_t h = 0; h < headings.size(); ++h) {
        uint32_t start = headings[h];
        // With headings at 3 and 7 in ten lines, the sections are 3..6 and 7..10.
        uint32_t end = h + 1 < headings.size() ? headings[h + 1] - 1 : n;
        out.push_back(make_fragment(path, start, end, fragment_text(lines, start, end), FragmentKind::Section));
    }
    return out;
}

}  // namespace quarvel::parsers
