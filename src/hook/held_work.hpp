#pragma once
// Whether a repository holds work that a command could land without a review: a staged change, a change to
// a tracked file, an untracked file that is not ignored (each part of the pending change a review reads), a
// stash, a commit beyond its upstream, or any commit of a ref or of HEAD that no remote-tracking ref holds
// (another branch, a tag, a detached HEAD: a command could move the branch there), so a repository without a
// remote holds its whole history. Asked of git in the directory itself, as a command run there finds its
// repository.

#include <optional>
#include <string_view>

#include "git/runner.hpp"

namespace quarvel::hook {

// What "git status --porcelain=v2 --branch --show-stash -z" reports.
struct StatusReading {
    bool changed = false;    // an entry: staged, changed in the work tree, unmerged or untracked
    bool stashed = false;    // a stash
    bool unborn = false;     // HEAD names no commit yet
    std::optional<long long> ahead;  // commits beyond the upstream; none without an upstream to count against
};

// None when the output is not such a report.
[[nodiscard]] std::optional<StatusReading> read_status_report(std::string_view out);

// True when the repository of `dir` holds such work, and whenever git cannot tell (no repository, a failure,
// the request's deadline or cancellation). Asks one status, then which commits no remote-tracking ref holds.
[[nodiscard]] bool holds_work_to_land(const git::GitRun& git, std::string_view dir);

}  // namespace quarvel::hook
