// The impact analysis of a scored change or symbol query: the definitions the change really touches, their
// callers outside the diff with tests and registrations, commits, contracts, removed definitions, stale
// references and unanalysed files, assembled into the impact report.
#pragma once

#include <optional>
#include <string_view>

#include "impact/report.hpp"
#include "pipeline/scored_state.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

// Runs on the calling thread and never fails: a stop, an unreadable file or a failing git command leaves a
// smaller report and, where it matters, a limit reason in the state. `deadline` bounds only
// the counting of commits per definition; every other phase stops through the request.
[[nodiscard]] ImpactReport analyse_impact(const ScoredState& state, std::optional<std::string_view> range,
                                          std::optional<std::string_view> symbol, std::optional<Instant> deadline);

}  // namespace quarvel::impact
