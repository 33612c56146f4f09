// Lines that still name a file the change deleted or renamed away: one git grep for the paths, file
// names and stems of the targets, each hit line's path tokens matched against the targets, at most 8
// references per file and 24 in all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "impact/analysis_inputs.hpp"
#include "impact/report.hpp"

namespace quarvel::impact {

inline constexpr uint64_t STALE_REFERENCES_PER_FILE = 8;
inline constexpr uint64_t STALE_REFERENCES_TOTAL = 24;

struct StaleTarget {
    std::string path;
    std::string kind;  // "deleted" or "renamed to <new path>"
};

// The deleted paths, then the old sides of the renames.
[[nodiscard]] std::vector<StaleTarget> stale_targets(const ScoredState& state);
// Each target's path, file name and (for a code file) stem; sorted, without repeats.
[[nodiscard]] std::vector<std::string> stale_search_patterns(std::span<const StaleTarget> targets);

struct StaleReferences {
    std::vector<StaleReference> references;
    uint64_t omitted = 0;
};

// The scan of a diff-range analysis; git failures record read_failed and leave the list empty.
[[nodiscard]] StaleReferences find_stale_references(const AnalysisInputs& inputs);

}  // namespace quarvel::impact
