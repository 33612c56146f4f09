// Text as the engine reads it: UTF-8 decoded one character at a time, checked and repaired, lower-cased,
// and tested against the Unicode classes the stages share (white space, control characters, letters and
// numbers, word characters). Every stage decodes and classifies text through these, never through ICU's
// macros or the C library's locale-dependent character functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Decoding.

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

namespace detail {
[[nodiscard]] char32_t next_multibyte_char(std::string_view text, size_t& i) noexcept;
[[nodiscard]] char32_t previous_multibyte_char(std::string_view text, size_t& i) noexcept;
}  // namespace detail

// The character that starts at byte `i` (below the text's size), with `i` moved past it. An ill-formed
// sequence reads as U+FFFD and `i` moves past its maximal subpart, so every byte is read exactly once.
[[nodiscard]] inline char32_t next_char(std::string_view text, size_t& i) noexcept {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        ++i;
        return byte;
    }
    return detail::next_multibyte_char(text, i);
}

// The character that ends just before byte `i` (above 0), with `i` moved to its first byte; an ill-formed
// sequence reads as U+FFFD.
[[nodiscard]] inline char32_t previous_char(std::string_view text, size_t& i) noexcept {
    const auto byte = static_cast<unsigned char>(text[i - 1]);
    if (byte < 0x80) {
        --i;
        return byte;
    }
    return detail::previous_multibyte_char(text, i);
}

// Appends the character's UTF-8 bytes; a surrogate or a value above U+10FFFF appends nothing.
void append_utf8(std::string& out, char32_t c);

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;
// Bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// Full Unicode lower-casing (root locale, special casing included); invalid UTF-8 is repaired first.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// The same into `out` (replacing what it held; `text` must not view `out`): a caller lower-casing many
// short texts reuses one buffer.
void unicode_lower_into(std::string_view text, std::string& out);

// ---------------------------------------------------------------------------------------------
// Character classes.

// Unicode White_Space (the ASCII ones included).
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;
// ASCII white space, byte by byte: space, tab, line feed, vertical tab, form feed, carriage return. For
// texts that are ASCII by definition (fixed word lists, git's records, knob values, keywords).
[[nodiscard]] constexpr bool is_ascii_white_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
// White space as git's own character class has it: space, tab, line feed and carriage return (no vertical
// tab, no form feed). For texts git reads with that class (its configuration parameters).
[[nodiscard]] constexpr bool is_git_white_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Control characters: U+0000-U+001F and U+007F-U+009F.
[[nodiscard]] constexpr bool is_control_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// Unicode Alphabetic.
[[nodiscard]] bool is_unicode_alphabetic(char32_t c) noexcept;
// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
[[nodiscard]] bool is_unicode_alphanumeric(char32_t c) noexcept;
// A word character: '_' or a Unicode alphanumeric.
[[nodiscard]] bool is_word_char(char32_t c) noexcept;
// The same test for one byte of an identifier that is ASCII by definition: an ASCII letter or digit, or '_'.
[[nodiscard]] constexpr bool is_ascii_word_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Whether every byte of the text is ASCII: the high bits of its bytes ORed together, eight bytes at a time.
[[nodiscard]] inline bool is_ascii_text(std::string_view text) noexcept {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        any |= word;
    }
    for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
    return (any & 0x8080808080808080ULL) == 0;
}
// The value of an ASCII hexadecimal digit (either case), or -1 for any other character.
[[nodiscard]] constexpr int ascii_hex_value(char32_t c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
// An ASCII hexadecimal digit.
[[nodiscard]] constexpr bool is_ascii_hex_digit(char c) noexcept { return ascii_hex_value(c) >= 0; }
// Unicode Uppercase.
[[nodiscard]] bool is_unicode_uppercase(char32_t c) noexcept;

// ---------------------------------------------------------------------------------------------
// ASCII case, for keys, keywords and extensions that are ASCII by definition; other bytes stay as they are.

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Whether the texts are equal once both are ASCII lower-cased.
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

// ---------------------------------------------------------------------------------------------
// Texts.

// The text without Unicode White_Space at either end (an ill-formed sequence stops the trim on its side).
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;
// The same trim on one side only.
[[nodiscard]] std::string_view trim_start_unicode_white_space(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end_unicode_white_space(std::string_view text) noexcept;
// Whether the text is empty or holds only Unicode White_Space (an ill-formed sequence is not blank).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// Whether any character of the text is White_Space / a control character.
[[nodiscard]] bool contains_white_space(std::string_view text) noexcept;
[[nodiscard]] bool contains_control_char(std::string_view text) noexcept;

// Whether the first character is Unicode Uppercase; false for the empty text.
[[nodiscard]] bool starts_with_uppercase(std::string_view text) noexcept;

// The pieces of the text between runs of Unicode White_Space, empty pieces dropped.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// The pieces of the text between runs of ASCII white space, empty pieces dropped; other bytes are kept.
[[nodiscard]] std::vector<std::string_view> split_ascii_white_space(std::string_view text);
// The text without ASCII white space at either end.
[[nodiscard]] constexpr std::string_view trim_ascii_white_space(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
    return text;
}
// The text without git's white space (is_git_white_space) at either end.
[[nodiscard]] constexpr std::string_view trim_git_white_space(std::string_view text) noexcept {
    while (!text.empty() && is_git_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_git_white_space(text.back())) text.remove_suffix(1);
    return text;
}
// Those pieces joined by one space: runs of White_Space inside become one space, those at either end go.
// Ill-formed bytes are kept as they are.
[[nodiscard]] std::string collapse_unicode_white_space(std::string_view text);

// The maximal runs of word characters, in text order; each character of `also` counts as a word character
// too (Kotlin's back-quote, a glob's star). An ill-formed sequence ends a run.
[[nodiscard]] std::vector<std::string_view> word_runs(std::string_view text, std::u32string_view also = {});
// The run of word characters that ends at byte `end` (possibly empty).
[[nodiscard]] std::string_view word_run_before(std::string_view text, size_t end) noexcept;
// Whether the character that ends at byte `end` / starts at byte `start` is a word character; false at
// either end of the text.
[[nodiscard]] bool word_char_before(std::string_view text, size_t end) noexcept;
[[nodiscard]] bool word_char_at(std::string_view text, size_t start) noexcept;

}  // namespace quarvel
