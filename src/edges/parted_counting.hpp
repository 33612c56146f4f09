// Stable counting by key, made by parts of a list side by side: each part counts its items per key, the
// counts become each part's first places, and each part then files its items at its own next place for
// their key. A key's items are placed part after part, so every key keeps its items in list order whatever
// the split.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarvel::edges {

// Turns the parts' counts by key (counts[p][k], every part `keys` long) into their first places:
// counts[p][k] becomes the number of key k's items in the parts before p. Returns the keys' starts (keys + 1
// running totals), so that part p files its next item of key k at starts[k] + counts[p][k]++.
[[nodiscard]] std::vector<uint64_t> parted_first_places(std::span<std::vector<uint32_t>> counts, size_t keys);

}  // namespace quarvel::edges
