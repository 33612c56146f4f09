// The line ranges handed out so far, per file, with the ids of the fragments they came from. Every
// selection procedure asks it before taking a fragment, so that no lines are handed out twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "types.hpp"

namespace quarvel {

struct IntervalIndex {
    using Range = std::pair<uint32_t, uint32_t>;  // (start line, end line), 1-based, inclusive
    struct PathRanges {
        SharedString path;          // keeps the map key's text alive
        std::vector<Range> ranges;  // sorted by start, then end; equal ranges may repeat
    };
    // Keys view the text of the entry's own shared path.
    boost::unordered_flat_map<std::string_view, PathRanges, StringHash, StringEq> by_path;
    FragmentIdSet selected_ids;
};

// Records the fragment whose identity is `id`.
void interval_index_insert(IntervalIndex& index, const FragmentId& id);
// True when `id` was inserted (and not removed).
[[nodiscard]] bool interval_index_contains(const IntervalIndex& index, const FragmentId& id);
// True when the range collides with an inserted range of the same path: a stored (s, e) collides when
// s <= end and e > start, and also when it is exactly (start, end), so the same lines are never handed
// out twice. A range that merely ends on the fragment's first line does not collide.
[[nodiscard]] bool interval_index_overlaps(const IntervalIndex& index, const FragmentId& id);
[[nodiscard]] inline bool interval_index_overlaps(const IntervalIndex& index, const Fragment& fragment) {
    return interval_index_overlaps(index, fragment.id);
}
// True when a stored range of `path` contains the lines `start_line`..`end_line` (equal ranges included).
[[nodiscard]] bool interval_index_covers(const IntervalIndex& index, std::string_view path, uint32_t start_line,
                                         uint32_t end_line);
// True when a stored range of the fragment's path contains the fragment's lines (equal ranges included).
[[nodiscard]] inline bool interval_index_covers(const IntervalIndex& index, const FragmentId& id) {
    return interval_index_covers(index, id.path_view(), id.start_line, id.end_line);
}
// Removes the id and one range equal to its lines, when present.
void interval_index_remove(IntervalIndex& index, const FragmentId& id);

}  // namespace quarvel
