/*
 * Computes SHA-1 digests over input fed in pieces of whatever size. Bytes enter through add, which
 * buffers a partial 64-byte block and hands whole blocks to blocks; that picks either the
 * processor's SHA instructions or the scalar rounds, both updating the same five state words.
 * finish appends the padding through add as well, then writes the state out big-endian.
 */
#include "util/sha1.hpp"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarvel::util {
namespace {

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t load_be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

#if defined(__x86_64__)

// The same compression with the processor's SHA instructions: four rounds per instruction, the message
// schedule in four registers that take turns.
template <int G>
__attribute__((target("sha,sse4.1"))) inline void sha_ni_group(__m128i (&m)[4], __m128i& abcd, __m128i& e0,
                                                                 __m128i& e1) {
    // Picks the round function and constant, which change every 20 rounds: group 7 covers rounds
    // 28 to 31 and gets 1.
    constexpr int F = G / 5;
    if constexpr (G == 0) {
        e0 = _mm_add_epi32(e0, m[0]);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, F);
    } else if constexpr (G % 2 == 0) {
        e0 = _mm_sha1nexte_epu32(e0, m[G % 4]);
        e1 = abcd;
        // Last of three steps that build the next group's words. Words 16 to 19 get msg1 in group
        // 1, the xor in group 2 and msg2 in group 3, just before group 4 uses them. The bounds on
        // G stop the schedule at word 79.
        if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, F);
    } else {
        e1 = _mm_sha1nexte_epu32(e1, m[G % 4]);
        e0 = abcd;
        if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, F);
    }
    if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
    if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

// The comma fold runs the groups in ascending order, which the schedule and the alternation of e0
// and e1 depend on.
template <int... G>
__attribute__((target("sha,sse4.1"))) inline void sha_ni_groups(std::integer_sequence<int, G...>, __m128i (&m)[4],
                                                                  __m128i& abcd, __m128i& e0, __m128i& e1) {
    (sha_ni_group<G>(m, abcd, e0, e1), ...);
}

__attribute__((target("sha,sse4.1"))) void sha_ni_blocks(uint32_t* h, const unsigned char* p, size_t count) {
    // Reverses all 16 bytes, so words become native integers and the earliest one sits in the top
    // lane, where the SHA instructions expect it.
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    // E occupies the top lane; the lower lanes must stay zero because group 0 adds all four
    // message words to this register.
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; count > 0; --count, p += 64) {
        const __m128i abcd_before = abcd;
        const __m128i e_before = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), order);
        __m128i e1;
        sha_ni_groups(std::make_integer_sequence<int, 20>{}, m, abcd, e0, e1);
        // e0 holds abcd from before the last four rounds; its top lane rotated by 30 is the final
        // E, to which the block's starting E is added.
        e0 = _mm_sha1nexte_epu32(e0, e_before);
        abcd = _mm_add_epi32(abcd, abcd_before);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool has_sha_instructions() {
    static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

}  // namespace

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, pending_{} {}

Sha1::Sha1(bool portable) : Sha1() { portable_ = portable; }

// Scalar compression of one 64-byte block, keeping the 80-word schedule in full.
void Sha1::block(const unsigned char* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
        const uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    };
    for (int i = 0; i < 20; ++i) round((b & c) | (~b & d), 0x5A827999u, w[i]);
    for (int i = 20; i < 40; ++i) round(b ^ c ^ d, 0x6ED9EBA1u, w[i]);
    for (int i = 40; i < 60; ++i) round((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[i]);
    for (int i = 60; i < 80; ++i) round(b ^ c ^ d, 0xCA62C1D6u, w[i]);
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::blocks(const unsigned char* p, size_t count) {
#if defined(__x86_64__)
    if (!portable_ && has_sha_instructions()) {
        sha_ni_blocks(h_, p, count);
        return;
    }
#endif
    for (; count > 0; --count, p += 64) block(p);
}

void Sha1::add(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    // Counts every byte added, padding included.
    total_ += n;
    if (pending_size_ > 0) {
        const size_t take = std::min(n, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, p, take);
        pending_size_ += take;
        p += take;
        n -= take;
        // Still short of a full block, so the bytes wait for the next call.
        if (pending_size_ < sizeof pending_) return;
        blocks(pending_, 1);
        pending_size_ = 0;
    }
    blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(pending_, p, n);
    pending_size_ = n;
}

// Consumes the object: the padding goes into the state, so a later add or finish would not start a
// fresh digest.
Sha1::Digest Sha1::finish() {
    // Taken before the padding is added, since add raises total_.
    const uint64_t bits = total_ * 8;
    unsigned char tail[72] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 pending bytes pad is 53 and one
    // block results; with 56 it is 64, which fills all 72 bytes of tail and spills into a second
    // block.
    const size_t pad = (pending_size_ < 56 ? 56 : 120) - pending_size_;
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    add(std::string_view(reinterpret_cast<const char*>(tail), pad + 8));
    Digest out{};
    for (size_t i = 0; i < 5; ++i)
        for (size_t k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(h_[i] >> (24 - 8 * k));
    return out;
}

namespace sha1_detail {

Sha1::Digest portable_digest(std::string_view bytes) {
    Sha1 sha(true);
    sha.add(bytes);
    return sha.finish();
}

}  // namespace sha1_detail
}  // namespace quarvel::util
