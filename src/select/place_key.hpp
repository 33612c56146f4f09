// (path, start line) of a fragment: where a definition and its signature fragment meet.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/types.hpp"

namespace quarvel {

struct PlaceKey {
    std::string_view path;  // views the fragment's shared path
    uint32_t start = 0;
    friend bool operator==(const PlaceKey&, const PlaceKey&) = default;
};

struct PlaceHash {
    [[nodiscard]] size_t operator()(const PlaceKey& k) const noexcept {
        return StringHash{}(k.path) ^ (static_cast<size_t>(k.start) * 0x9E3779B97F4A7C15ULL);
    }
};

template <class V>
using PlaceMap = boost::unordered_flat_map<PlaceKey, V, PlaceHash>;

[[nodiscard]] inline PlaceKey place_of(const Fragment& f) { return {f.path(), f.start_line()}; }

}  // namespace quarvel
