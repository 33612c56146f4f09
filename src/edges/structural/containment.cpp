#include "edges/structural/containment.hpp"

#include <algorithm>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/weights.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {
// Fragments filed by path between two polls.
constexpr uint64_t GROUPING_POLL_STRIDE = 4096;
}  // namespace

BuiltEdges ContainmentEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    const EdgeWeight& weight = edge_weight("containment");
    EdgeDict edges;
    ChargingPoll poll{run};

    // Fragments grouped by path, each group in input order (a whole repository's take a while: polled).
    StringMap<std::vector<const Fragment*>> by_path;
    uint64_t polls = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, polls++, GROUPING_POLL_STRIDE)) return edges;
        map_slot(by_path, f.path()).push_back(&f);
    }

    polls = 0;
    std::vector<const Fragment*> stack;
    for (auto& [path, group] : by_path) {
        if (!poll(polls++, BUILDER_POLL_STRIDE, edges)) break;
        if (group.size() < 2) continue;
        // Longer ranges first among equal starts, so an enclosing range is open when its inner one starts.
        std::stable_sort(group.begin(), group.end(), [](const Fragment* a, const Fragment* b) {
            if (a->id.start_line != b->id.start_line) return a->id.start_line < b->id.start_line;
            return a->id.end_line > b->id.end_line;
        });
        stack.clear();
        for (const Fragment* f : group) {
            while (!stack.empty() && stack.back()->id.end_line < f->id.start_line) stack.pop_back();
            if (!stack.empty()) {
                const Fragment* top = stack.back();
                if (f->id.end_line <= top->id.end_line && !(top->id == f->id)) {
                    add_edge_pair(edges, f->id, top->id, weight.weight, weight.reverse_factor);
                    if (!poll.after_adds(edges)) return edges;
                }
            }
            stack.push_back(f);
        }
    }
    return edges;
}

}  // namespace quarvel::edges
