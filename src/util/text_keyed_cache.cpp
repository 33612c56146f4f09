#include "util/text_keyed_cache.hpp"

#include <atomic>
#include <cstring>

#include "util/stable_hash.hpp"

namespace quarvel::util {
namespace {

std::atomic<text_cache_detail::KeyHash> g_forced_key_hash{nullptr};

uint64_t key_hash(std::string_view text) noexcept {
    const text_cache_detail::KeyHash forced = g_forced_key_hash.load(std::memory_order_relaxed);
    return forced != nullptr ? forced(text) : stable_hash64(text);
}

}  // namespace

uint64_t text_confirm_hash(std::string_view text) noexcept {
    constexpr uint64_t MULTIPLIER = 0x9fb21c651e98df25ULL;
    uint64_t h = 0xcbf29ce484222325ULL;
    const auto fold = [&](uint64_t word) {
        h ^= word;
        h *= MULTIPLIER;
        h ^= h >> 29;
    };
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        fold(word);
    }
    if (n > 0) {
        uint64_t word = 0;
        std::memcpy(&word, p, n);
        fold(word);
    }
    return h;
}

namespace text_cache_detail {

uint64_t text_key(std::string_view scope, std::string_view text) noexcept {
    const uint64_t b = key_hash(text);
    if (scope.empty()) return b;
    const uint64_t a = stable_hash64(scope);
    uint64_t x = a * 0x9e3779b97f4a7c15ULL ^ b;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

ForcedKeyHash::ForcedKeyHash(KeyHash hash) noexcept
    : previous_(g_forced_key_hash.exchange(hash, std::memory_order_relaxed)) {}

ForcedKeyHash::~ForcedKeyHash() { g_forced_key_hash.store(previous_, std::memory_order_relaxed); }

}  // namespace text_cache_detail
}  // namespace quarvel::util
