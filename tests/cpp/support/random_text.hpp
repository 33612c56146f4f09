// Texts drawn from pieces by a fixed xorshift sequence, for the tests that hold a hand-written reader
// against the pattern or routine it stands for on many small texts: the same seed gives the same texts
// on every machine and run.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::test_random {

class XorShift {
public:
    explicit XorShift(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // The next value below `bound` (which is not 0).
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

private:
    uint64_t state_;
};

// Characters that are not ASCII, for the texts that hold a reader against its pattern on the pattern engine's
// Unicode classes: letters and numbers of each general category (word characters), a letter assigned in a
// Unicode version after the engine's (no word character to it), a mark and a connector (no word characters),
// symbols, the Unicode white space (a line separator and next-line among it, and U+180E, white space to the
// engine though no longer to Unicode), and ill-formed bytes: a lone lead byte, a truncated sequence, a
// stray continuation byte, an encoded surrogate, an overlong form, a value above U+10FFFF and 0xFF.
inline constexpr std::string_view NOT_ASCII_PIECES[] = {
    "\u00e9", "\u00c9", "\u03a9", "\u4e2d", "\u01c5", "\u02b0", "\u0663", "\u216b", "\u00bd", "\U0001d400",
    "\U00031350", "\u0301", "\u203f", "\u20ac", "\u2014", "\u00a0", "\u2028", "\u0085", "\u180e", "\u3000",
    "\u1680", "\xc3", "\xe2\x82", "\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xff"};

// `count` pieces, each picked by the generator's next value.
inline std::string text_of_pieces(XorShift& rng, std::span<const std::string_view> pieces, size_t count) {
    std::string text;
    for (size_t k = 0; k < count; ++k) text.append(pieces[rng.next() % pieces.size()]);
    return text;
}

// The same, each piece picked from `pieces` or, one time in `other_one_in`, from NOT_ASCII_PIECES.
inline std::string text_of_pieces_and_others(XorShift& rng, std::span<const std::string_view> pieces, size_t count,
                                             uint32_t other_one_in = 4) {
    std::string text;
    for (size_t k = 0; k < count; ++k) {
        if (rng.below(other_one_in) == 0) text.append(NOT_ASCII_PIECES[rng.next() % std::size(NOT_ASCII_PIECES)]);
        else text.append(pieces[rng.next() % pieces.size()]);
    }
    return text;
}

// `length` bytes, each picked from `alphabet` by the generator's next value.
inline std::string text_of_bytes(XorShift& rng, std::string_view alphabet, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[rng.next() % alphabet.size()]);
    return text;
}

}  // namespace quarvel::test_random
