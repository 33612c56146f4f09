/*
 * Links the files of one directory pairwise, each through its representative fragment. The build
 * files every distinct path under its parent directory, then sorts each group, cuts it to a
 * maximum size and adds an edge pair for two kept files that both have a representative. A stop
 * returns the edges gathered so far, which during the first pass are none.
 */
#include "edges/structural/sibling.hpp"

#include <algorithm>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/weights.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

BuiltEdges SiblingEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    const EdgeWeight& weight = edge_weight("sibling");
    EdgeDict edges;
    ChargingPoll poll{run};

    // Each file once, at its first fragment, under its parent directory's text ("" for none).
    StringSet seen;
    StringMap<std::vector<std::string_view>> by_directory;
    uint64_t polls = 0;
    std::string_view last;
    for (const Fragment& f : fragments) {
        if (!poll(polls++, FILE_INDEX_POLL_STRIDE, edges)) return edges;
        // A file's fragments lie side by side: its path is looked up once per run of them.
        if (f.path() == last && !last.empty()) continue;
        last = f.path();
        // Catches a path that comes back after another file's fragments, which the comparison with
        // `last` misses; a repeat would pair a file with itself.
        if (!seen.emplace(std::string(f.path())).second) continue;
        map_slot(by_directory, util::directory_of(f.path())).push_back(f.path());
    }
    const StringMap<FragmentId> reps = representative_fragments_by_path(fragments, &run);

    for (auto& [directory, paths] : by_directory) {
        if (paths.size() < 2) continue;
        std::sort(paths.begin(), paths.end());
        // Bounds the quadratic pairing: 20 files give at most 190 pairs, however large the
        // directory. Sorting first makes the cut independent of fragment order.
        const size_t kept = std::min(paths.size(), MAX_GROUP_SIZE);
        for (size_t i = 0; i < kept; ++i) {
            if (!poll(polls++, BUILDER_POLL_STRIDE, edges)) return edges;
            auto a = reps.find(paths[i]);
            if (a == reps.end()) continue;
            for (size_t j = i + 1; j < kept; ++j) {
                auto b = reps.find(paths[j]);
                if (b == reps.end()) continue;
                add_edge_pair(edges, a->second, b->second, weight.weight, weight.reverse_factor);
                if (!poll.after_adds(edges)) return edges;
            }
        }
    }
    return edges;
}

}  // namespace quarvel::edges
