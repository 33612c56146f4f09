#include "hook/landing_mentions.hpp"

#include <unicode/utf8.h>

#include <optional>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarvel::hook {
namespace {

bool is_landing_word(std::string_view w) {
    return w == "push" || w == "merge" || w == "commit" || w == "revert" || w == "cherry-pick";
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

using Region = std::pair<size_t, size_t>;

// From the "(" at `open`: the end of the region, before the ")" that closes it, or the end of the text.
size_t substitution_end(std::string_view text, size_t open) {
    int depth = 1;
    for (size_t k = open + 1; k < text.size(); ++k) {
        if (text[k] == '(') ++depth;
        else if (text[k] == ')' && --depth == 0) return k;
    }
    return text.size();
}

// At p: a blank, "-", ASCII letters ending in "c", a blank and a quote. Returns the quote's position.
std::optional<size_t> dash_c_script(std::string_view text, size_t p) {
    if (!is_blank(text[p]) || p + 1 >= text.size() || text[p + 1] != '-') return std::nullopt;
    size_t k = p + 2;
    while (k < text.size() && is_ascii_letter(text[k])) ++k;
    if (k == p + 2 || text[k - 1] != 'c') return std::nullopt;
    if (k >= text.size() || !is_blank(text[k])) return std::nullopt;
    if (k + 1 >= text.size() || (text[k + 1] != '\'' && text[k + 1] != '"')) return std::nullopt;
    return k + 1;
}

std::vector<Region> unsupported_regions(std::string_view text) {
    std::vector<Region> regions;
    size_t p = 0;
    while (p < text.size()) {
        if (text.compare(p, 2, "$(") == 0) {
            regions.emplace_back(p, substitution_end(text, p + 1));
        } else if (text[p] == '`') {
            const size_t close = text.find('`', p + 1);
            const size_t end = close == std::string_view::npos ? text.size() : close;
            regions.emplace_back(p, end);
            p = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        } else if (text.compare(p, 5, "eval ") == 0 && text.size() - p > 4) {
            const size_t end = text.find_first_of("\n&;|", p + 1);
            regions.emplace_back(p, end == std::string_view::npos ? text.size() : end);
        } else if (auto quote = dash_c_script(text, p)) {
            const size_t close = text.find(text[*quote], *quote + 1);
            regions.emplace_back(p, close == std::string_view::npos ? text.size() : close);
        }
        ++p;
    }
    return regions;
}

}  // namespace

bool mentions_landing_git_command(std::string_view text) {
    bool git = false;
    bool landing = false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    size_t start = 0;
    auto close_word = [&](size_t end) {
        const std::string_view w = text.substr(start, end - start);
        if (w == "git") git = true;
        else if (is_landing_word(w)) landing = true;
    };
    while (i < n) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        const bool word_char = c == '-' || (c >= 0 && is_unicode_alphanumeric(static_cast<char32_t>(c)));
        if (!word_char) {
            close_word(static_cast<size_t>(at));
            start = static_cast<size_t>(i);
        }
    }
    close_word(text.size());
    return git && landing;
}

bool has_unsupported_shell_syntax(std::string_view text) {
    for (const auto& [start, end] : unsupported_regions(text)) {
        if (mentions_landing_git_command(text.substr(start, end - start))) return true;
    }
    return false;
}

}  // namespace quarvel::hook
