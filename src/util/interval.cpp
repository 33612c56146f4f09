/*
 * Keeps a sorted list of line ranges for each path beside a set of fragment ids, and answers
 * collision and containment queries from them. Insert and remove update both records; the contains
 * query reads the id set alone, while overlaps and covers read the ranges alone. Both range
 * queries cut the list by start with a binary search, then scan what is left.
 */
#include "interval.hpp"

#include <algorithm>

namespace quarvel {

namespace {

using Range = IntervalIndex::Range;

const std::vector<Range>* ranges_of(const IntervalIndex& index, std::string_view path) {
    auto it = index.by_path.find(path);
    return it == index.by_path.end() ? nullptr : &it->second.ranges;
}

// Number of stored ranges whose start is at most `line`.
size_t count_starting_by(const std::vector<Range>& ranges, uint32_t line) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), line,
                               [](uint32_t l, const Range& r) { return l < r.first; });
    return static_cast<size_t>(it - ranges.begin());
}

}  // namespace

void interval_index_insert(IntervalIndex& index, const FragmentId& id) {
    index.selected_ids.insert(id);
    std::string_view path = id.path_view();
    auto it = index.by_path.find(path);
    if (it == index.by_path.end()) {
        SharedString owner = id.path ? id.path : make_shared_string(std::string());
        // The key views the string owner points to. Moving owner into the entry leaves that string
        // in place, so the view stays good even when the flat map moves its entries.
        std::string_view key(*owner);
        it = index.by_path.emplace(key, IntervalIndex::PathRanges{std::move(owner), {}}).first;
    }
    auto& ranges = it->second.ranges;
    Range r{id.start_line, id.end_line};
    ranges.insert(std::lower_bound(ranges.begin(), ranges.end(), r), r);
}

bool interval_index_contains(const IntervalIndex& index, const FragmentId& id) {
    if (index.selected_ids.empty()) return false;
    return index.selected_ids.contains(id);
}

bool interval_index_overlaps(const IntervalIndex& index, const FragmentId& id) {
    const auto* ranges = ranges_of(index, id.path_view());
    if (ranges == nullptr) return false;
    const uint32_t s0 = id.start_line;
    const uint32_t e0 = id.end_line;
    size_t k = count_starting_by(*ranges, e0);
    // Ends are not in order when ranges nest, so each candidate is tested. A stored (10, 20)
    // blocks 1..10, but a stored (1, 10) does not block 10..20. The equality test is for one-line
    // ranges: (5, 5) against itself fails e > s0.
    for (size_t i = 0; i < k; ++i) {
        const auto& [s, e] = (*ranges)[i];
        if (e > s0 || (s == s0 && e == e0)) return true;
    }
    return false;
}

bool interval_index_covers(const IntervalIndex& index, std::string_view path, uint32_t start_line,
                           uint32_t end_line) {
    const auto* ranges = ranges_of(index, path);
    if (ranges == nullptr) return false;
    size_t k = count_starting_by(*ranges, start_line);
    for (size_t i = 0; i < k; ++i) {
        if ((*ranges)[i].second >= end_line) return true;
    }
    return false;
}

void interval_index_remove(IntervalIndex& index, const FragmentId& id) {
    index.selected_ids.erase(id);
    auto it = index.by_path.find(id.path_view());
    if (it == index.by_path.end()) return;
    auto& ranges = it->second.ranges;
    Range r{id.start_line, id.end_line};
    auto pos = std::lower_bound(ranges.begin(), ranges.end(), r);
    // lower_bound may land on a later range, so only an exact match is erased. An equal repeat
    // stays.
    if (pos != ranges.end() && *pos == r) ranges.erase(pos);
}

}  // namespace quarvel
