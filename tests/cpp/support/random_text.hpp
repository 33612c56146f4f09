// Texts drawn from pieces by a fixed xorshift sequence, for the tests that hold a hand-written reader
// against the pattern or routine it stands for on many small texts: the same seed gives the same texts
// on every machine and run.
#pragma once

#include <cstdint>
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

// `count` pieces, each picked by the generator's next value.
inline std::string text_of_pieces(XorShift& rng, std::span<const std::string_view> pieces, size_t count) {
    std::string text;
    for (size_t k = 0; k < count; ++k) text.append(pieces[rng.next() % pieces.size()]);
    return text;
}

// `length` bytes, each picked from `alphabet` by the generator's next value.
inline std::string text_of_bytes(XorShift& rng, std::string_view alphabet, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[rng.next() % alphabet.size()]);
    return text;
}

}  // namespace quarvel::test_random
