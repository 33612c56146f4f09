#include "hook/landing_mentions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

using Region = std::pair<size_t, size_t>;

// For every "(" of the text, in order, the position of the ")" that closes it, or the end of the text:
// one pass with a stack of the open ones.
class ClosingParens {
public:
    explicit ClosingParens(std::string_view text) {
        std::vector<size_t> open;
        for (size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '(') {
                open.push_back(opens_.size());
                opens_.push_back(k);
                closes_.push_back(text.size());
            } else if (text[k] == ')' && !open.empty()) {
                closes_[open.back()] = k;
                open.pop_back();
            }
        }
    }
    // From the "(" at `at`: the end of the region, before the ")" that closes it, or the end of the text.
    [[nodiscard]] size_t close_of(size_t at) const {
        const auto it = std::lower_bound(opens_.begin(), opens_.end(), at);
        return closes_[static_cast<size_t>(it - opens_.begin())];
    }

private:
    std::vector<size_t> opens_;
    std::vector<size_t> closes_;
};

// The first position at or after a given one that holds one of `chars`, for positions asked in ascending
// order: the answer found last is reused while it lies ahead, so the text is searched once in all.
class NextOf {
public:
    NextOf(std::string_view text, std::string_view chars) : text_(text), chars_(chars) {}
    [[nodiscard]] size_t operator()(size_t from) {
        if (searched_ && from >= searched_from_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
        searched_ = true;
        searched_from_ = from;
        found_ = text_.find_first_of(chars_, from);
        return found_;
    }

private:
    std::string_view text_;
    std::string_view chars_;
    bool searched_ = false;
    size_t searched_from_ = 0;
    size_t found_ = std::string_view::npos;
};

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
    const ClosingParens parens(text);
    NextOf statement_end(text, "\n&;|");
    NextOf single_quote(text, "'");
    NextOf double_quote(text, "\"");
    size_t p = 0;
    while (p < text.size()) {
        if (text.compare(p, 2, "$(") == 0) {
            regions.emplace_back(p, parens.close_of(p + 1));
        } else if (text[p] == '`') {
            const size_t close = text.find('`', p + 1);
            const size_t end = close == std::string_view::npos ? text.size() : close;
            regions.emplace_back(p, end);
            p = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        } else if (text.compare(p, 5, "eval ") == 0 && text.size() - p > 4) {
            const size_t end = statement_end(p + 1);
            regions.emplace_back(p, end == std::string_view::npos ? text.size() : end);
        } else if (auto quote = dash_c_script(text, p)) {
            const size_t close = (text[*quote] == '\'' ? single_quote : double_quote)(*quote + 1);
            regions.emplace_back(p, close == std::string_view::npos ? text.size() : close);
        }
        ++p;
    }
    return regions;
}

// Calls fn(start, end) for every word of the text: the runs between characters that are neither "-" nor
// alphanumeric (empty runs included).
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        const char32_t c = next_char(text, i);
        if (c != '-' && !is_unicode_alphanumeric(c)) {
            fn(start, at);
            start = i;
        }
    }
    fn(start, text.size());
}

// Whether one of the words, given by ascending start, lies whole inside [begin, end).
bool word_inside(std::span<const Region> words, size_t begin, size_t end) {
    const auto it = std::lower_bound(words.begin(), words.end(), begin,
                                     [](const Region& w, size_t at) { return w.first < at; });
    return it != words.end() && it->second <= end;
}

}  // namespace

bool is_landing_subcommand(std::string_view name) {
    return name == "push" || name == "merge" || name == "commit" || name == "revert" || name == "cherry-pick";
}

bool mentions_landing_git_command(std::string_view text) {
    bool git = false;
    bool landing = false;
    for_each_word(text, [&](size_t start, size_t end) {
        const std::string_view w = text.substr(start, end - start);
        if (w == "git") git = true;
        else if (is_landing_subcommand(w)) landing = true;
    });
    return git && landing;
}

bool names_git(std::string_view text) {
    // Only the places that hold "git" are looked at: whether a word starts there and is "git" or "git-…".
    auto word_char = [](char32_t c) { return c == '-' || c == '_' || c == '.' || is_unicode_alphanumeric(c); };
    size_t i = 0;
    while (i < text.size()) {
        const size_t g = text.find("git", i);
        if (g == std::string_view::npos) return false;
        bool starts_word = true;
        if (g > 0) {
            // The character before: step back over a UTF-8 sequence to its first byte.
            size_t at = g - 1;
            while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
            starts_word = !word_char(next_char(text, at));
        }
        size_t after = g + 3;
        if (starts_word) {
            if (after >= text.size()) return true;
            size_t at = after;
            const char32_t next = next_char(text, at);
            if (next == '-' || !word_char(next)) return true;
        }
        i = g + 1;
    }
    return false;
}

bool has_unsupported_shell_syntax(std::string_view text) {
    // A region mentions a landing command when both kinds of word lie inside it. Regions begin at a
    // character that is no word character (or at "eval", a word of neither kind) and end at one or at the
    // end of the text, so the words inside a region are the words of the whole text that lie inside it.
    std::vector<Region> git_words;
    std::vector<Region> landing_words;
    for_each_word(text, [&](size_t start, size_t end) {
        const std::string_view w = text.substr(start, end - start);
        if (w == "git") git_words.emplace_back(start, end);
        else if (is_landing_subcommand(w)) landing_words.emplace_back(start, end);
    });
    if (git_words.empty() || landing_words.empty()) return false;
    for (const auto& [start, end] : unsupported_regions(text)) {
        if (word_inside(git_words, start, end) && word_inside(landing_words, start, end)) return true;
    }
    return false;
}

}  // namespace quarvel::hook
