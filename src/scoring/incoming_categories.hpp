// The masses of relevance that flowed into each fragment of a finished scoring pass, by edge category.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "scoring/mod.hpp"
#include "util/types.hpp"

namespace quarvel {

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

// For every edge whose source scores above 0 and whose forward-row weight source -> target is above 0, the
// mass it carried into its target under its category. Fragments without such an edge have no entry.
[[nodiscard]] FragmentIdMap<CategoryMasses> incoming_edge_masses(const ScoringOutcome& outcome);

}  // namespace quarvel
