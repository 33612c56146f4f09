// The selection driver: a scored state cut to a token budget. Settles the budget (the caller's or the
// default), what the commit messages and the change header take from it, the change tier of every changed
// file, then runs the selection stage and gives every changed file left out one more chance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/scored_state.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

struct BudgetedSelection {
    std::vector<Fragment> selected;          // the stage's selection, then what ensure-changed added
    std::vector<LimitReason> limit_reasons;  // empty, or evidence_budget_exceeded
    std::vector<std::string> commit_messages;  // whole (trimmed) or subject only
    std::optional<uint32_t> budget_requested;
    FragmentIdSet extra_core_ids;  // made core by the stage, plus every selected excerpt
    uint64_t greedy_iters = 0;
    double stopping_certificate = 0.0;
    double selection_ms = 0.0;
    double tau = 0.0;
    uint32_t budget = 0;
    uint32_t selection_budget = 0;
    bool admission_gate = false;
};

// Whether the state gives selection anything to choose from: at least one candidate fragment of its
// scoring. A state without one is assembled without a selection, on every road.
[[nodiscard]] inline bool has_selection_candidates(const ScoredState& state) noexcept {
    return !state.scored.outcome.candidates.empty();
}

// Never fails and never changes the state; the call records into the state's request, and reads the knobs
// of the environment that request started with.
[[nodiscard]] BudgetedSelection select_for_budget(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                                  std::optional<double> tau);

}  // namespace quarvel
