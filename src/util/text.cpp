// Text as the engine reads it (see util/text.hpp). The only place that calls ICU's UTF-8 macros.
#include "util/text.hpp"

#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Decoding.

char32_t detail::next_multibyte_char(std::string_view text, size_t& i) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU's macros index with int32_t, so the offset goes through a signed copy and the text's
    // size has to fit in that type.
    auto at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, at, static_cast<int32_t>(text.size()), c);
    i = static_cast<size_t>(at);
    return static_cast<char32_t>(c);
}

char32_t detail::previous_multibyte_char(std::string_view text, size_t& i) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto at = static_cast<int32_t>(i);
    UChar32 c = 0;
    // The 0 is the lower bound: the macro steps back from `at` but never before the start of the
    // text. Bytes from `i` on are not looked at.
    U8_PREV_OR_FFFD(s, 0, at, c);
    i = static_cast<size_t>(at);
    return static_cast<char32_t>(c);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (>0), or -(maximal ill-formed subpart length).
inline int utf8_seq(const unsigned char* s, size_t n, size_t i) {
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    int need;
    // Bounds for the second byte only; later bytes take the full 80-BF. The narrowed cases rule
    // out overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after
    // F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5-FF can't start a sequence, so it is an
        // ill-formed part of one byte.
        return -1;
    }
    size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        // The text ends inside the sequence: E2 82 at the very end gives -2, the two bytes
        // accepted so far.
        if (j >= n) return -static_cast<int>(j - i);
        unsigned char d = s[j];
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        // The offending byte is not counted, because it may start a character itself: for E2 41
        // the result is -1 and the caller reads 41 next as 'A'.
        if (d < l || d > h) return -static_cast<int>(j - i);
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        // Runs of ASCII, the bulk of source text, are passed over eight bytes at a time.
        while (n - i >= sizeof(uint64_t)) {
            uint64_t word;
            // Copied rather than read through a cast pointer, since s + i need not be aligned for
            // a uint64_t.
            std::memcpy(&word, s + i, sizeof word);
            // Some byte in this word is not ASCII, and `i` stays at the word's start. The outer
            // loop then steps over the ASCII bytes before it one at a time.
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += sizeof word;
        }
        // The word loop can end exactly at `n`, as it does for eight ASCII bytes, and s[i] would
        // then be past the end.
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        int l = utf8_seq(s, n, i);
        if (l < 0) return false;
        i += static_cast<size_t>(l);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    std::string out;
    // Each replacement takes three bytes and may stand for a single bad one, so the result can
    // outgrow the input; the extra room covers four such cases.
    out.reserve(n + 8);
    while (i < n) {
        int l = utf8_seq(s, n, i);
        if (l > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(l)));
            i += static_cast<size_t>(l);
        } else {
            // U+FFFD in UTF-8, once per ill-formed part: 61 FF 62 becomes 61 EF BF BD 62.
            out.append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-l);
        }
    }
    return out;
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    unicode_lower_into(s, out);
    return out;
}

void unicode_lower_into(std::string_view s, std::string& out) {
    // ASCII text (nearly every identifier) is lowered byte by byte while it is copied.
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        if (static_cast<unsigned char>(ch) >= 0x80) {
            // An empty `repaired` means the text was valid. The two cases can't be confused,
            // because `s` holds at least the byte just tested and its repair is therefore never
            // empty. The string shares its scope with the conversion below, which keeps the view
            // assigned to `s` alive.
            const std::string repaired = is_valid_utf8(s) ? std::string() : utf8_lossy(s);
            if (!repaired.empty()) s = repaired;
            icu::UnicodeString u =
                icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
            // The root locale keeps the result independent of the process's default locale; under
            // Turkish rules 'I' would not become 'i'. The length may change: U+0130 (two bytes)
            // becomes 'i' plus U+0307 (three bytes).
            u.toLower(icu::Locale::getRoot());
            // The whole text was converted, including the ASCII part already copied, and
            // toUTF8String appends, so `out` must be emptied first.
            out.clear();
            u.toUTF8String(out);
            return;
        }
        out[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return;
        // Four, six and six bits: U+20AC gives 2, 02 and 2C, hence E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// ---------------------------------------------------------------------------------------------
// Character classes.

bool is_unicode_white_space(char32_t c) noexcept {
    if (c < 0x80) return is_ascii_white_space(static_cast<char>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_unicode_alphabetic(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_unicode_alphanumeric(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    // Alphabetic leaves out digits and most other numbers, so the general category decides those:
    // '²' (U+00B2) passes as an other number.
    const int8_t type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_word_char(char32_t c) noexcept { return c == U'_' || is_unicode_alphanumeric(c); }

bool is_unicode_uppercase(char32_t c) noexcept {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

// ---------------------------------------------------------------------------------------------
// ASCII case.

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Calls the overload for a single char, so bytes of multibyte characters pass through
    // unchanged.
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    // ASCII lower-casing never changes a text's length, so texts of different sizes can't be
    // equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Texts.

std::string_view trim_start_unicode_white_space(std::string_view s) noexcept {
    size_t start = 0;
    while (start < s.size()) {
        // Decoding moves a copy, and `start` follows only once the character proves to be white
        // space. The cut thus falls on a character boundary and the first other character is kept.
        size_t i = start;
        if (!is_unicode_white_space(next_char(s, i))) break;
        start = i;
    }
    return s.substr(start);
}

std::string_view trim_end_unicode_white_space(std::string_view s) noexcept {
    size_t end = s.size();
    while (end > 0) {
        size_t i = end;
        // U+FFFD is not White_Space, so ill-formed bytes at the end stay in the text.
        if (!is_unicode_white_space(previous_char(s, i))) break;
        end = i;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
    return trim_end_unicode_white_space(trim_start_unicode_white_space(s));
}

bool is_blank(std::string_view s) noexcept { return trim_start_unicode_white_space(s).empty(); }

bool contains_white_space(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();)
        if (is_unicode_white_space(next_char(s, i))) return true;
    return false;
}

bool contains_control_char(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();)
        if (is_control_char(next_char(s, i))) return true;
    return false;
}

bool starts_with_uppercase(std::string_view text) noexcept {
    // next_char needs an offset below the text's size, so the empty text is answered before it is
    // called.
    if (text.empty()) return false;
    size_t i = 0;
    return is_unicode_uppercase(next_char(text, i));
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    // npos means no piece is open. For " ab c" a piece opens at 1, is closed as "ab" by the space
    // at 3, and another opens at 4.
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        const bool space = is_unicode_white_space(next_char(text, i));
        if (space && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // No white space follows the last piece to close it, so it is added here, "c" in that example.
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::string collapse_unicode_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const std::string_view piece : split_unicode_white_space(text)) {
        // Pieces are never empty, so `out` is empty only before the first one and no leading space
        // is written.
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_white_space(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
        // After trailing white space both scans stop at the end with `i` equal to `start`, and no
        // empty piece is added.
        if (i > start) pieces.push_back(text.substr(start, i - start));
    }
    return pieces;
}

std::vector<std::string_view> word_runs(std::string_view text, std::u32string_view also) {
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        const char32_t c = next_char(text, i);
        // Ill-formed bytes arrive as U+FFFD, which is no word character, so they split a run
        // unless `also` lists it. A combining accent such as U+0301 is not Alphabetic either and
        // splits a run too.
        const bool word = is_word_char(c) || also.find(c) != std::u32string_view::npos;
        if (word && start == std::string_view::npos) {
            start = at;
        } else if (!word && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string_view word_run_before(std::string_view text, size_t end) noexcept {
    // `end` must not exceed the text's size, since previous_char reads the byte before it. With
    // "x.foo" and 5, `start` moves back to 2 and the run is "foo".
    size_t start = end;
    while (start > 0) {
        size_t i = start;
        if (!is_word_char(previous_char(text, i))) break;
        start = i;
    }
    return text.substr(start, end - start);
}

bool word_char_before(std::string_view text, size_t end) noexcept {
    if (end == 0) return false;
    // `end` is this function's own copy, so moving it doesn't reach the caller. An `end` inside a
    // multibyte character reads as U+FFFD and gives false.
    return is_word_char(previous_char(text, end));
}

bool word_char_at(std::string_view text, size_t start) noexcept {
    // A `start` at or past the end is allowed and gives false, so callers can pass the end of a
    // match unchecked.
    if (start >= text.size()) return false;
    return is_word_char(next_char(text, start));
}

}  // namespace quarvel
