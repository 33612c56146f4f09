// The process-wide caches of what was computed from a text (facts, parse outcomes, blanked texts). An entry
// is found by a hash of the text (combined with a scope, such as the grammar the text was read with), and a
// find counts as a hit only when the entry was stored under the same scope and for a text of the same length
// and the same second hash, of another construction than the key's: two texts that share a key never get
// each other's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "util/bounded_cache.hpp"

namespace quarvel::util {

// The second hash that confirms a hit is the same text: each 8-byte word (the tail zero-padded) is folded in
// by xor, multiply and xor-shift, so a long text costs one step per word and a difference anywhere in a word
// reaches every bit of the state.
[[nodiscard]] uint64_t text_confirm_hash(std::string_view text) noexcept;

namespace text_cache_detail {

using KeyHash = uint64_t (*)(std::string_view) noexcept;

// The key of a text in a scope: the key hash of the text alone when the scope is empty, else both hashes
// combined.
[[nodiscard]] uint64_t text_key(std::string_view scope, std::string_view text) noexcept;

// While one lives, every text-keyed cache keys texts by `hash` instead of stable_hash64 (tests use it to put
// different texts on one key). Not to be made while another thread uses a text-keyed cache.
class ForcedKeyHash {
public:
    explicit ForcedKeyHash(KeyHash hash) noexcept;
    ~ForcedKeyHash();
    ForcedKeyHash(const ForcedKeyHash&) = delete;
    ForcedKeyHash& operator=(const ForcedKeyHash&) = delete;

private:
    KeyHash previous_;
};

}  // namespace text_cache_detail

template <class Value>
class TextKeyedCache {
public:
    // A store that finds more than `bound` entries empties the cache first (as BoundedCache).
    explicit TextKeyedCache(size_t bound) noexcept : entries_(bound) {}

    // A copy of the value stored for exactly this text in this scope; none otherwise.
    [[nodiscard]] std::optional<Value> find(std::string_view text, std::string_view scope = {}) const {
        std::optional<Entry> hit = entries_.find(text_cache_detail::text_key(scope, text), scope);
        if (!hit || hit->length != text.size() || hit->confirm != text_confirm_hash(text)) return std::nullopt;
        return std::move(hit->value);
    }

    // Stores the value for the text in the scope, replacing what its key held.
    void store(std::string_view text, Value value, std::string_view scope = {}) {
        entries_.store(text_cache_detail::text_key(scope, text),
                       Entry{text.size(), text_confirm_hash(text), std::move(value)}, CacheEntryTag{scope, 0});
    }

    [[nodiscard]] size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        uint64_t length;
        uint64_t confirm;
        Value value;
    };
    BoundedCache<Entry> entries_;
};

}  // namespace quarvel::util
