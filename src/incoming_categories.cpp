/*
 * Walks the graph's edges once and collects, for each target fragment, the category names of the
 * edges that carried a positive score from their source.
 */
#include "incoming_categories.hpp"

namespace quarvel {

FragmentIdMap<CategoryNameSet> incoming_edge_categories(const ScoringOutcome& outcome) {
    FragmentIdMap<CategoryNameSet> result;
    const FragmentGraph& graph = outcome.graph;
    const ScoreMap& scores = outcome.scores;
    if (scores.empty()) return result;
    for (const EdgeTriple& e : graph.edges) {
        const FragmentId& source = graph.nodes[e.source];
        const FragmentId& target = graph.nodes[e.target];
        auto it = scores.find(source);
        // The negated comparison also skips a NaN score, which a "<= 0.0" test would let through.
        if (it == scores.end() || !(it->second > 0.0)) continue;
        auto w = edge_weight_between(graph, source, target);
        if (!w || !(*w > 0.0)) continue;
        result[target].insert(edge_category_name(e.category));
    }
    return result;
}

}  // namespace quarvel
