// A process-wide cache of facts read from source texts, keyed by the text itself: the same text read by
// any stage, request or thread is read once while its entry lives. Entries are immutable and shared; a
// full cache is emptied before the next insertion, so its size stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/bounded_cache.hpp"
#include "util/stable_hash.hpp"

namespace quarvel::facts {

// A second hash, independent of the key's, that confirms a hit is the same text.
[[nodiscard]] inline uint64_t content_confirm_hash(std::string_view text) noexcept {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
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
        if (Shared hit = find(text)) return hit;
        Shared facts = std::make_shared<const Facts>(read(text));
        put(text, facts);
        return facts;
    }

    // The cached facts of `text`; none on a miss.
    [[nodiscard]] Shared find(std::string_view text) const {
        const std::optional<Entry> hit = entries_.find(stable_hash64(text));
        if (!hit || hit->length != text.size() || hit->confirm != content_confirm_hash(text)) return nullptr;
        return hit->facts;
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
    util::BoundedCache<Entry> entries_;
};

}  // namespace quarvel::facts
