// The change set of a diff range: hunks of the changed and untracked files, the diff text, the changed
// names less what policy keeps out, deletions and renames, lock-file and ignored changes, revisions,
// commit texts and the time the stage took -- or an empty change set when no changed line survives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/changes.hpp"
#include "git/error.hpp"
#include "git/range.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct ChangeSet {
    std::vector<git::Hunk> hunks;
    std::string diff_text;
    std::vector<AbsPath> changed_files;    // order kept
    std::vector<AbsPath> untracked_files;  // not filtered
    std::vector<RepoPath> deleted_files;   // sorted by text
    std::vector<git::RenamePair> renamed_files;
    std::vector<RepoPath> lockfile_changes;  // sorted, no repeats
    std::vector<RepoPath> ignored_paths;     // sorted, no repeats
    std::vector<std::string> revisions;         // head, then base when different
    std::vector<std::string> commit_messages;
    std::optional<std::string> commit_message;
    std::optional<std::string> message_revision;
    std::optional<std::string> history_revision;
    uint64_t policy_excluded_count = 0;
    uint64_t commit_count = 0;
    double pre_phase_ms = 0.0;
};

struct EmptyChangeSet {
    std::vector<AbsPath> changed_files;  // changed_paths_by_name
    std::vector<AbsPath> untracked_files;
    std::vector<RepoPath> lockfile_changes;
    std::vector<RepoPath> ignored_paths;
    uint64_t policy_excluded_count = 0;
};

using ChangeSetValue = std::variant<EmptyChangeSet, ChangeSet>;
using ChangeSetOutcome = git::GitResult<ChangeSetValue>;

// Collects the change set of `range` (the resolved range text; none for the working tree) limited to
// `paths`. `tree_side` is the range's staged tree, if any (its object folder is added to `context`);
// `start` is when the request began. Git
// time-outs and cancellations of the optional listings are recorded in `context` (which is installed for
// the call when it is not the thread's current one); failures of the essential listings end the stage.
[[nodiscard]] ChangeSetOutcome collect_change_set(std::string_view root, std::optional<std::string_view> range,
                                                  const std::optional<git::StagedTree>& tree_side,
                                                  std::span<const std::string> paths, bool include_untracked,
                                                  const RequestPtr& context, Instant start);

// [head] / [base] / [head, base] as present and different; empty when neither is.
[[nodiscard]] std::vector<std::string> distinct_revisions(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& head);

// The revision whose history the co-change edges read: the base; else, for a plain range text without a
// head (and no tree side), the range text; else the message revision.
[[nodiscard]] std::optional<std::string> string_or_fallback(const std::optional<std::string>& base,
                                                            bool has_tree_side,
                                                            std::optional<std::string_view> range, bool head_absent,
                                                            const std::optional<std::string>& message_revision);

// Milliseconds from `start` to now, as (whole seconds + nanoseconds / 1e9) x 1000.
[[nodiscard]] double millis_since(Instant start);
[[nodiscard]] double millis_between(Instant from, Instant to);

}  // namespace quarvel
