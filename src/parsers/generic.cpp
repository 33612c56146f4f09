#include "parsers/generic.hpp"

#include <algorithm>

namespace quarvel::parsers {

bool GenericParser::can_parse(std::string_view, std::string_view) const { return true; }

std::vector<Fragment> generic_windows(const SharedString& path, std::string_view content,
                                      const std::function<bool(uint32_t, uint32_t)>& keep) {
    std::vector<Fragment> out;
    if (is_blank(content)) return out;
    auto lines = content_lines(content);
    const auto n = static_cast<uint32_t>(lines.size());
    for (uint32_t start = 1; start <= n; start += GENERIC_WINDOW_LINES) {
        uint32_t end = std::min<uint64_t>(n, uint64_t{start} + GENERIC_WINDOW_LINES - 1);
        if (keep && !keep(start, end)) continue;
        out.push_back(make_fragment(path, start, end, fragment_text(lines, start, end), FragmentKind::Chunk));
    }
    return out;
}

std::vector<Fragment> GenericParser::parse(const SharedString& path, std::string_view content, StopToken&) const {
    return generic_windows(path, content, {});
}

}  // namespace quarvel::parsers
