/*
 * Attributes the scores of a finished pass to the edges that fed them. One walk over the edge list
 * multiplies the source's score by the edge weight and files the product under the target and then
 * the edge's category, keeping a running total and the strongest contributor.
 */
#include "incoming_categories.hpp"

#include <algorithm>
#include <iterator>

namespace quarvel {

FragmentIdMap<CategoryMasses> incoming_edge_masses(const ScoringOutcome& outcome) {
    FragmentIdMap<CategoryMasses> result;
    const FragmentGraph& graph = outcome.graph;
    const ScoreMap& scores = outcome.scores;
    if (scores.empty()) return result;
    for (const EdgeTriple& e : graph.edges) {
        if (e.source >= graph.nodes.size() || e.target >= graph.nodes.size()) continue;
        const FragmentId& source = graph.nodes[e.source];
        const FragmentId& target = graph.nodes[e.target];
        auto it = scores.find(source);
        if (it == scores.end() || !(it->second > 0.0)) continue;
        // The weight belongs to the node pair, not the category, so two edges of different
        // categories between the same nodes each count it in full. A source at 0.5 with weight 0.4
        // adds 0.2.
        const double weight = edge_weight_between(graph, source, target).value_or(0.0);
        if (!(weight > 0.0)) continue;
        const double mass = it->second * weight;
        const std::string_view name = edge_category_name(e.category);
        CategoryMasses& masses = result[target];
        auto m = std::find_if(masses.begin(), masses.end(), [&](const auto& entry) { return entry.first == name; });
        if (m == masses.end()) {
            masses.emplace_back(name, IncomingEdgeMass{0.0, 0.0, source});
            m = std::prev(masses.end());
        }
        IncomingEdgeMass& acc = m->second;
        acc.total += mass;
        if (mass > acc.strongest) {
            acc.strongest = mass;
            acc.strongest_source = source;
        } else if (mass == acc.strongest && source.path_view() < acc.strongest_source.path_view()) {
            acc.strongest_source = source;
        }
    }
    return result;
}

}  // namespace quarvel
