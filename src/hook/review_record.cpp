#include "hook/review_record.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "git/work_tree.hpp"
#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "impact/markdown.hpp"
#include "pipeline/knobs.hpp"
#include "util/lines.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

// The identity of the change pending now. The request keeps the answers of its git queries, so asked under
// the request's own context the listings of the working tree would be those taken before the analysis; the
// check runs under a context of its own with the same deadline, cancellation and limits as `run`, and git
// is asked again.
std::optional<std::string> pending_identity_now(const ChangeUnderReview& change, const StopToken* run) {
    const RequestPtr fresh = run == nullptr
                                    ? git_request(DEFAULT_GIT_TIMEOUT_SECS)
                                    : std::make_shared<Request>(run->limits(), run->deadline(), run->child_deadline(),
                                                                   std::nullopt, run->cancel_state(),
                                                                   run->git_timeout_secs());
    return hook::snapshot_pending_change(git::git_of(*fresh), change.root, change.base);
}

}  // namespace

std::string review_record_text(const ImpactReport& report) {
    if (report.empty) return {};
    const std::string text = render_impact_markdown(report, MarkdownMode::Cli);
    return std::string(util::first_line(text, util::LineCr::BeforeNewline));
}

std::optional<ChangeUnderReview> change_under_review(const git::GitRun& git, std::string_view root_dir, std::string_view base) {
    if (knob_on(knob::NO_MARKER)) return std::nullopt;
    auto top = git::request_work_tree(git, root_dir);
    if (!top.ok()) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path given = std::filesystem::canonical(std::filesystem::path(std::string(root_dir)), ec);
    if (ec || given.string() != top.value()) return std::nullopt;
    std::optional<std::string> identity = hook::snapshot_pending_change(git, top.value(), base);
    if (!identity) return std::nullopt;
    return ChangeUnderReview{std::move(top).value(), std::string(base), std::move(*identity)};
}

void record_reviewed_change(const ChangeUnderReview& change, const ImpactReport& report, const StopToken* run) {
    if (knob_on(knob::NO_MARKER)) return;
    if (std::find(report.limits.begin(), report.limits.end(), LimitReason::Cancelled) != report.limits.end()) return;
    // The working tree may have moved on while the analysis ran: then the record would vouch for a change
    // nobody analysed.
    if (pending_identity_now(change, run) != change.identity) return;
    hook::write_review_record("id-" + change.identity, review_record_text(report), !report.limits.empty());
}

}  // namespace quarvel::impact
