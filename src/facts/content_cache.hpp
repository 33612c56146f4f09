// A process-wide cache of facts read from source texts, keyed by the text itself: the same text read by
// any stage, request or thread is read once while its entry lives. Entries are immutable and shared; a
// full cache is emptied before the next insertion, so its size stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/bounded_cache.hpp"
#include "util/stable_hash.hpp"

namespace quarvel::facts {

// A second hash, of another construction than the key's, that confirms a hit is the same text: each 8-byte
// word (the tail zero-padded) is folded in by xor, multiply and xor-shift, so a long text costs one step per
// word and a difference anywhere in a word reaches every bit of the state.
[[nodiscard]] inline uint64_t content_confirm_hash(std::string_view text) noexcept {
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

// A text-keyed layer over the process-wide caches' one shape (util/bounded_cache.hpp): the key is the
// text's hash, and a hit counts only when the text's length and second hash agree too.
template <class Facts>
class ContentCache {
public:
    using Shared = std::shared_ptr<const Facts>;

    // A store that finds `max_entries` entries or more empties the cache first.
    explicit ContentCache(size_t max_entries) : entries_(max_entries > 0 ? max_entries - 1 : 0) {}

    // The cached facts of `text`, or `read(text)` stored for the next caller. `read` runs outside the
    // lock, so two threads missing on one text may both read it; the facts are the same either way.
    template <class Read>
    Shared get(std::string_view text, Read&& read) {
        const uint64_t key = stable_hash64(text);
        const uint64_t confirm = content_confirm_hash(text);
        if (Shared hit = find(key, text.size(), confirm)) return hit;
        Shared facts = std::make_shared<const Facts>(read(text));
        entries_.store(key, Entry{text.size(), confirm, facts});
        return facts;
    }

    // The cached facts of `text`; none on a miss.
    [[nodiscard]] Shared find(std::string_view text) const {
        return find(stable_hash64(text), text.size(), content_confirm_hash(text));
    }

    // Stores the facts of `text`, replacing what the cache held for it.
    void put(std::string_view text, Shared facts) {
        entries_.store(stable_hash64(text), Entry{text.size(), content_confirm_hash(text), std::move(facts)});
    }

    [[nodiscard]] size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        uint64_t length;
        uint64_t confirm;
        Shared facts;
    };

    [[nodiscard]] Shared find(uint64_t key, size_t length, uint64_t confirm) const {
        const std::optional<Entry> hit = entries_.find(key);
        if (!hit || hit->length != length || hit->confirm != confirm) return nullptr;
        return hit->facts;
    }
    util::BoundedCache<Entry> entries_;
};

}  // namespace quarvel::facts
