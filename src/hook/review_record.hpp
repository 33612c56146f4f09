// The record of a reviewed change that build_impact leaves for the agent hook's impact gate: the first line
// of the report's command-line markdown, filed under the identity of the pending change. A record stands for
// exactly the change that was analysed: the identity is taken before the analysis and the record is filed
// only when the change pending afterwards is still that one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "git/runner.hpp"
#include "impact/report.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

// The change an impact request is about to analyse: the repository's top level, the range the pending
// change is measured against and the change's identity.
struct ChangeUnderReview {
    std::string root;
    std::string base;
    std::string identity;
};

// The first line of the mode-0 markdown (without its line break and one carriage return before it), or
// the empty text for an empty report.
[[nodiscard]] std::string review_record_text(const ImpactReport& report);

// The change pending against `base` in the repository at `root_dir`, taken with the request's git run before
// the analysis. None when QUARVEL_NO_MARKER is present (read on every call), when `root_dir` is not the
// repository's top level (a request from a subdirectory analyses only that part), when nothing is pending or
// git cannot answer.
[[nodiscard]] std::optional<ChangeUnderReview> change_under_review(const git::GitRun& git, std::string_view root_dir,
                                                                   std::string_view base);

// Files the record under "id-" and the change's identity when the change pending now is still the one taken
// before the analysis and the analysis was not cancelled; nothing otherwise. The change is looked at again
// under the deadline, cancellation and limits of `run` (the request's; none: none). Never fails.
void record_reviewed_change(const ChangeUnderReview& change, const ImpactReport& report, const StopToken* run);

}  // namespace quarvel::impact
