#include "impact/run_impact.hpp"

#include <chrono>
#include <limits>

#include "impact/analyse.hpp"

namespace quarvel::impact {
namespace {

std::optional<Instant> deadline_after(uint64_t timeout) {
    using Clock = std::chrono::steady_clock;
    const Instant now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
    if (timeout > static_cast<uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<int64_t>(timeout));
}

}  // namespace

PipelineResult<ImpactReport> run_impact(std::string_view root_dir, std::optional<std::string> range,
                                        std::span<const std::string> paths, double alpha, ScoringMode mode,
                                        uint64_t timeout) {
    const std::optional<Instant> deadline = deadline_after(timeout);
    auto state = compute_scored_state_pass(root_dir, AnalysisTarget::diff_range(range), paths, alpha, mode, timeout, true);
    if (!state.ok()) return std::move(state).error();
    std::optional<std::string_view> range_view;
    if (range) range_view = *range;
    return analyse_impact(*state, range_view, std::nullopt, deadline);
}

PipelineResult<ImpactReport> run_symbol_impact(std::string_view root_dir, std::string symbol,
                                               std::span<const std::string> paths, double alpha, ScoringMode mode,
                                               uint64_t timeout) {
    const std::optional<Instant> deadline = deadline_after(timeout);
    auto state = compute_scored_state_pass(root_dir, AnalysisTarget::symbol(symbol), paths, alpha, mode, timeout, true);
    if (!state.ok()) return std::move(state).error();
    return analyse_impact(*state, std::nullopt, std::string_view(symbol), deadline);
}

}  // namespace quarvel::impact
