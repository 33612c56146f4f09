#include "parsers/generic.hpp"

#include <algorithm>
#include <utility>

namespace quarvel::parsers {

bool GenericParser::can_parse(std::string_view, std::string_view) const { return true; }

namespace {

// From `pos`, the offset just past the `count`-th line feed and the line feeds passed (fewer at the end).
std::pair<size_t, uint32_t> past_line_feeds(std::string_view text, size_t pos, uint32_t count) {
    uint32_t passed = 0;
    // Blocks with fewer line feeds than are left are passed with one vectorised count each.
    constexpr size_t BLOCK = 1024;
    while (passed < count && text.size() - pos > BLOCK) {
        const auto first = text.begin() + static_cast<std::ptrdiff_t>(pos);
        const auto in_block = static_cast<uint32_t>(std::count(first, first + BLOCK, '\n'));
        if (passed + in_block >= count) break;
        passed += in_block;
        pos += BLOCK;
    }
    for (; passed < count; ++passed) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return {pos, passed};
}

}  // namespace

// One pass over the text's line feeds, and only the windows kept are split into lines: a changed file shown
// around its change (a stopped request's large text) costs no list of all its lines.
std::vector<Fragment> generic_windows(const SharedString& path, std::string_view content,
                                      const std::function<bool(uint32_t, uint32_t)>& keep) {
    std::vector<Fragment> out;
    if (is_blank(content)) return out;
    size_t pos = 0;  // where the window's first line starts
    for (uint32_t start = 1; pos < content.size(); start += GENERIC_WINDOW_LINES) {
        const auto [next, feeds] = past_line_feeds(content, pos, GENERIC_WINDOW_LINES);
        // As content_lines counts lines: a final line feed starts no line, text after the last one is a line.
        const uint32_t lines = feeds + (feeds < GENERIC_WINDOW_LINES && next < content.size() ? 1 : 0);
        const uint32_t end = start + lines - 1;
        const size_t window_end = feeds < GENERIC_WINDOW_LINES ? content.size() : next;
        if (!keep || keep(start, end)) {
            const auto window = content_lines(content.substr(pos, window_end - pos));
            out.push_back(make_fragment(path, start, end, fragment_text(window, 1, lines), FragmentKind::Chunk));
        }
        pos = window_end;
    }
    return out;
}

std::vector<Fragment> GenericParser::parse(const SharedString& path, std::string_view content, StopToken&) const {
    return generic_windows(path, content, {});
}

}  // namespace quarvel::parsers
