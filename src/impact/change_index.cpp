/*
 * Flattens a diff into per-file line ranges once, so that each later fragment test is one lookup
 * and a scan of that file's ranges.
 */
#include "impact/change_index.hpp"

namespace quarvel::impact {

ChangeIndex build_change_index(std::string_view root, std::span<const AbsPath> changed_files,
                               std::span<const ChangeRun> hunks) {
    ChangeIndex index;
    index.root = std::string(root);
    for (const AbsPath& path : changed_files)
        if (is_valid_utf8(path.bytes())) index.changed_paths.insert(path.bytes());
    index.has_hunks = !hunks.empty();
    for (const ChangeRun& h : hunks) {
        // Ranges are inclusive: three lines added at 10 give (10, 12), and a pure deletion at 5
        // gives (6, 5).
        auto& ranges = index.changed_ranges[h.path];
        if (h.added_count > 0)
            ranges.emplace_back(h.new_start, h.new_start + h.added_count - 1);
        else
            ranges.emplace_back(h.new_start + 1, h.new_start);
    }
    return index;
}

bool overlaps_change(const ChangeIndex& index, const FragmentId& id) {
    if (!index.has_hunks) return index.changed_paths.contains(id.path_view());
    // Hunk ranges are keyed by root-relative path, while fragment ids carry the stored path, so
    // the root must come off first.
    const std::string rel = relative_path_lossy(index.root, std::string(id.path_view()));
    auto it = index.changed_ranges.find(rel);
    if (it == index.changed_ranges.end()) return false;
    for (const auto& [first, last] : it->second)
        if (last >= id.start_line && first <= id.end_line) return true;
    return false;
}

}  // namespace quarvel::impact
