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
// reaches every bit of the state. The fold starts from a value drawn once per process, so a text made to
// share another's key and fold under a known start (a repository's file written against a well-known one)
// does not share this process's.
[[nodiscard]] uint64_t text_confirm_hash(std::string_view text) noexcept;

// What a text-keyed cache finds and stores an entry by: the text's key in a scope, its confirming hash and
// its length, from one pass over the text. A caller that finds and then stores makes them once.
struct TextHashes {
    uint64_t key = 0;
    uint64_t confirm = 0;
    uint64_t length = 0;
};

// The hashes of a text in a scope (the scope given to find and store with them must be the same).
[[nodiscard]] TextHashes text_hashes(std::string_view text, std::string_view scope = {}) noexcept;

namespace text_cache_detail {

// Where this process's confirming fold starts.
[[nodiscard]] uint64_t confirm_start() noexcept;

// The key hash combined with the scope's (the key hash alone when the scope is empty).
[[nodiscard]] uint64_t scoped_key(std::string_view scope, uint64_t key_hash) noexcept;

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
        return find(text_hashes(text, scope), scope);
    }
    // The same, by the text's hashes in that scope.
    [[nodiscard]] std::optional<Value> find(const TextHashes& text, std::string_view scope = {}) const {
        std::optional<Entry> hit = entries_.find(text.key, scope);
        if (!hit || hit->length != text.length || hit->confirm != text.confirm) return std::nullopt;
        return std::move(hit->value);
    }

    // Stores the value for the text in the scope, replacing what its key held.
    void store(std::string_view text, Value value, std::string_view scope = {}) {
        store(text_hashes(text, scope), std::move(value), scope);
    }
    // The same, by the text's hashes in that scope.
    void store(const TextHashes& text, Value value, std::string_view scope = {}) {
        entries_.store(text.key, Entry{text.length, text.confirm, std::move(value)}, CacheEntryTag{scope, 0});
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
