// The process-wide caches' one shape: a map from a 64-bit key to a value behind one mutex, emptied whole
// when a store finds it over its bound, and abandoned (found empty, never stored into again) once a store
// failed while holding the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

namespace quarvel::util {

template <class Value>
class BoundedCache {
public:
    // A store that finds more than `bound` entries empties the cache before it inserts.
    explicit BoundedCache(size_t bound) noexcept : bound_(bound) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    // A copy of the value under the key; none when there is none or the cache was abandoned.
    [[nodiscard]] std::optional<Value> find(uint64_t key) const {
        std::lock_guard lock(mutex_);
        if (abandoned_) return std::nullopt;
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Stores the value under the key, replacing an older one.
    void store(uint64_t key, Value value) {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        try {
            if (entries_.size() > bound_) entries_.clear();
            entries_.insert_or_assign(key, std::move(value));
        } catch (...) {
            abandoned_ = true;
        }
    }

    [[nodiscard]] size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    bool abandoned_ = false;
    size_t bound_;
    boost::unordered_flat_map<uint64_t, Value> entries_;
};

}  // namespace quarvel::util
