// Shrinks an impact report, one cut at a time, until a measure of it is within a token budget, counting
// what each cut removed so the rendering can say so.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "impact/report.hpp"

namespace quarvel::impact {

using ImpactMeasure = std::function<uint32_t(const ImpactReport&)>;

// Sets `budget`, then cuts while the measure exceeds it: first the tails of the untracked, changed,
// layout-only and unanalysed lists, then possible callers, contracts, stale references, caller-less
// definitions and finally the weakest callers. Recomputes `empty` at the end. Never fails; stops over
// budget when nothing more may be cut. The first cuts are measured one by one; a report that needs many
// more is cut in strides found by halving, so the measures grow with the logarithm of the cuts.
void fit_impact_to_budget(ImpactReport& report, uint32_t budget, const ImpactMeasure& measure);

// The token estimate of a text: its o200k_base count (bytes / 4, at least 1, without the vocabulary),
// times the token safety factor when that is not 1.
[[nodiscard]] uint32_t estimate_text_tokens(std::string_view text);

// Token estimates of the report's markdown in mode 0 (the command line's) and mode 1 (the hook's).
[[nodiscard]] uint32_t cli_markdown_tokens(const ImpactReport& report);
[[nodiscard]] uint32_t hook_markdown_tokens(const ImpactReport& report);

// Whether the report has nothing left to show (no definitions, contracts, stale references, cuts of
// callers or contracts, limits, unanalysed files or lock files).
[[nodiscard]] bool impact_report_is_empty(const ImpactReport& report) noexcept;

}  // namespace quarvel::impact
