#include "util/pattern_text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace quarvel::util {
namespace {

// The Unicode version of the engine's tables (major, minor, update): a character assigned in a later version
// is no letter, number or separator to it.
struct EngineUnicode {
    std::array<uint8_t, 3> version{};
    EngineUnicode() {
        char text[32] = {};
        if (pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, text) <= 0) return;
        const char* p = text;
        const char* end = text + std::char_traits<char>::length(text);
        for (uint8_t& part : version) {
            unsigned value = 0;
            const auto [next, ec] = std::from_chars(p, end, value);
            if (ec != std::errc()) break;
            part = static_cast<uint8_t>(value);
            p = next < end && *next == '.' ? next + 1 : next;
        }
    }
    [[nodiscard]] bool knows(char32_t c) const noexcept {
        UVersionInfo age;
        u_charAge(static_cast<UChar32>(c), age);
        for (size_t k = 0; k < version.size(); ++k)
            if (age[k] != version[k]) return age[k] < version[k];
        return true;
    }
};

const EngineUnicode& engine_unicode() {
    static const EngineUnicode unicode;
    return unicode;
}

}  // namespace

bool is_pattern_word_char(char32_t c) noexcept {
    if (c < 0x80) return PATTERN_ASCII_WORD_BYTES[c];
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return engine_unicode().knows(c);
        default:
            return false;
    }
}

bool is_pattern_space(char32_t c) noexcept {
    if (c < 0x80) return PATTERN_ASCII_SPACES[c];
    // The horizontal (\h) and vertical (\v) space characters.
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
        c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
        return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return engine_unicode().knows(c);
        default:
            return false;
    }
}

// An ill-formed sequence is read as one ill-formed character over its maximal subpart: none of its bytes
// after the first starts a well-formed sequence, so the well-formed characters are those the engine sees.
PatternChar detail::pattern_multibyte_char_at(std::string_view text, size_t i) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, at, static_cast<int32_t>(text.size()), c);
    const auto size = static_cast<uint32_t>(at - static_cast<int32_t>(i));
    return PatternChar{c < 0 ? 0 : static_cast<char32_t>(c), size, c >= 0};
}

PatternChar detail::pattern_multibyte_char_before(std::string_view text, size_t i) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_PREV(s, 0, at, c);
    const auto size = static_cast<uint32_t>(static_cast<int32_t>(i) - at);
    return PatternChar{c < 0 ? 0 : static_cast<char32_t>(c), size, c >= 0};
}

}  // namespace quarvel::util
