// The core set: the fragments a change touches, from the changed hunks, and the changed-line counts
// of the core fragments.
#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

// The line numbers of one changed hunk as the core mapping reads them; `path` is the root-joined path
// text of the hunk's file (the form the parse driver gives fragments).
struct HunkLines {
    std::string_view path;
    uint32_t new_start = 0;
    uint32_t new_count = 0;
    uint32_t old_start = 0;
    uint32_t old_count = 0;
};

// The hunk's range [lo, hi] in new-file lines: new_start .. new_start + new_count - 1, or the single
// line new_start for a pure deletion (raised to 1 when it is 0 and old_count is not 0).
struct LineRange {
    uint32_t lo = 0;
    uint32_t hi = 0;
};
[[nodiscard]] LineRange hunk_line_range(uint32_t new_start, uint32_t new_count, uint32_t old_count) noexcept;

namespace detail {
inline std::string_view hunk_path_text(std::string_view p) { return p; }
inline std::string_view hunk_path_text(const std::string& p) { return p; }
inline std::string_view hunk_path_text(const SharedString& p) { return p ? std::string_view(*p) : std::string_view{}; }
}  // namespace detail

// Views any hunk record with the fields path, new_start, new_count, old_start and old_count.
template <class H>
[[nodiscard]] HunkLines hunk_lines_of(const H& hunk) {
    return HunkLines{detail::hunk_path_text(hunk.path), static_cast<uint32_t>(hunk.new_start),
                     static_cast<uint32_t>(hunk.new_count), static_cast<uint32_t>(hunk.old_start),
                     static_cast<uint32_t>(hunk.old_count)};
}

template <std::ranges::input_range R>
[[nodiscard]] std::vector<HunkLines> hunk_lines_of_all(const R& hunks) {
    std::vector<HunkLines> out;
    for (const auto& h : hunks) out.push_back(hunk_lines_of(h));
    return out;
}

// For each hunk the innermost fragment covering it (definitions before chunks, then the smaller
// span), else every fragment overlapping it, else its nearest neighbours before and after; then every
// class, struct or interface fragment that contains a core fragment of its file.
[[nodiscard]] FragmentIdSet map_hunks_to_core_fragments(std::span<const HunkLines> hunks,
                                                        std::span<const Fragment> fragments);

// Changed lines per core fragment: with clip false every overlapping hunk counts whole, with clip true
// only its lines inside the fragment; a core fragment no hunk overlaps gets the longest hunk of its
// file, and none when its file has no hunk.
[[nodiscard]] FragmentIdMap<double> changed_lines_per_fragment(std::span<const HunkLines> hunks,
                                                               const FragmentIdSet& core,
                                                               std::span<const Fragment> fragments, bool clip);

// The same, for any hunk record type (such as the change set's `Hunk`).
template <std::ranges::input_range R>
    requires(!std::same_as<std::ranges::range_value_t<R>, HunkLines>)
[[nodiscard]] FragmentIdSet map_hunks_to_core_fragments(const R& hunks, std::span<const Fragment> fragments) {
    auto lines = hunk_lines_of_all(hunks);
    return map_hunks_to_core_fragments(std::span<const HunkLines>(lines), fragments);
}

template <std::ranges::input_range R>
    requires(!std::same_as<std::ranges::range_value_t<R>, HunkLines>)
[[nodiscard]] FragmentIdMap<double> changed_lines_per_fragment(const R& hunks, const FragmentIdSet& core,
                                                               std::span<const Fragment> fragments, bool clip) {
    auto lines = hunk_lines_of_all(hunks);
    return changed_lines_per_fragment(std::span<const HunkLines>(lines), core, fragments, clip);
}

}  // namespace quarvel
