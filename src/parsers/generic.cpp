#include "parsers/generic.hpp"

#include <algorithm>

namespace quarvel::parsers {

bool GenericParser::can_parse(std::string_view, std::string_view) const { return true; }

std::vector<Fragment> GenericParser::parse(const SharedString& path, std::string_view content, StopToken&) const {
    std::vector<Fragment> out;
    if (is_blank(content)) return out;
    auto lines = content_lines(content);
    const auto n = static_cast<uint32_t>(lines.size());
    for (uint32_t start = 1; start <= n; start += GENERIC_WINDOW_LINES) {
        uint32_t end = std::min<uint64_t>(n, uint64_t{start} + GENERIC_WINDOW_LINES - 1);
        out.push_back(make_fragment(path, start, end, fragment_text(lines, start, end), FragmentKind::Chunk));
    }
    return out;
}

}  // namespace quarvel::parsers
