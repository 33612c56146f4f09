// The categories of the edges by which relevance flowed into each fragment of a finished scoring pass.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "scoring.hpp"
#include "types.hpp"

namespace quarvel {

// Category names (the static texts of the category table); iteration order means nothing.
using CategoryNameSet = boost::unordered_flat_set<std::string_view, StringHash, StringEq>;

// For every edge whose source scores above 0 and whose forward-row weight source -> target is above 0, the
// edge's category name in the set of the target. Fragments without such an edge have no entry.
[[nodiscard]] FragmentIdMap<CategoryNameSet> incoming_edge_categories(const ScoringOutcome& outcome);

// The relevance one edge category carried into a fragment: the sum of source score x weight over its
// edges, the largest single contribution and the source that made it (on equal contributions the source
// with the smaller path).
struct IncomingEdgeMass {
    double total = 0.0;
    double strongest = 0.0;
    FragmentId strongest_source;
};

// Per category name, in the order the graph's edges first reached the target.
using CategoryMasses = std::vector<std::pair<std::string_view, IncomingEdgeMass>>;

// The same edges as incoming_edge_categories, with their masses.
[[nodiscard]] FragmentIdMap<CategoryMasses> incoming_edge_masses(const ScoringOutcome& outcome);

}  // namespace quarvel
