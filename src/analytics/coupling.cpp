/*
 * Turns a project graph into one metrics record per group of the chosen level. The graph is first
 * condensed into a quotient graph, whose edges are then tallied per group at both ends. Groups are
 * visited in id order, and each one's internal weight is combined with its tally to give the
 * ratios.
 */
#include "analytics/coupling.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/request_services.hpp"
#include "util/sanitize.hpp"

namespace quarvel {

namespace {

struct Links {
    double outgoing = 0.0;
    double incoming = 0.0;
    // Sets, so fan-out and fan-in count distinct neighbour groups, whatever the weights.
    SharedPathSet targets;
    SharedPathSet sources;
};

}  // namespace

std::vector<ModuleMetrics> coupling_metrics(const ProjectGraph& project, QuotientLevel level,
                                            const CategoryFilter& filter, StopToken* run) {
    const QuotientGraph q =
        build_quotient_graph(project.graph, project.fragments, level, project_root_text(project), filter, run);
    boost::unordered_flat_map<SharedString, Links, SharedPathHash, SharedPathEq> links;
    uint64_t polls = 0;
    for (const auto& [pair, edge] : q.edges) {
        if (!poll_run(run, ++polls, 1024)) break;
        Links& from = links[edge.source];
        from.outgoing += edge.weight;
        from.targets.insert(edge.target);
        // This lookup may insert and rehash the flat map, which invalidates `from`; finish with
        // `from` before this line.
        Links& to = links[edge.target];
        to.incoming += edge.weight;
        to.sources.insert(edge.source);
    }

    std::vector<const QuotientNode*> groups;
    groups.reserve(q.nodes.size());
    for (const auto& [key, node] : q.nodes) groups.push_back(&node);
    std::sort(groups.begin(), groups.end(),
              [](const QuotientNode* a, const QuotientNode* b) { return *a->id < *b->id; });

    std::vector<ModuleMetrics> out;
    out.reserve(groups.size());
    for (const QuotientNode* node : groups) {
        ModuleMetrics m;
        m.name = sanitize_secrets(*node->id).text;  // group names leave the engine
        double external = 0.0;
        if (auto it = links.find(node->id); it != links.end()) {
            external = it->second.outgoing + it->second.incoming;
            m.fan_in = static_cast<uint32_t>(it->second.sources.size());
            m.fan_out = static_cast<uint32_t>(it->second.targets.size());
        }
        const double total = node->internal_weight + external;
        // A group with no weight keeps zeros instead of dividing by zero. With 6 internal, 1
        // outgoing and 1 incoming, cohesion is 0.75 and coupling 0.25.
        if (total > 0) {
            m.cohesion = json::round_to_decimals(node->internal_weight / total, 3);
            m.coupling = json::round_to_decimals(external / total, 3);
        }
        // Widened before adding, so two large 32-bit counts cannot wrap.
        const uint64_t links_count = uint64_t{m.fan_in} + m.fan_out;
        if (links_count != 0) {
            m.instability = json::round_to_decimals(static_cast<double>(m.fan_out) / static_cast<double>(links_count), 3);
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace quarvel
