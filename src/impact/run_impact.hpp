// The impact roads of a request: the scoring pass of a diff range or of a symbol query with the impact
// flag, then the impact analysis of the scored state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "impact/report.hpp"
#include "pipeline/scoring_pass.hpp"
#include "util/request_services.hpp"
#include "util/scoring_mode.hpp"

namespace quarvel::impact {

// Diff road under the request, whose one deadline, cancellation and limits bound the scoring
// pass and the analysis alike (`timeout` is the request's own, as the effective configuration names it):
// the scoring pass runs for the range (none: the working tree) with the impact flag; its failure is returned
// unchanged.
[[nodiscard]] PipelineResult<ImpactReport> run_impact(const RequestPtr& run, std::string_view root_dir,
                                                      std::optional<std::string> range,
                                                      std::span<const std::string> paths, double alpha,
                                                      ScoringMode mode, uint64_t timeout);
// The same under a request of its own: a deadline `timeout` seconds from now (none when that overflows).
[[nodiscard]] PipelineResult<ImpactReport> run_impact(std::string_view root_dir, std::optional<std::string> range,
                                                      std::span<const std::string> paths, double alpha,
                                                      ScoringMode mode, uint64_t timeout);

// Symbol road: the same for a symbol query (NAME, PATH:NAME or Owner.NAME); the report carries the symbol
// and no range.
[[nodiscard]] PipelineResult<ImpactReport> run_symbol_impact(const RequestPtr& run, std::string_view root_dir,
                                                             std::string symbol, std::span<const std::string> paths,
                                                             double alpha, ScoringMode mode, uint64_t timeout);
[[nodiscard]] PipelineResult<ImpactReport> run_symbol_impact(std::string_view root_dir, std::string symbol,
                                                             std::span<const std::string> paths, double alpha,
                                                             ScoringMode mode, uint64_t timeout);

}  // namespace quarvel::impact
