// A process-wide cache of facts read from source texts, keyed by the text itself: the same text read by
// any stage, request or thread is read once while its entry lives. Entries are immutable and shared; a
// full cache is emptied before the next insertion, so its size stays bounded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/text_keyed_cache.hpp"

namespace quarvel::facts {

// Facts shared by every reader of the same text, over the process-wide caches of texts
// (util/text_keyed_cache.hpp): a hit is the exact text's facts, never those of another text on its key.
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
        const util::TextHashes hashes = util::text_hashes(text);
        if (std::optional<Shared> hit = entries_.find(hashes); hit && *hit) return *hit;
        Shared facts = std::make_shared<const Facts>(read(text));
        entries_.store(hashes, facts);
        return facts;
    }

    // The cached facts of `text`; none on a miss.
    [[nodiscard]] Shared find(std::string_view text) const { return entries_.find(text).value_or(nullptr); }

    // Stores the facts of `text`, replacing what the cache held for it.
    void put(std::string_view text, Shared facts) { entries_.store(text, std::move(facts)); }

    [[nodiscard]] size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    util::TextKeyedCache<Shared> entries_;
};

}  // namespace quarvel::facts
