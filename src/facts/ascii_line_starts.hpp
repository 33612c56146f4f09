// An ASCII text read the way a multi-line pattern anchored at a line's start ("^\s*...") reads it: the
// facts readers that stand in for such patterns on ASCII texts walk it with this.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/text.hpp"

namespace quarvel::facts {

class AsciiLineStarts {
public:
    static constexpr size_t NONE = std::string_view::npos;

    explicit AsciiLineStarts(std::string_view text) noexcept : text_(text) {}

    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    [[nodiscard]] bool is_space(size_t p) const noexcept { return p < text_.size() && is_ascii_white_space(text_[p]); }
    [[nodiscard]] size_t spaces_from(size_t p) const noexcept {
        while (is_space(p)) ++p;
        return p;
    }
    // Where the white space after `word` at p ends (none when the word or the white space is missing).
    [[nodiscard]] size_t word_and_space(size_t p, std::string_view word) const noexcept {
        if (p >= text_.size() || text_[p] != word.front() || text_.substr(p, word.size()) != word ||
            !is_space(p + word.size()))
            return NONE;
        return spaces_from(p + word.size());
    }
    // The end of a name at p: a first byte `first` accepts, then ASCII word bytes (none when no name starts
    // there).
    template <class First>
    [[nodiscard]] size_t name_end(size_t p, First&& first) const noexcept {
        if (p >= text_.size() || !first(text_[p])) return NONE;
        ++p;
        while (p < text_.size() && is_ascii_word_byte(text_[p])) ++p;
        return p;
    }
    // Calls `try_at(first)` with each line's first byte that is not white space (the white space may run over
    // lines). try_at returns where its match, or its failed try, ended: the next try is on the line after.
    template <class Try>
    void for_each(Try&& try_at) const {
        for (size_t line = 0;;) {
            const size_t first = spaces_from(line);
            if (first >= text_.size()) break;
            const size_t feed = text_.find('\n', try_at(first));
            if (feed == NONE) break;
            line = feed + 1;
        }
    }

private:
    std::string_view text_;
};

}  // namespace quarvel::facts
