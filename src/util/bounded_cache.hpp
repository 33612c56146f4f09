// The process-wide caches' one shape: a map from a key to a value behind one mutex (whole and free in a forked
// child, util/fork_guard.hpp), emptied whole when a store finds it over its bound (of entries, or of the
// weights its entries were stored with), and abandoned (found empty, never stored into again) once a store
// failed while holding the lock. An entry may carry the stamp of what it was computed from: a lookup under
// another stamp misses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/fork_guard.hpp"

namespace quarvel::util {

// What a store says of its entry besides the value: the stamp lookups must name to find it, and its weight
// against the cache's weight bound.
struct CacheEntryTag {
    std::string_view stamp;
    uint64_t weight = 0;
};

template <class Value, class Key = uint64_t>
class BoundedCache {
public:
    static constexpr uint64_t NO_WEIGHT_BOUND = std::numeric_limits<uint64_t>::max();

    // A store that finds more than `bound` entries, or whose entry would lift the total weight above
    // `weight_bound`, empties the cache before it inserts; an entry heavier than `weight_bound` alone is not
    // kept at all.
    explicit BoundedCache(size_t bound, uint64_t weight_bound = NO_WEIGHT_BOUND) noexcept
        : bound_(bound), weight_bound_(weight_bound) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    // A copy of the value under the key; none when there is none, it was stored under another stamp, or the
    // cache was abandoned.
    [[nodiscard]] std::optional<Value> find(const Key& key, std::string_view stamp = {}) const {
        std::lock_guard lock(mutex_);
        const Entry* entry = find_locked(key, stamp);
        if (entry == nullptr) return std::nullopt;
        return entry->value;
    }

    // Calls `read(const Value&)` under the lock with the value the key holds under `stamp`, without copying
    // it; false (and no call) when find would give none.
    template <class Read>
    bool visit(const Key& key, std::string_view stamp, Read&& read) const {
        std::lock_guard lock(mutex_);
        const Entry* entry = find_locked(key, stamp);
        if (entry == nullptr) return false;
        std::forward<Read>(read)(entry->value);
        return true;
    }

    // Stores the value under the key, replacing an older one.
    void store(const Key& key, Value value, CacheEntryTag tag = {}) {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        try {
            insert_locked(key, std::move(value), tag);
        } catch (...) {
            abandoned_ = true;
        }
    }

    // Changes the value under the key in place, under the lock: `change(Value&)` gets the value kept under
    // `stamp`, or a fresh one (replacing an entry of another stamp), and returns whether to keep the result;
    // false drops the key's entry. The entry weighs nothing against the weight bound.
    template <class Change>
    void update(const Key& key, std::string_view stamp, Change&& change) {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        try {
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second.stamp == stamp) {
                if (!std::forward<Change>(change)(it->second.value)) erase_locked(it);
                return;
            }
            Value fresh{};
            if (!std::forward<Change>(change)(fresh)) {
                if (it != entries_.end()) erase_locked(it);
                return;
            }
            insert_locked(key, std::move(fresh), CacheEntryTag{stamp, 0});
        } catch (...) {
            abandoned_ = true;
        }
    }

    void erase(const Key& key) {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
    }

    [[nodiscard]] size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    [[nodiscard]] uint64_t weight() const {
        std::lock_guard lock(mutex_);
        return weight_;
    }

    // Empties the cache; returns how many entries it held.
    size_t clear() {
        std::lock_guard lock(mutex_);
        const size_t n = entries_.size();
        entries_.clear();
        weight_ = 0;
        return n;
    }

private:
    struct Entry {
        Value value;
        std::string stamp;
        uint64_t weight = 0;
    };
    using Map = boost::unordered_flat_map<Key, Entry>;

    const Entry* find_locked(const Key& key, std::string_view stamp) const {
        if (abandoned_) return nullptr;
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
        return &it->second;
    }

    void erase_locked(typename Map::iterator it) {
        weight_ -= it->second.weight;
        entries_.erase(it);
    }

    void insert_locked(const Key& key, Value value, CacheEntryTag tag) {
        if (tag.weight > weight_bound_) return;
        const auto it = entries_.find(key);
        const uint64_t replaced = it == entries_.end() ? 0 : it->second.weight;
        if (entries_.size() > bound_ || weight_ - replaced + tag.weight > weight_bound_) {
            entries_.clear();
            weight_ = 0;
        } else if (it != entries_.end()) {
            erase_locked(it);
        }
        entries_.insert_or_assign(key, Entry{std::move(value), std::string(tag.stamp), tag.weight});
        weight_ += tag.weight;
    }

    mutable ProcessMutex mutex_{ForkRank::caches};
    bool abandoned_ = false;
    size_t bound_;
    uint64_t weight_bound_;
    uint64_t weight_ = 0;
    Map entries_;
};

}  // namespace quarvel::util
