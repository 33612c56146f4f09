#pragma once
// The identity of a pending change: 16 hex digits that are equal exactly when the repository's top level,
// the base commit and every changed path with its mode and content fingerprint are equal. Names the hook's
// per-change state files and the review records of the impact entry point.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "git/runner.hpp"

namespace quarvel::hook {

// git in `dir` with the arguments; standard output trimmed, none when empty or on any failure.
[[nodiscard]] std::optional<std::string> git_output_trimmed(const git::GitRun& git, std::string_view dir,
                                                            std::initializer_list<std::string_view> args);

// The commit id a revision names ("rev-parse --verify --quiet"), none when it does not resolve or is not a
// safe revision text.
[[nodiscard]] std::optional<std::string> verify_revision(const git::GitRun& git, std::string_view dir, std::string_view revision);

// The base the pending change of the working tree is measured against: "HEAD", or the empty tree while HEAD
// is unborn (all that is staged or untracked is then new).
[[nodiscard]] std::string working_tree_base(const git::GitRun& git, std::string_view root);

// `range`: "HEAD" (the working tree, untracked files included; against the empty tree while HEAD is unborn),
// "base..head", "base...head" (compared
// directly) or a single base. None when nothing differs or the difference cannot be listed.
[[nodiscard]] std::optional<std::string> snapshot_pending_change(const git::GitRun& git, std::string_view root, std::string_view range);

}  // namespace quarvel::hook
