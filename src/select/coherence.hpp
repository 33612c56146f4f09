// The coherence pass: names that the selected code reaches over semantic edges of the fragment graph are
// supplied, one fragment per name (a full definition before a signature), when it fits the budget left,
// repeats no selected lines and lies in a selected or admitted file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "edges/graph.hpp"
#include "util/types.hpp"

namespace quarvel {

// Appends copies of candidate fragments to `selected`. `graph` may be null (nothing is added);
// `admitted_paths` null means no file restriction. Names are visited in ascending byte order.
void coherence_pass(std::vector<Fragment>& selected, std::span<const Fragment> candidates, const FragmentGraph* graph,
                    const StringSet* admitted_paths, uint32_t budget);

}  // namespace quarvel
