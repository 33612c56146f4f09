// Text read the way the regular-expression engine (util::Regex) reads it, for the hand-written scans that
// stand for a pattern: its characters, and its classes `\w` and `\s` under Unicode rules. A scan that reads
// through these finds what its pattern finds on every text, not only on ASCII.
//
// ASCII is classified byte by byte (the fast path); another well-formed UTF-8 character by the engine's own
// Unicode tables. Bytes that are no well-formed UTF-8 are ill-formed characters (each maximal ill-formed
// subpart one): the engine matches them with no pattern item (not even a negated class or "."), no match
// runs over them, `\b` counts them as non-word characters, and no line starts after them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.hpp"

namespace quarvel::util {

// `\w`: "_", a letter or a number (general categories L and N) of the engine's Unicode version.
[[nodiscard]] bool is_pattern_word_char(char32_t c) noexcept;
// `\s`: the horizontal and vertical white space characters and the separators (general category Z).
[[nodiscard]] bool is_pattern_space(char32_t c) noexcept;

// One character of a text: its value, its length in bytes, and whether it is well formed (the value of an
// ill-formed one is meaningless).
struct PatternChar {
    char32_t value = 0;
    uint32_t size = 1;
    bool valid = true;
};

namespace detail {
[[nodiscard]] PatternChar pattern_multibyte_char_at(std::string_view text, size_t i) noexcept;
[[nodiscard]] PatternChar pattern_multibyte_char_before(std::string_view text, size_t i) noexcept;
}  // namespace detail

inline constexpr std::array<bool, 128> PATTERN_ASCII_SPACES = [] {
    std::array<bool, 128> table{};
    for (size_t c = 0; c < table.size(); ++c) table[c] = is_ascii_white_space(static_cast<char>(c));
    return table;
}();
inline constexpr std::array<bool, 128> PATTERN_ASCII_WORD_BYTES = [] {
    std::array<bool, 128> table{};
    for (size_t c = 0; c < table.size(); ++c) table[c] = is_ascii_word_byte(static_cast<char>(c));
    return table;
}();

// Bit k set when byte k of the 64 bytes at `p` is an ASCII word byte. Sixteen bytes are classified at a time
// where the processor has the vector instructions; bytes of 0x80 and above compare below every range.
[[nodiscard]] inline uint64_t ascii_word_mask64(const char* p) noexcept {
#if defined(__SSE2__)
    const __m128i below_a = _mm_set1_epi8('a' - 1);
    const __m128i above_z = _mm_set1_epi8('z' + 1);
    const __m128i below_0 = _mm_set1_epi8('0' - 1);
    const __m128i above_9 = _mm_set1_epi8('9' + 1);
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i case_bit = _mm_set1_epi8(0x20);
    uint64_t mask = 0;
    for (int block = 0; block < 4; ++block) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
        const __m128i lower = _mm_or_si128(v, case_bit);  // 'A'..'Z' onto 'a'..'z'; no other byte lands there
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, below_a), _mm_cmplt_epi8(lower, above_z));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
        const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, underscore));
        mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(word))} << (16 * block);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= uint64_t{is_ascii_word_byte(p[k])} << k;
    return mask;
#endif
}

// Whether any of the 64 bytes at `p` is 0x80 or above.
[[nodiscard]] inline bool has_high_byte64(const char* p) noexcept {
    uint64_t any = 0;
    for (int k = 0; k < 64; k += 8) {
        uint64_t word;
        std::memcpy(&word, p + k, 8);
        any |= word;
    }
    return (any & 0x8080808080808080ULL) != 0;
}

// A text and the positions in it, read with the engine's classes. Positions are byte offsets; a position
// at or past the end holds no character.
class PatternText {
public:
    static constexpr size_t NONE = std::string_view::npos;

    explicit PatternText(std::string_view text) noexcept : text_(text) {}

    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    [[nodiscard]] size_t size() const noexcept { return text_.size(); }

    // The character at `p` (below the size).
    [[nodiscard]] PatternChar char_at(size_t p) const noexcept {
        const auto byte = static_cast<unsigned char>(text_[p]);
        if (byte < 0x80) return {byte, 1, true};
        return detail::pattern_multibyte_char_at(text_, p);
    }
    // The character that ends at `p` (above 0, at a character's start): well formed when some well-formed
    // sequence ends there, else the ill-formed byte before `p`.
    [[nodiscard]] PatternChar char_before(size_t p) const noexcept {
        const auto byte = static_cast<unsigned char>(text_[p - 1]);
        if (byte < 0x80) return {byte, 1, true};
        return detail::pattern_multibyte_char_before(text_, p);
    }
    // Whether the character at `p` is `\s` (false at the end).
    [[nodiscard]] bool space_at(size_t p) const noexcept { return class_at(p, PATTERN_ASCII_SPACES, is_pattern_space); }
    // Whether the character at `p` is `\w` (false at the end).
    [[nodiscard]] bool word_at(size_t p) const noexcept {
        return class_at(p, PATTERN_ASCII_WORD_BYTES, is_pattern_word_char);
    }
    // Whether the character before `p` is `\w` (false at the start).
    [[nodiscard]] bool word_before(size_t p) const noexcept {
        if (p == 0) return false;
        const auto byte = static_cast<unsigned char>(text_[p - 1]);
        if (byte < 0x80) return PATTERN_ASCII_WORD_BYTES[byte];
        const PatternChar c = detail::pattern_multibyte_char_before(text_, p);
        return c.valid && is_pattern_word_char(c.value);
    }
    // Whether the byte at `p` is the ASCII character `c`.
    [[nodiscard]] bool is(size_t p, char c) const noexcept { return p < text_.size() && text_[p] == c; }
    // Whether the text at `p` starts with `word` (ASCII).
    [[nodiscard]] bool has(size_t p, std::string_view word) const noexcept {
        return p <= text_.size() && text_.size() - p >= word.size() &&
               std::equal(word.begin(), word.end(), text_.begin() + static_cast<std::ptrdiff_t>(p));
    }
    // Where the character at `p` ends.
    [[nodiscard]] size_t after(size_t p) const noexcept { return p + char_at(p).size; }

    // `\s*` from `p`: where the white space ends.
    [[nodiscard]] size_t spaces_end(size_t p) const noexcept {
        p = ascii_class_end(p, PATTERN_ASCII_SPACES);
        return p < text_.size() && static_cast<unsigned char>(text_[p]) >= 0x80
                   ? class_end(p, PATTERN_ASCII_SPACES, is_pattern_space)
                   : p;
    }
    // `\s+` from `p`: where the white space ends, or NONE when there is none.
    [[nodiscard]] size_t space_run_end(size_t p) const noexcept { return space_at(p) ? spaces_end(p) : NONE; }
    // `\w*` from `p`: where the word characters end.
    [[nodiscard]] size_t word_end(size_t p) const noexcept {
        p = ascii_class_end(p, PATTERN_ASCII_WORD_BYTES);
        return p < text_.size() && static_cast<unsigned char>(text_[p]) >= 0x80
                   ? class_end(p, PATTERN_ASCII_WORD_BYTES, is_pattern_word_char)
                   : p;
    }
    // `word\s+` at `p` (an ASCII word): where the white space after it ends, or NONE.
    [[nodiscard]] size_t word_and_spaces(size_t p, std::string_view word) const noexcept {
        if (p >= text_.size() || text_[p] != word.front() || !has(p, word)) return NONE;
        return space_run_end(p + word.size());
    }
    // Whether [begin, end) holds at least `at_least` characters (counting stops there).
    [[nodiscard]] bool has_chars(size_t begin, size_t end, size_t at_least) const noexcept {
        size_t count = 0;
        for (size_t p = begin; p < end && count < at_least; p = after(p)) ++count;
        return count >= at_least;
    }
    // Where the first ASCII character `c` at or after `p` is, with only well-formed characters before it (a
    // negated class such as `[^)]*` runs up to it): NONE when there is no such character.
    [[nodiscard]] size_t find_over_valid(size_t p, char c) const noexcept {
        for (; p < text_.size(); p = after(p)) {
            if (text_[p] == c) return p;
            if (static_cast<unsigned char>(text_[p]) >= 0x80 && !char_at(p).valid) return NONE;
        }
        return NONE;
    }

    // Calls `try_at(first)` with each line's first character that is not white space, as a multi-line pattern
    // anchored at a line's start ("(?m)^\s*...") is tried: the white space may run over lines, and the next
    // line tried is the one after the line where `try_at`'s match, or its failed try, ended (it returns that
    // position, `first` for a failed try). Lines start at the text's start and after each line feed.
    template <class Try>
    void for_each_line_start(Try&& try_at) const {
        for (size_t line = 0;;) {
            const size_t first = spaces_end(line);
            if (first >= text_.size()) break;
            const size_t feed = text_.find('\n', try_at(first));
            if (feed == NONE) break;
            line = feed + 1;
        }
    }

private:
    // Whether the character at `p` is of a class: `ascii` for ASCII, `other` for another well-formed one.
    using OtherClass = bool (*)(char32_t) noexcept;
    [[nodiscard]] bool class_at(size_t p, const std::array<bool, 128>& ascii, OtherClass other) const noexcept {
        if (p >= text_.size()) return false;
        const auto byte = static_cast<unsigned char>(text_[p]);
        if (byte < 0x80) return ascii[byte];
        const PatternChar c = detail::pattern_multibyte_char_at(text_, p);
        return c.valid && other(c.value);
    }
    // Where the run of the class's ASCII characters from `p` ends (the fast path of class_end).
    [[nodiscard]] size_t ascii_class_end(size_t p, const std::array<bool, 128>& ascii) const noexcept {
        while (p < text_.size() && static_cast<unsigned char>(text_[p]) < 0x80 &&
               ascii[static_cast<unsigned char>(text_[p])])
            ++p;
        return p;
    }
    // Where the run of the class's characters from `p` ends.
    [[nodiscard]] size_t class_end(size_t p, const std::array<bool, 128>& ascii, OtherClass other) const noexcept {
        while (p < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[p]);
            if (byte < 0x80) {
                if (!ascii[byte]) break;
                ++p;
                continue;
            }
            const PatternChar c = detail::pattern_multibyte_char_at(text_, p);
            if (!c.valid || !other(c.value)) break;
            p += c.size;
        }
        return p;
    }

    std::string_view text_;
};

// The maximal runs of `\w` characters of a text, in text order: the runs that `\b...\b` delimits, so a
// pattern over words reduces to tests of a run and of the characters around it. Runs of ASCII bytes are
// found 64 bytes at a time; a block holding a byte of 0x80 or above is read character by character.
class PatternWordRuns {
public:
    explicit PatternWordRuns(std::string_view text) noexcept : text_(text) {}

    // The next run in [begin, end); false when there is none left.
    bool next(size_t& begin, size_t& end) noexcept {
        const size_t n = text_.size();
        for (;;) {
            while (changes_ != 0) {  // the class changes left in the last ASCII block
                const size_t at = base_ + static_cast<size_t>(std::countr_zero(changes_));
                changes_ &= changes_ - 1;
                if (in_word_) return close(at, begin, end);
                open_ = at;
                in_word_ = true;
            }
            while (i_ < stop_) {  // the characters left in the last block that is not ASCII
                const PatternChar c = PatternText(text_).char_at(i_);
                const bool word =
                    c.valid && (c.value < 0x80 ? PATTERN_ASCII_WORD_BYTES[c.value] : is_pattern_word_char(c.value));
                const size_t at = i_;
                i_ += c.size;
                if (word == in_word_) continue;
                if (in_word_) return close(at, begin, end);
                open_ = at;
                in_word_ = true;
            }
            if (i_ >= n) return in_word_ ? close(n, begin, end) : false;
            const char* block = text_.data() + i_;
            char padded[64];
            if (n - i_ < 64) {
                std::memset(padded, 0, sizeof padded);
                std::memcpy(padded, block, n - i_);
                block = padded;
            }
            if (has_high_byte64(block)) {
                stop_ = std::min(i_ + 64, n);
                continue;
            }
            const uint64_t mask = ascii_word_mask64(block);
            changes_ = mask ^ ((mask << 1) | uint64_t{in_word_});
            base_ = i_;
            i_ += 64;
        }
    }

private:
    bool close(size_t at, size_t& begin, size_t& end) noexcept {
        in_word_ = false;
        begin = open_;
        end = at;
        return true;
    }

    std::string_view text_;
    size_t i_ = 0;        // where the next block starts
    size_t stop_ = 0;     // the end of the block read character by character
    size_t base_ = 0;     // the start of the ASCII block `changes_` is of
    uint64_t changes_ = 0;
    size_t open_ = 0;     // the start of the run being read
    bool in_word_ = false;
};

// Calls fn(begin, end) for every run of PatternWordRuns.
template <class Fn>
void for_each_pattern_word(std::string_view text, Fn&& fn) {
    PatternWordRuns runs(text);
    for (size_t begin = 0, end = 0; runs.next(begin, end);) fn(begin, end);
}

}  // namespace quarvel::util
