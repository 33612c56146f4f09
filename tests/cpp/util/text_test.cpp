#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace quarvel {
namespace text_test {
namespace {

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// Texts with every kind of ill-formed sequence: lone continuation bytes, truncated sequences (at the end
// and before an ASCII byte), overlong forms, encoded surrogates, values above U+10FFFF, and bytes that
// never start a sequence.
const std::vector<std::string> NASTY = {
    "",
    "plain ascii",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    "\x80\xBF",
    "a\xE2\x82",
    "a\xE2\x82z",
    "\xF0\x9F\x98",
    "\xC0\xAF\xE0\x80\xAF",
    "\xED\xA0\x80x",
    "\xF4\x90\x80\x80",
    "\xFE\xFF\xC1",
    "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41",
};

// Decoding a character at a time reads every byte once and gives the text utf8_lossy gives.
TEST(Text, DecodingAgreesWithLossyText) {
    for (const std::string& text : NASTY) {
        std::string forward;
        for (size_t i = 0; i < text.size();) {
            const size_t before = i;
            forward += encode(next_char(text, i));
            ASSERT_GT(i, before);
        }
        EXPECT_EQ(forward, utf8_lossy(text)) << text;
        EXPECT_EQ(is_valid_utf8(text), forward == text) << text;
    }
    const std::string valid = "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::vector<char32_t> backward;
    for (size_t i = valid.size(); i > 0;) backward.push_back(previous_char(valid, i));
    EXPECT_EQ(backward, (std::vector<char32_t>{U'\U0001F600', U'\u20AC', U'\u00E9', U'x'}));
    size_t at = 2;
    EXPECT_EQ(previous_char("a\xFF", at), REPLACEMENT_CHARACTER);
    EXPECT_EQ(at, 1u);
}

// Long ASCII runs are checked a word at a time: a sequence at any offset from a word's start, with ASCII on
// either side or none, gets the verdict the decoding gives.
TEST(Text, ValidityAtEveryOffsetInAsciiRuns) {
    std::vector<std::string> pieces(NASTY.begin(), NASTY.end());
    pieces.push_back("\xC3\xA9");
    pieces.push_back("\xF0\x9F\x98\x80");
    for (const std::string& piece : pieces) {
        const bool valid = is_valid_utf8(piece);
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{19}}) {
                const std::string text = std::string(before, 'a') + piece + std::string(after, 'z');
                EXPECT_EQ(is_valid_utf8(text), valid) << before << " " << after << " " << piece;
                EXPECT_EQ(utf8_lossy(text), std::string(before, 'a') + utf8_lossy(piece) + std::string(after, 'z'));
            }
        }
    }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string_view text, both, start, end;
    } cases[] = {
        {"", "", "", ""},
        {" \t\r\n", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR, NEXT LINE
        {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},
        {"\xE2\x80\xA8x\xC2\x85", "x", "x\xC2\x85", "\xE2\x80\xA8x"},
        // An ill-formed byte is never white space, even the bare byte of NEXT LINE.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"\x85x\x85", "\x85x\x85", "\x85x\x85", "\x85x\x85"},
        // ZERO WIDTH SPACE is not White_Space.
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode_white_space(c.text), c.both) << c.text;
        EXPECT_EQ(trim_start_unicode_white_space(c.text), c.start) << c.text;
        EXPECT_EQ(trim_end_unicode_white_space(c.text), c.end) << c.text;
        EXPECT_EQ(is_blank(c.text), c.both.empty()) << c.text;
    }
    EXPECT_TRUE(is_blank(" \t\r\n\xE2\x80\x83\xC2\xA0"));  // em space, no-break space
    EXPECT_TRUE(contains_white_space("a\xE3\x80\x80"));
    EXPECT_FALSE(contains_white_space("a\xFF"));
    EXPECT_TRUE(contains_control_char("a\xC2\x85"));
    EXPECT_FALSE(contains_control_char("a\x85"));
    EXPECT_EQ(split_unicode_white_space("  a\xE3\x80\x80" "b\tc\xC2\xA0 "), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_unicode_white_space(" \n ").empty());
    // Collapsing: inner runs become one space, the ends go, an ill-formed byte stays as it is.
    EXPECT_EQ(collapse_unicode_white_space("  fun\tf(\r\n  x: Int\xE3\x80\x80)  "), "fun f( x: Int )");
    EXPECT_EQ(collapse_unicode_white_space("a\xFF \xC2\x85" "b"), "a\xFF b");
    EXPECT_EQ(collapse_unicode_white_space(" \t "), "");
}

// ASCII white space is the six bytes the C locale counts, no more: every byte is checked, so a byte that
// looks blank (NUL, the separators 0x1C-0x1F, NEXT LINE's 0x85, NO-BREAK SPACE's 0xA0) stays a word byte.
TEST(Text, AsciiWhiteSpace) {
    const std::string_view white = " \t\n\v\f\r";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(is_ascii_white_space(c), white.find(c) != std::string_view::npos) << b;
    }
    struct Case {
        std::string_view text, trimmed;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"", "", {}},
        {" \t\v\f\r\n", "", {}},
        {"\va  b\tb\n", "a  b\tb", {"a", "b", "b"}},
        // Other bytes are words, whatever they are in Unicode.
        {"\xC2\xA0x\x85 \x1Cy\xE3\x80\x80", "\xC2\xA0x\x85 \x1Cy\xE3\x80\x80", {"\xC2\xA0x\x85", "\x1Cy\xE3\x80\x80"}},
        {std::string_view("a\0b c", 5), std::string_view("a\0b c", 5), {std::string_view("a\0b", 3), "c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_ascii_white_space(c.text), c.trimmed) << c.text;
        EXPECT_EQ(split_ascii_white_space(c.text), c.pieces) << c.text;
    }
}

TEST(Text, CharacterClasses) {
    struct Case {
        char32_t c;
        bool word, upper;
    } cases[] = {
        {U'_', true, false},       {U'a', true, false},      {U'Z', true, true},       {U'7', true, false},
        {U'\u00C9', true, true},   {U'\u0663', true, false}, {U'\u2167', true, true},  {U'\u00B2', true, false},
        {U'\u01C5', true, false},  {U'`', false, false},     {U'$', false, false},     {U'-', false, false},
        {U'\u00A0', false, false}, {U'\u200D', false, false}, {REPLACEMENT_CHARACTER, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_word_char(c.c), c.word) << static_cast<uint32_t>(c.c);
        EXPECT_EQ(is_unicode_uppercase(c.c), c.upper) << static_cast<uint32_t>(c.c);
    }
    // Bytes of ASCII identifiers: letters, digits and '_' only; '$', '-' and every byte of a multi-byte
    // character are not.
    for (char c : std::string_view("azAZ09_")) EXPECT_TRUE(is_ascii_word_byte(c)) << c;
    for (char c : std::string_view("$-`. \x80\xC3\xFF")) EXPECT_FALSE(is_ascii_word_byte(c)) << c;
    // Hexadecimal digits of either case, as bytes or as characters; nothing else, a byte of a multi-byte
    // character or a full-width letter included.
    const std::pair<char32_t, int> hex[] = {{U'0', 0},  {U'9', 9},  {U'a', 10}, {U'F', 15}, {U'f', 15},
                                            {U'g', -1}, {U'G', -1}, {U'/', -1}, {U':', -1}, {U'@', -1},
                                            {U'`', -1}, {U'\uFF21', -1}};
    for (const auto& [c, value] : hex) EXPECT_EQ(ascii_hex_value(c), value) << static_cast<uint32_t>(c);
    for (char c : std::string_view("09afAF")) EXPECT_TRUE(is_ascii_hex_digit(c)) << c;
    for (char c : std::string_view("gG/:@` \x80\xC3\xFF")) EXPECT_FALSE(is_ascii_hex_digit(c)) << c;
    EXPECT_TRUE(starts_with_uppercase("\xC3\x89mile"));
    EXPECT_FALSE(starts_with_uppercase("\xC3"));
    EXPECT_FALSE(starts_with_uppercase(""));
}

TEST(Text, WordRuns) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        std::u32string_view also;
        V words;
    } cases[] = {
        {"", U"", {}},
        {"  a_b  c9 ", U"", {"a_b", "c9"}},
        {"\xC3\xA9t\xC3\xA9-x", U"", {"\xC3\xA9t\xC3\xA9", "x"}},
        {"ab\xFF" "cd", U"", {"ab", "cd"}},  // an ill-formed byte ends a run
        {"class `My Type`", U"", {"class", "My", "Type"}},
        {"class `My Type`", U"`", {"class", "`My", "Type`"}},
        {"import a.*;", U"*", {"import", "a", "*"}},
    };
    for (const Case& c : cases) EXPECT_EQ(word_runs(c.text, c.also), c.words) << c.text;

    EXPECT_EQ(word_run_before("x = self_\xC3\xA9.y", 11), "self_\xC3\xA9");
    EXPECT_EQ(word_run_before("a b", 2), "");
    EXPECT_EQ(word_run_before("\xFF" "ab", 3), "ab");
    EXPECT_TRUE(word_char_before("let x", 3));
    EXPECT_FALSE(word_char_before("x", 0));
    EXPECT_FALSE(word_char_before("\xC3\xA9", 1));  // a cut sequence is no character
    EXPECT_TRUE(word_char_at("a\xC3\xA9", 1));
    EXPECT_FALSE(word_char_at("ab", 2));
    EXPECT_FALSE(word_char_at("a ", 1));
}

TEST(Text, AppendUtf8RoundTrips) {
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF', U'\u0000'}) {
        std::string out;
        append_utf8(out, c);
        EXPECT_EQ(out, encode(c)) << static_cast<uint32_t>(c);
        size_t i = 0;
        EXPECT_EQ(next_char(out, i), c);
        EXPECT_EQ(i, out.size());
    }
    std::string none;
    append_utf8(none, 0xD800);
    append_utf8(none, 0x110000);
    EXPECT_EQ(none, "");

    EXPECT_TRUE(is_unicode_alphabetic(U'x'));
    EXPECT_TRUE(is_unicode_alphabetic(U'\u00E9'));
    EXPECT_FALSE(is_unicode_alphabetic(U'7'));
    EXPECT_FALSE(is_unicode_alphabetic(U'\u0663'));
    EXPECT_FALSE(is_unicode_alphabetic(REPLACEMENT_CHARACTER));
}

// ASCII case touches only A-Z: keywords and extensions compare the same way wherever they are read.
TEST(Text, AsciiCase) {
    EXPECT_EQ(ascii_lower("Py.TSX-\xC3\x89\xFF"), "py.tsx-\xC3\x89\xFF");
    EXPECT_EQ(ascii_lower('Q'), 'q');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_TRUE(ascii_iequal("Infinity", "iNFINITY"));
    EXPECT_TRUE(ascii_iequal("", ""));
    EXPECT_FALSE(ascii_iequal("nan", "nan "));
    EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // no Unicode case
    EXPECT_FALSE(ascii_iequal("@", "`"));              // neighbours of the letters stay apart
}

// Lower-casing into a reused buffer gives what a fresh string gets, whatever the buffer held before: a
// longer text, a shorter one, or a text whose non-ASCII character comes after ASCII capitals already
// written into the buffer.
TEST(Text, UnicodeLowerIntoReusedBuffer) {
    struct Row {
        std::string_view text;
        std::string_view lower;
    };
    const Row rows[] = {
        {"MixedCase_Identifier_Longer_Than_Sso", "mixedcase_identifier_longer_than_sso"},
        {"ab", "ab"},
        {"ABC\xC4\xB0Z", "abci\xCC\x87z"},  // dotted capital I: full case mapping
        {"X", "x"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        {"Q\xFFR", "q\xEF\xBF\xBDr"},  // ill-formed byte repaired first
        {"", ""},
        {"Z9_", "z9_"},
    };
    std::string buffer;
    for (const Row& row : rows) {
        unicode_lower_into(row.text, buffer);
        EXPECT_EQ(buffer, row.lower) << row.text;
        EXPECT_EQ(unicode_lower(row.text), row.lower) << row.text;
    }
}

}  // namespace
}  // namespace text_test
}  // namespace quarvel
