// The record of a reviewed change that build_impact leaves for the agent hook's impact gate: the first line
// of the report's command-line markdown, filed under the identity of the pending change.
#pragma once

#include <string>
#include <string_view>

#include "impact/report.hpp"

namespace quarvel::impact {

// The first line of the mode-0 markdown (without its line break and one carriage return before it), or
// the empty text for an empty report.
[[nodiscard]] std::string review_record_text(const ImpactReport& report);

// Files the record under "id-" and the identity of the change pending against `base`; nothing when
// QUARVEL_NO_MARKER is present (read on every call) or nothing is pending. Never fails.
void record_reviewed_change(std::string_view root, std::string_view base, const ImpactReport& report);

}  // namespace quarvel::impact
