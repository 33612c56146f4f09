#include "pipeline/candidate_texts.hpp"

#include <vector>

#include "git/source.hpp"
#include "util/path_compare.hpp"
#include "util/resource.hpp"

namespace quarvel {

size_t preload_candidate_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> candidates,
                               RunContext& run) {
    if (!snapshot || candidates.empty() || !run_is_live(run)) return 0;
    auto listed = list_tree_entries(snapshot, {});
    if (!listed.ok() || !listed.value()) return 0;
    PathSet wanted;
    for (const std::string& c : candidates) wanted.insert(c);
    std::vector<TreeEntry> entries;
    for (TreeEntry& e : **listed)
        if (wanted.contains(e.path)) entries.push_back(std::move(e));
    return preload_source_blobs(*snapshot, entries, CANDIDATE_PRELOAD_BUDGET_BYTES);
}

}  // namespace quarvel
