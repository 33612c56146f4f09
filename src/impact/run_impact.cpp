// The impact roads of a request: the scoring pass and then the analysis, both under the request.
#include "impact/run_impact.hpp"

#include "impact/analyse.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

// The analysis of a scored state. A request that stopped answers before it frees the state (which holds
// every fragment it read): the state is freed on the pool, once the request's git work has ended here.
ImpactReport analyse_and_release(ScoredState&& state, std::optional<std::string_view> range,
                                 std::optional<std::string_view> symbol, const RequestPtr& run) {
    ImpactReport report = analyse_impact(state, range, symbol, run->stop.deadline());
    if (run->stop.stop_due()) {
        run->services.end_git_work();
        pool::release_later_moved(std::move(state));
    }
    return report;
}

}  // namespace

PipelineResult<ImpactReport> run_impact(const RequestPtr& run, std::string_view root_dir,
                                        std::optional<std::string> range, std::span<const std::string> paths,
                                        double alpha, ScoringMode mode, uint64_t timeout) {
    auto state = compute_scored_state_pass(run, root_dir, AnalysisTarget::diff_range(range), paths, alpha, mode,
                                           timeout, true);
    if (!state.ok()) return std::move(state).error();
    std::optional<std::string_view> range_view;
    if (range) range_view = *range;
    return analyse_and_release(std::move(state).value(), range_view, std::nullopt, run);
}

PipelineResult<ImpactReport> run_impact(std::string_view root_dir, std::optional<std::string> range,
                                        std::span<const std::string> paths, double alpha, ScoringMode mode,
                                        uint64_t timeout) {
    return run_impact(request_for_timeout(timeout), root_dir, std::move(range), paths, alpha, mode, timeout);
}

PipelineResult<ImpactReport> run_symbol_impact(const RequestPtr& run, std::string_view root_dir,
                                               std::string symbol, std::span<const std::string> paths, double alpha,
                                               ScoringMode mode, uint64_t timeout) {
    auto state = compute_scored_state_pass(run, root_dir, AnalysisTarget::symbol(symbol), paths, alpha, mode,
                                           timeout, true);
    if (!state.ok()) return std::move(state).error();
    return analyse_and_release(std::move(state).value(), std::nullopt, std::string_view(symbol), run);
}

PipelineResult<ImpactReport> run_symbol_impact(std::string_view root_dir, std::string symbol,
                                               std::span<const std::string> paths, double alpha, ScoringMode mode,
                                               uint64_t timeout) {
    return run_symbol_impact(request_for_timeout(timeout), root_dir, std::move(symbol), paths, alpha, mode,
                             timeout);
}

}  // namespace quarvel::impact
