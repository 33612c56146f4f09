// MurmurHash64A with a fixed seed (see util/stable_hash.hpp).
#include "util/stable_hash.hpp"

#include <cstring>

namespace quarvel {
namespace {

inline uint64_t load64(const char* p) noexcept {
    uint64_t v;
    // Copying the bytes lets p sit at any address. The word takes the machine's byte order, so
    // hashes agree only between machines of the same order.
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint64_t MURMUR_M = 0xc6a4a7935bd1e995ULL;
constexpr int MURMUR_R = 47;
constexpr uint64_t MURMUR_SEED = 0x51af7e2d9b3c4f01ULL;
constexpr uint64_t FOLD_MULTIPLIER = 0x9fb21c651e98df25ULL;

inline void murmur_word(uint64_t& h, uint64_t k) noexcept {
    k *= MURMUR_M;
    k ^= k >> MURMUR_R;
    k *= MURMUR_M;
    h ^= k;
    h *= MURMUR_M;
}

inline uint64_t murmur_tail(uint64_t h, const char* p, uint64_t len) noexcept {
    // Here len is the full length and p already stands past the whole words. A length of 11 leaves
    // 3 bytes: entry at case 3 xors in p[2], p[1] and p[0], then multiplies once; a multiple of 8
    // goes straight to the final mix. The unsigned casts keep bytes from 0x80 up from
    // sign-extending over the higher bits.
    switch (len & 7) {
        case 7: h ^= uint64_t(static_cast<unsigned char>(p[6])) << 48; [[fallthrough]];
        case 6: h ^= uint64_t(static_cast<unsigned char>(p[5])) << 40; [[fallthrough]];
        case 5: h ^= uint64_t(static_cast<unsigned char>(p[4])) << 32; [[fallthrough]];
        case 4: h ^= uint64_t(static_cast<unsigned char>(p[3])) << 24; [[fallthrough]];
        case 3: h ^= uint64_t(static_cast<unsigned char>(p[2])) << 16; [[fallthrough]];
        case 2: h ^= uint64_t(static_cast<unsigned char>(p[1])) << 8; [[fallthrough]];
        case 1: h ^= uint64_t(static_cast<unsigned char>(p[0])); h *= MURMUR_M;
    }
    h ^= h >> MURMUR_R;
    h *= MURMUR_M;
    h ^= h >> MURMUR_R;
    return h;
}

inline void fold_word(uint64_t& h, uint64_t word) noexcept {
    h ^= word;
    // The multiply carries a difference only upwards; the shift after it brings high bits back
    // down.
    h *= FOLD_MULTIPLIER;
    h ^= h >> 29;
}

}  // namespace

uint64_t stable_hash64(std::string_view bytes) noexcept {
    const uint64_t len = bytes.size();
    uint64_t h = MURMUR_SEED ^ (len * MURMUR_M);
    const char* p = bytes.data();
    const char* end = p + (len & ~uint64_t{7});
    for (; p != end; p += 8) murmur_word(h, load64(p));
    return murmur_tail(h, p, len);
}

StableHashPair stable_hash64_pair(std::string_view bytes, uint64_t fold_start) noexcept {
    const uint64_t len = bytes.size();
    uint64_t h = MURMUR_SEED ^ (len * MURMUR_M);
    uint64_t f = fold_start;
    const char* p = bytes.data();
    const char* end = p + (len & ~uint64_t{7});
    for (; p != end; p += 8) {
        const uint64_t word = load64(p);
        murmur_word(h, word);
        fold_word(f, word);
    }
    // Padding looks like real zero bytes to the fold: "a" and "a\0" get the same second value, and
    // the length mixed into h is what separates them.
    if ((len & 7) != 0) {
        uint64_t word = 0;
        std::memcpy(&word, p, len & 7);
        fold_word(f, word);
    }
    return {murmur_tail(h, p, len), f};
}

}  // namespace quarvel
