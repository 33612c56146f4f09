/*
 * Chains the sections and chunks of each file in line order, linking each one to the next.
 * Fragments are first grouped by path, then each group is sorted and walked, with stop checks in
 * both stages.
 */
#include "edges/document/documentstructure.hpp"

#include <algorithm>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/weights.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {
// Fragments looked over between two polls.
constexpr uint64_t GROUPING_POLL_STRIDE = 4096;
}  // namespace

BuiltEdges DocumentStructureEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    const EdgeWeight& weight = edge_weight("doc_structure");
    EdgeDict edges;
    ChargingPoll poll{run};
    StringMap<std::vector<const Fragment*>> groups;
    uint64_t polls = 0;
    // A whole repository's fragments take a while to look over: polled.
    for (const Fragment& f : fragments) {
        // Stopping here returns no edges, as none are made until the grouping is complete.
        if (!poll_run(run, polls++, GROUPING_POLL_STRIDE)) return edges;
        if (f.kind == FragmentKind::Section || f.kind == FragmentKind::Chunk) map_slot(groups, f.path()).push_back(&f);
    }
    polls = 0;
    for (auto& [path, group] : groups) {
        if (!poll(polls++, BUILDER_POLL_STRIDE, edges)) break;
        if (group.size() < 2) continue;
        // Neighbours are only meaningful in line order; fragments with the same start line keep
        // their given order.
        std::stable_sort(group.begin(), group.end(),
                         [](const Fragment* a, const Fragment* b) { return a->id.start_line < b->id.start_line; });
        // Starts at 10, 1 and 5 are walked as 1, 5, 10 and give the pairs 1-5 and 5-10.
        for (size_t i = 0; i + 1 < group.size(); ++i) {
            add_edge_pair(edges, group[i]->id, group[i + 1]->id, weight.weight, weight.reverse_factor);
            // Checked after each pair, so a stop inside a large group returns the edges made so
            // far.
            if (!poll.after_adds(edges)) return edges;
        }
    }
    return edges;
}

}  // namespace quarvel::edges
