// MurmurHash64A with a fixed seed (see util/stable_hash.hpp).
#include "util/stable_hash.hpp"

#include <cstring>

namespace quarvel {
namespace {

inline uint64_t load64(const char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

uint64_t stable_hash64(std::string_view bytes) noexcept {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    const uint64_t len = bytes.size();
    uint64_t h = 0x51af7e2d9b3c4f01ULL ^ (len * m);
    const char* p = bytes.data();
    const char* end = p + (len & ~uint64_t{7});
    for (; p != end; p += 8) {
        uint64_t k = load64(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    switch (len & 7) {
        case 7: h ^= uint64_t(static_cast<unsigned char>(p[6])) << 48; [[fallthrough]];
        case 6: h ^= uint64_t(static_cast<unsigned char>(p[5])) << 40; [[fallthrough]];
        case 5: h ^= uint64_t(static_cast<unsigned char>(p[4])) << 32; [[fallthrough]];
        case 4: h ^= uint64_t(static_cast<unsigned char>(p[3])) << 24; [[fallthrough]];
        case 3: h ^= uint64_t(static_cast<unsigned char>(p[2])) << 16; [[fallthrough]];
        case 2: h ^= uint64_t(static_cast<unsigned char>(p[1])) << 8; [[fallthrough]];
        case 1: h ^= uint64_t(static_cast<unsigned char>(p[0])); h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

}  // namespace quarvel
