// Budgeted lazy-greedy selection: the core phase places the change's own fragments, then the candidate
// with the highest marginal gain per token is taken next (gains recomputed only when stale), with a
// per-file cap in a first pass, an admission gate, and the tau stopping rule; finally the core selection
// plus one well-chosen fragment is weighed against the greedy result. A definition's signature is offered
// only once its definition can no longer be taken whole (a take left too little for it, or it left the heap),
// never as a cheaper stand-in for a definition that fits (nor as that one fragment while its definition fits
// beside the core selection); a definition taken later, in either pass, replaces
// what the loop took inside it (its signature, a head, pieces of its body) and is charged the tokens it adds.
// A piece of a definition's body is taken only together with the definition's head when nothing selected
// shows it, and a piece that names nothing is no candidate.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "select/heads.hpp"
#include "select/needs.hpp"
#include "select/order.hpp"
#include "select/result.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct GreedyInput {
    std::span<const Fragment> fragments;  // the scored candidates, in scoring order
    const FragmentIdSet& core_ids;
    const ScoreMap& scores;
    std::span<const Need> needs;
    double tau = 0.0;
    uint32_t budget = 0;
    std::shared_ptr<const StringMap<double>> path_demotion_factors;  // may be null: every path 1.0
    const FragmentIdMap<Fragment>& excerpts;
    const StringSet* admitted_paths = nullptr;         // absent: no gate
    const StringSet* second_admitted_paths = nullptr;  // absent: no gate for the alternatives
    const FileRanks& file_ranks;
    const ScoreMap& order_scores;
    StopToken* run = nullptr;  // the request's run (none: never stops)
    // Where the head of a definition whose body piece is taken is found (none: pieces are taken alone).
    const HeadIndex* heads = nullptr;
};

// Reads QUARVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION (and the core phase's knobs) at every call. Polls the
// input's run; a stop shortens the work and the result is still returned.
[[nodiscard]] SelectionResult select_fragments_greedy(const GreedyInput& in);

}  // namespace quarvel
