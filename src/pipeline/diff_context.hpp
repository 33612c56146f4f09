// The diff-context road as one call: a request's arguments in, the finished context result out. The
// scored road runs the scoring pass, then selects under the budget and assembles; the whole-file road
// (`full`) presents every changed file whole. The Python functions build_diff_context, compute_scored_state
// and select_with_params are thin fronts over the three functions here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_result.hpp"
#include "pipeline/scored_state.hpp"
#include "pipeline/scoring_pass.hpp"
#include "util/result.hpp"
#include "util/scoring_mode.hpp"

namespace quarvel {

// The arguments of one diff-context request, already converted and the scoring mode already parsed.
struct DiffContextRequest {
    std::string root_dir;
    std::optional<std::string> diff_range;  // none: the working tree's changes (the caller's empty text)
    std::optional<uint32_t> budget_tokens;  // none: the selection's default budget
    double alpha = 0.6;
    std::optional<double> tau;  // none: the selection's default
    bool no_content = false;
    bool full = false;
    ScoringMode mode = DEFAULT_SCORING_MODE;
    uint64_t timeout = 300;  // seconds
    std::vector<std::string> paths;
    // The scored state is freed on the pool after the call has returned (pool::release_later) instead of
    // before: for a caller that answers first.
    bool release_state_later = false;
};

// The scoring pass of a diff range (none: the working tree), impact off. Errors as compute_scored_state_pass.
[[nodiscard]] PipelineResult<ScoredState> compute_diff_scored_state(std::string_view root_dir,
                                                                    std::optional<std::string> diff_range,
                                                                    std::span<const std::string> paths, double alpha,
                                                                    ScoringMode mode, uint64_t timeout);

// Selection and assembly on a scored state: select_and_assemble when the state holds a candidate fragment,
// else assemble_without_selection. Never changes the state, so one state serves any number of calls; fails
// only on a tau that check_tau refuses, as the whole request does.
[[nodiscard]] PipelineResult<DiffContextResult> select_with_params(const ScoredState& state,
                                                                   std::optional<uint32_t> budget_tokens,
                                                                   std::optional<double> tau, bool no_content);

// The whole request. Scored road: the tau check (before any git command), the scoring pass, then
// select_with_params. Whole-file road: whole_file_context; alpha, tau and the budget are not used. Reaching
// the deadline or a cancellation is not an error: the result's coverage says so. Git failures keep their
// GitError identity (PipelineError::git); other failures are engine errors with their message.
[[nodiscard]] PipelineResult<DiffContextResult> build_diff_context(const DiffContextRequest& request);

}  // namespace quarvel
