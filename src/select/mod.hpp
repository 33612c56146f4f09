// The selection stage: turns a scored change into the fragments of its context within a token budget.
// It settles the tau, runs the main selection (lazy-greedy over the needs utility, or the Boltzmann
// objective at a calibrated temperature), then the coherence pass and the rescue pass; a definition shown
// through pieces of its body is shown with its head, or its pieces are not shown. It only reads its inputs,
// so one scored state may be selected many times.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "edges/graph.hpp"
#include "select/heads.hpp"
#include "select/needs.hpp"
#include "select/order.hpp"
#include "select/result.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// The tau when the request gives none: DEFAULT_TAU when the scoring carried an admission set (also the
// Python module's DEFAULT_TAU), DEFAULT_TAU_UNADMITTED when it carried none.
inline constexpr double DEFAULT_TAU = 0.05;
inline constexpr double DEFAULT_TAU_UNADMITTED = 0.12;

// What the stage reads: the parts of a scored state, the request's tau and the token budget.
struct SelectionStageInput {
    // The scoring outcome.
    std::span<const Fragment> candidates;
    const FragmentGraph* graph = nullptr;  // null: no graph
    const ScoreMap& scores;
    const StringSet* admitted_paths = nullptr;  // null: admission switched off
    const StringSet* second_admitted_paths = nullptr;
    // The rest of the scored state.
    std::span<const Fragment> state_fragments;
    const FragmentIdSet& core_ids;
    std::span<const Need> needs;
    const FragmentIdMap<Fragment>& excerpts;
    const ScoreMap& order_scores;  // changed lines per core fragment
    bool boltzmann = false;
    // The request.
    std::optional<double> tau;
    uint32_t budget = 0;
    const FileRanks& file_ranks;
    StopToken* run = nullptr;  // the request's run, which the greedy loop polls (none: never stops)
    // The heads of the candidates' and the state's definitions (none: made by the stage).
    const HeadIndex* heads = nullptr;
};

struct SelectionStageResult {
    std::vector<Fragment> selected;  // main selection, then coherence additions, then rescued fragments
    FragmentIdSet substitute_ids;    // the caller counts these as core
    uint64_t greedy_iters = 0;
    double stopping_certificate = 0.0;
    double tau = 0.0;
    bool admission_present = false;
};

// Never fails. Reads QUARVEL_TRACE_BUILDERS and the selection knobs at every call; with tracing on, writes
// one timing line per phase to standard error.
[[nodiscard]] SelectionStageResult run_selection_stage(const SelectionStageInput& in);

// The lower-cased components of a path (a leading "/" and a leading "." count; ".." is kept; empty and
// later "." parts are dropped; components that are not valid UTF-8 are left out).
[[nodiscard]] StringSet lowercase_path_components(std::string_view path);
// 0.1 for generated code, 0.15 for examples, documentation, fixtures and vendored code, else 1.0.
[[nodiscard]] double path_demotion_factor(std::string_view path);

}  // namespace quarvel
