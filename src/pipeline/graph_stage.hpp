// The graph stage of a scoring pass: the edges between the pass's fragments, the files admitted along them
// from the change's seeds, and the fragment graph, built once before scoring and handed to the scorer that
// reads the graph (the fusion scorers hand it on to their ego component).
#pragma once

#include <span>
#include <string_view>

#include "scoring/mod.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

// The seeds of a change: every core fragment at 1, and for each of them the largest fragment of its file at
// the forward weight of a containment edge, unless that fragment already is a seed.
[[nodiscard]] ScoreMap change_seeds(std::span<const Fragment> fragments, const FragmentIdSet& core);

// The edges of the fragments (without the history and similarity families above the large-graph
// threshold), file admission from the change's seeds, and the graph, under `run`; timed as one. With
// `void_on_stop` (a pass whose outcome a stop throws away), a run found stopped once the edges are in leaves
// the seeds, the admission and the graph empty.
[[nodiscard]] ScoringGraph build_scoring_graph(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                               std::string_view root, const RequestPtr& run,
                                               bool void_on_stop = false);

}  // namespace quarvel
