// The diff-context request on the engine side: the scored road (scoring pass, then selection and assembly, or
// assembly alone for a state without candidates) and the whole-file road.
#include "pipeline/diff_context.hpp"

#include <memory>
#include <utility>

#include "git/source.hpp"
#include "pipeline/result_assembly.hpp"
#include "pipeline/selection_driver.hpp"
#include "pipeline/whole_file.hpp"
#include "util/pool.hpp"

namespace quarvel {

PipelineResult<ScoredState> compute_diff_scored_state(std::string_view root_dir, std::optional<std::string> diff_range,
                                                      std::span<const std::string> paths, double alpha,
                                                      ScoringMode mode, uint64_t timeout) {
    return compute_scored_state_pass(root_dir, AnalysisTarget::diff_range(std::move(diff_range)), paths, alpha, mode,
                                     timeout, false);
}

PipelineResult<DiffContextResult> select_with_params(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                                     std::optional<double> tau, bool no_content) {
    // The tau is the caller's to check (the whole request refuses a negative or non-finite one); a state
    // selected again takes any, as selection reads it (no value below zero or NaN stops the loop early).
    if (!has_selection_candidates(state)) return assemble_without_selection(state);
    return select_and_assemble(state, budget_tokens, tau, no_content);
}

PipelineResult<DiffContextResult> build_diff_context(const DiffContextRequest& request) {
    if (request.full) {
        std::optional<std::string_view> range;
        if (request.diff_range) range = *request.diff_range;
        auto result = whole_file_context(request.root_dir, range, request.paths, request.no_content, request.timeout);
        if (!result.ok()) return PipelineError::from_git(std::move(result).error());
        return std::move(result).value();
    }
    if (auto t = check_tau(request.tau); !t.ok()) return PipelineError::from_engine(std::move(t).error());
    auto state = compute_diff_scored_state(request.root_dir, request.diff_range, request.paths, request.alpha,
                                           request.mode, request.timeout);
    if (!state.ok()) return std::move(state).error();
    PipelineResult<DiffContextResult> result =
        select_with_params(state.value(), request.budget_tokens, request.tau, request.no_content);
    if (request.release_state_later) {
        if (state.value().request) {
            if (const SourceSnapshotPtr source = state.value().request->services.source())
                source->release_listings_later();
            state.value().request->services.end_git_work();
        }
        pool::release_later_moved(std::move(state).value());
    }
    return result;
}

}  // namespace quarvel
