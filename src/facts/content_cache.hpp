// A process-wide cache of facts read from source texts, keyed by the text itself: the same text read by
// any stage, request or thread is read once while its entry lives. Entries are immutable and shared; a
// full cache is emptied before the next insertion, so its size stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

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

template <class Facts>
class ContentCache {
public:
    using Shared = std::shared_ptr<const Facts>;

    explicit ContentCache(size_t max_entries) : max_entries_(max_entries) {}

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
    [[nodiscard]] Shared find(std::string_view text) {
        const uint64_t key = stable_hash64(text);
        const uint64_t confirm = content_confirm_hash(text);
        std::lock_guard lock(mu_);
        if (broken_) return nullptr;
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.length != text.size() || it->second.confirm != confirm) return nullptr;
        return it->second.facts;
    }

    // Stores the facts of `text`, replacing what the cache held for it.
    void put(std::string_view text, Shared facts) {
        const uint64_t key = stable_hash64(text);
        const uint64_t confirm = content_confirm_hash(text);
        std::lock_guard lock(mu_);
        if (broken_) return;
        try {
            if (entries_.size() >= max_entries_) entries_.clear();
            entries_.insert_or_assign(key, Entry{text.size(), confirm, std::move(facts)});
        } catch (...) {
            broken_ = true;  // no memory for the entry: later callers read for themselves
        }
    }

    [[nodiscard]] size_t size() {
        std::lock_guard lock(mu_);
        return entries_.size();
    }
    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
    }

private:
    struct Entry {
        uint64_t length;
        uint64_t confirm;
        Shared facts;
    };
    std::mutex mu_;
    bool broken_ = false;
    size_t max_entries_;
    std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace quarvel::facts
