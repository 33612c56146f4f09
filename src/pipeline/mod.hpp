// Pipeline pieces shared by the request roads: opening the repository a request names, the changed-path
// predicates (lock files, root-relative membership), and the roads of the single git services (the raw
// diff text, range resolution, withheld paths). Each road runs under a request of its own, so that
// all its git children share one deadline: a call waits for git at most once per its time-out.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "util/sanitize.hpp"
#include "util/secret_paths.hpp"
#include "util/types.hpp"

namespace quarvel {

// The repository a request analyses: its top level and the root-relative paths that restrict the
// analysis (empty: the whole repository).
struct OpenedRepository {
    std::string root;
    std::vector<std::string> paths;
};

// Canonicalises `root_dir`, checks that it lies in a git work tree whose top level is where git found the
// repository (a repository's core.worktree cannot move the work tree elsewhere), finds the top level and
// makes the requested paths relative to it (a request from a subdirectory without paths is restricted to that
// subdirectory; a path naming the whole repository lifts every restriction). Fails with NotARepo,
// InvalidPath, or the git runner's error.
[[nodiscard]] git::GitResult<OpenedRepository> open_repository(const git::GitRun& git, std::string_view root_dir,
                                                               std::span<const std::string> paths);


// True when the path lies under `root` and the text of its root-relative path is in the set.
[[nodiscard]] bool relpath_in_set(std::string_view root, std::string_view path, const StringSet& set);

// The disclosable patch of a range and what the sanitizer replaced in it (Python get_raw_diff_text): the
// range resolved in the repository's top level, its patch with three lines of context, the sections of
// withheld files left out (git/disclosure.hpp), the rest redacted. Every git child of the call and the
// redaction share one deadline, `timeout` seconds from the start; reaching it (or a cancellation) is the
// call's Timeout (Cancelled) error, never a shortened text.
struct RawDiffText {
    std::string text;
    Redactions redactions;
};
[[nodiscard]] Result<RawDiffText> raw_diff_text(std::string_view root_dir, std::string_view diff_range,
                                                uint64_t timeout, std::span<const std::string> paths);

// What resolve_diff_range returns: the revision a duration window resolved to (empty when none), or the
// range text unchanged. Runs under the git time-out `git_timeout_secs`, once for the whole call.
[[nodiscard]] Result<std::string> resolved_range_text(std::string_view root_dir, std::string_view diff_range,
                                                      uint64_t git_timeout_secs);

// The withheld members of `rel_paths` (find_withheld_paths with git's ignore query), under the git time-out
// `git_timeout_secs`, once for the whole call; when git cannot answer in time, every path is withheld.
[[nodiscard]] std::vector<std::string> withheld_paths_of(std::string_view root_dir, std::span<const std::string> rel_paths,
                                                       uint64_t git_timeout_secs);

}  // namespace quarvel
