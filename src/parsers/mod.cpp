/*
 * Turns line ranges into fragments for the parsers. The text is split into views, a range of them
 * is joined into an owned string, and make_fragment derives the identifiers and id from it. The
 * views point into the content, which must outlive them.
 */
#include "parsers/mod.hpp"

#include <algorithm>

#include "util/lines.hpp"
#include "util/text.hpp"

namespace quarvel::parsers {
std::vector<std::string_view> content_lines(std::string_view content) {
    return util::split_lines(content, util::LineCr::Keep);
}

std::string fragment_text(std::span<const std::string_view> lines, uint32_t start, uint32_t end) {
    std::string text;
    if (start >= 1 && start <= end && end <= lines.size()) {
        size_t total = 0;
        // The extra byte per line pays for the separators and the closing newline, so the string
        // grows no further.
        for (uint32_t n = start; n <= end; ++n) total += lines[n - 1].size() + 1;
        text.reserve(total);
        for (uint32_t n = start; n <= end; ++n) {
            if (n > start) text.push_back('\n');
            text.append(lines[n - 1]);
        }
    }
    // Lines "a" and "" join to "a\n", which gets no second newline; a range out of bounds gives
    // just "\n".
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

bool is_fragment_text(std::span<const std::string_view> lines, uint32_t start, uint32_t end,
                      std::string_view text) noexcept {
    size_t at = 0;  // bytes of `text` matched so far
    if (start >= 1 && start <= end && end <= lines.size()) {
        for (uint32_t n = start; n <= end; ++n) {
            if (n > start) {
                if (at >= text.size() || text[at] != '\n') return false;
                ++at;
            }
            const std::string_view line = lines[n - 1];
            // `at` never passes the end of `text`, since each match proves its bytes are there;
            // substr would otherwise throw inside a noexcept function.
            if (text.substr(at, line.size()) != line) return false;
            at += line.size();
        }
    }
    // Mirrors the closing rule of fragment_text: for "a" and "", `at` is 2 after a newline, so the
    // text must end there; for "a" alone, one more newline must follow.
    if (at == 0 || text[at - 1] != '\n') return text.size() == at + 1 && text[at] == '\n';
    return text.size() == at;
}

std::optional<std::string> line_range_text(std::span<const std::string_view> lines, uint32_t start,
                                           uint32_t end) {
    if (start > end || start > lines.size() || end > lines.size() || start == 0) return std::nullopt;
    std::string text = fragment_text(lines, start, end);
    if (is_blank(text)) return std::nullopt;
    return text;
}

Fragment make_fragment(const SharedString& path, uint32_t start, uint32_t end, std::string text, FragmentKind kind,
                       std::optional<std::string> symbol) {
    Fragment fragment;
    fragment.symbol = std::move(symbol);
    fragment.id = fragment_id_for(path, start, end);
    // The identifiers are read before the next line moves the text away.
    fragment.identifiers = identifier_set(text, FRAGMENT_IDENTIFIER_MIN_LEN);
    fragment.content = make_shared_string(std::move(text));
    fragment.token_count = 0;
    fragment.kind = kind;
    return fragment;
}

std::vector<Fragment> whole_file_chunk(const SharedString& path, std::span<const std::string_view> lines) {
    std::vector<Fragment> out;
    if (lines.empty()) return out;
    auto n = static_cast<uint32_t>(lines.size());
    std::string text = fragment_text(lines, 1, n);
    if (is_blank(text)) return out;
    out.push_back(make_fragment(path, 1, n, std::move(text), FragmentKind::Chunk));
    return out;
}

}  // namespace quarvel::parsers
