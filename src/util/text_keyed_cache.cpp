#include "util/text_keyed_cache.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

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
    return stable_hash64_pair(text, text_cache_detail::confirm_start()).second;
}

namespace text_cache_detail {

uint64_t confirm_start() noexcept {
    // Drawn once per process: the fold is a chain of invertible steps, so from a start anyone knows a text
    // can be made to fold like any other of its length. Never written anywhere, so nothing outside the
    // process depends on it.
    static const uint64_t start = [] {
        try {
            std::random_device device;
            return (uint64_t{device()} << 32) ^ uint64_t{device()};
        } catch (...) {
            // No source of randomness: the address of this function differs between processes.
            return STABLE_FOLD_START ^ reinterpret_cast<uintptr_t>(&confirm_start);
        }
    }();
    return start;
}

uint64_t scoped_key(std::string_view scope, uint64_t b) noexcept {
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

uint64_t text_key(std::string_view scope, std::string_view text) noexcept {
    return scoped_key(scope, key_hash(text));
}

ForcedKeyHash::ForcedKeyHash(KeyHash hash) noexcept
    : previous_(g_forced_key_hash.exchange(hash, std::memory_order_relaxed)) {}

ForcedKeyHash::~ForcedKeyHash() { g_forced_key_hash.store(previous_, std::memory_order_relaxed); }

}  // namespace text_cache_detail

TextHashes text_hashes(std::string_view text, std::string_view scope) noexcept {
    const StableHashPair pair = stable_hash64_pair(text, text_cache_detail::confirm_start());
    const text_cache_detail::KeyHash forced = g_forced_key_hash.load(std::memory_order_relaxed);
    const uint64_t key = forced != nullptr ? forced(text) : pair.first;
    return TextHashes{text_cache_detail::scoped_key(scope, key), pair.second, text.size()};
}

}  // namespace quarvel::util
