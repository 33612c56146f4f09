// SHA-1: known digests, and the processor's SHA instructions agree with the portable rounds on every
// length around the block boundaries and on a long text fed in uneven pieces.
#include "util/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "git/blob_id.hpp"

namespace quarvel::git {
namespace sha1_test {
namespace {

using util::Sha1;
namespace sha1_detail = util::sha1_detail;

std::string hex(const Sha1::Digest& d) { return blob_id_hex(d); }

// Hashes the whole text in a single add on a fresh Sha1, so nothing carries over between cases.
std::string digest_of(std::string_view bytes) {
    Sha1 sha;
    sha.add(bytes);
    return hex(sha.finish());
}

TEST(Sha1, KnownDigests) {
    struct Case {
        std::string text;
        const char* digest;
    };
    // The lengths reach different padding paths: 56 bytes plus the 0x80 byte and the 8-byte length
    // exceed one 64-byte block, and 1000000 is exactly 15625 blocks, so its padding fills a block
    // of its own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(digest_of(c.text), c.digest) << c.text.size();
        EXPECT_EQ(hex(sha1_detail::portable_digest(c.text)), c.digest) << c.text.size();
    }
}

TEST(Sha1, InstructionsAgreeWithThePortableRounds) {
    std::string text;
    // The fixed seed and wrapping 32-bit arithmetic give the same text on every run.
    uint32_t state = 12345;
    for (size_t i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        text.push_back(static_cast<char>(state >> 16));
    }
    // Up to 300 crosses each multiple of 64 through 256, and the 55 to 56 step where padding needs
    // another block.
    for (size_t n = 0; n <= 300; ++n)
        EXPECT_EQ(digest_of(std::string_view(text).substr(0, n)),
                  hex(sha1_detail::portable_digest(std::string_view(text).substr(0, n))))
            << n;
    Sha1 pieces;
    // Steps run 1, 4, 13, 40, 24, 73 and stay within 1 to 97; at advances by the old step before
    // it changes, and substr shortens the last piece.
    for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 97 + 1)
        pieces.add(std::string_view(text).substr(at, step));
    EXPECT_EQ(hex(pieces.finish()), hex(sha1_detail::portable_digest(text)));
}

}  // namespace
}  // namespace sha1_test
}  // namespace quarvel::git
