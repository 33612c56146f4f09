// The classes and characters of the pattern text are the regular-expression engine's own: every code point
// is a word character or white space exactly where the engine's `\w` or `\s` says so, and the well-formed
// characters of any bytes are those the engine matches one by one.
#include "util/pattern_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/random_text.hpp"
#include "util/regex.hpp"

namespace quarvel::util {
namespace {

TEST(PatternText, ClassesAreTheEnginesOnEveryCodePoint) {
    // One text of every code point (surrogates have none), each on its own line, matched by the classes.
    std::string text;
    std::vector<char32_t> points;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        points.push_back(c);
    }
    for (char32_t c : points) append_utf8(text, c);
    const auto classified_by = [&](const Regex& pattern) {
        std::vector<bool> in(points.size(), false);
        size_t index = 0;
        size_t offset = 0;
        pattern.for_each(text, [&](const Match& m) {
            while (offset < m.whole().begin) {
                size_t next = offset;
                (void)next_char(text, next);
                offset = next;
                ++index;
            }
            in[index] = true;
            return true;
        });
        return in;
    };
    const std::vector<bool> word = classified_by(Regex(R"(\w)"));
    const std::vector<bool> space = classified_by(Regex(R"(\s)"));
    size_t word_differences = 0;
    size_t space_differences = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        if (is_pattern_word_char(points[k]) != word[k] && ++word_differences < 5)
            ADD_FAILURE() << "word " << std::hex << static_cast<uint32_t>(points[k]);
        if (is_pattern_space(points[k]) != space[k] && ++space_differences < 5)
            ADD_FAILURE() << "space " << std::hex << static_cast<uint32_t>(points[k]);
    }
    EXPECT_EQ(word_differences, 0u);
    EXPECT_EQ(space_differences, 0u);
    // A letter of a later Unicode version than the engine's is none to it.
    EXPECT_FALSE(is_pattern_word_char(0x31350));
    EXPECT_TRUE(is_pattern_space(0x180E));
}

// The well-formed characters of random bytes (and the ill-formed ones between them) are found going forward
// and going back: forward they are the engine's `(?s).` matches, and back from each character's end the
// same character is read.
TEST(PatternText, CharactersAreTheEnginesAnyWayTheyAreRead) {
    const Regex any(R"((?s).)");
    const std::string_view pieces[] = {"a", " ", "\n", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    test_random::XorShift rng(0x5851F42D4C957F2DULL);
    for (int round = 0; round < 5000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, pieces, round % 16, 2);
        std::vector<std::pair<size_t, size_t>> engine;
        any.for_each(text, [&](const Match& m) {
            engine.emplace_back(m.whole().begin, m.whole().end);
            return true;
        });
        const PatternText t(text);
        std::vector<std::pair<size_t, size_t>> read;
        for (size_t p = 0; p < text.size();) {
            const PatternChar c = t.char_at(p);
            ASSERT_GE(c.size, 1u);
            if (c.valid) read.emplace_back(p, p + c.size);
            const PatternChar back = t.char_before(p + c.size);
            ASSERT_EQ(back.valid, c.valid) << round << " " << p;
            if (c.valid) {
                ASSERT_EQ(back.size, c.size) << round << " " << p;
                ASSERT_EQ(back.value, c.value) << round << " " << p;
            }
            p += c.size;
        }
        ASSERT_EQ(read, engine) << round;
    }
}

}  // namespace
}  // namespace quarvel::util
