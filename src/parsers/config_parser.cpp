/*
 * Cuts a TOML file into chunks in two passes: it collects the 1-based numbers of the header lines,
 * then turns each into a line range.
 */
#include "parsers/config_parser.hpp"
#include "util/language_table.hpp"
#include "util/path_text.hpp"

namespace quarvel::parsers {

bool ConfigParser::can_parse(std::string_view path, std::string_view) const {
    return util::path_of(path, {LanguageId::toml});
}

std::vector<Fragment> ConfigParser::parse(const SharedString& path, std::string_view content, StopToken&) const {
    auto lines = content_lines(content);
    std::vector<uint32_t> headers;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with('[')) headers.push_back(static_cast<uint32_t>(i + 1));
    }
    if (headers.size() < 2) return whole_file_chunk(path, lines);
    std::vector<Fragment> out;
    const auto n = static_cast<uint32_t>(lines.size());
    for (size_t h = 0; h < headers.size(); ++h) {
        uint32_t start = headers[h];
        uint32_t end = h + 1 < headers.size() ? headers[h + 1] - 1 : n;
        while (end > start && is_blank(lines[end - 1])) --end;
        out.push_back(make_fragment(path, start, end, fragment_text(lines, start, end), FragmentKind::Chunk));
    }
    return out;
}

}  // namespace quarvel::parsers
