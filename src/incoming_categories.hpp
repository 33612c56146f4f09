// The categories of the edges by which relevance flowed into each fragment of a finished scoring pass.
#pragma once

#include <string_view>

#include "scoring.hpp"
#include "types.hpp"

namespace quarvel {

// Category names (the static texts of the category table); iteration order means nothing.
using CategoryNameSet = boost::unordered_flat_set<std::string_view, StringHash, StringEq>;

// For every edge whose source scores above 0 and whose forward-row weight source -> target is above 0, the
// edge's category name in the set of the target. Fragments without such an edge have no entry.
[[nodiscard]] FragmentIdMap<CategoryNameSet> incoming_edge_categories(const ScoringOutcome& outcome);

}  // namespace quarvel
