/*
 * Tests and trims UTF-8 text one code point at a time, decoding with ICU's macros. The searches
 * and the start trim walk forward with next_cp, the end trim walks back with prev_cp, and both
 * helpers move the caller's byte index. A trim returns a view into the caller's bytes, so those
 * must outlive it.
 */
#include "git/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quarvel::git {

namespace {

// Decodes the code point starting at byte i (invalid → U+FFFD, advancing past the bad subsequence).
char32_t next_cp(std::string_view s, size_t& i) noexcept {
    UChar32 c = 0;
    int32_t idx = static_cast<int32_t>(i);
    // U8_NEXT needs idx below the length, which each caller's loop condition ensures.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(idx);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Decodes the code point that ends just before byte i and moves i back to its first byte; i must
// be above 0.
char32_t prev_cp(std::string_view s, size_t& i) noexcept {
    UChar32 c = 0;
    int32_t idx = static_cast<int32_t>(i);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, idx, c);
    i = static_cast<size_t>(idx);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
    // ASCII is settled here without a property lookup.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_ws_start(std::string_view s) noexcept {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        char32_t c = next_cp(s, j);
        if (!is_unicode_white_space(c)) break;
        // Moves on only once the character is known to be white space, so i stops at the first
        // kept one.
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) noexcept {
    size_t end = s.size();
    while (end > 0) {
        size_t j = end;
        char32_t c = prev_cp(s, j);
        if (!is_unicode_white_space(c)) break;
        end = j;
    }
    return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) noexcept { return trim_ws_end(trim_ws_start(s)); }

bool contains_white_space(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();)
        if (is_unicode_white_space(next_cp(s, i))) return true;
    return false;
}

bool contains_control_char(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();)
        if (is_control_char(next_cp(s, i))) return true;
    return false;
}

}  // namespace quarvel::git
