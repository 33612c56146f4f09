// Which lines a change touches, per file: the changed paths and the new-side line ranges of its hunks, and
// the whole-word test the name-hit checks share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/change_class.hpp"
#include "util/repo_path.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

struct ChangeIndex {
    std::string root;
    StringSet changed_paths;  // the changed files as the state stores them (root-joined)
    // Per root-relative path, the (first, last) new-side lines of its hunks in hunk order; a pure deletion
    // after line s is (s + 1, s), which meets a fragment spanning both neighbouring lines.
    StringMap<std::vector<std::pair<uint32_t, uint32_t>>> changed_ranges;
    bool has_hunks = false;
};

// The index of a change: `changed_files` as stored (valid UTF-8 only), the ranges from the hunk summaries.
[[nodiscard]] ChangeIndex build_change_index(std::string_view root, std::span<const AbsPath> changed_files,
                                             std::span<const ChangeRun> hunks);

// Whether the fragment lies in the change: without hunks, when its path is a changed file; otherwise when
// a changed range of its file meets its lines.
[[nodiscard]] bool overlaps_change(const ChangeIndex& index, const FragmentId& id);

}  // namespace quarvel::impact
