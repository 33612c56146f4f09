// The small helpers every part of the edge framework shares: look-ups in string-keyed maps and the
// repository root as builders receive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/types.hpp"

namespace quarvel::edges {

// The value under `key`, default-made when absent (StringMap looked up by a view).
template <class V>
V& map_slot(StringMap<V>& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), V{}).first;
    return it->second;
}

// The value under `key`, or null when absent.
template <class V>
const V* find_in(const StringMap<V>& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The size of the set under `key`, 0 when absent.
inline size_t set_size(const StringMap<StringSet>& map, std::string_view key) {
    const StringSet* s = find_in(map, key);
    return s == nullptr ? 0 : s->size();
}

// The repository root as builders receive it; absent when the caller has none.
using RepoRoot = std::optional<std::string_view>;

}  // namespace quarvel::edges
