#pragma once
// The one git or gh command of a shell command line that matters for a hook event: before the tool runs,
// a commit (and whether it records exactly the staged index) or "gh pr create"; after it ran, a diff or
// status whose output the agent has seen.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hook/shell_parse.hpp"

namespace quarvel::hook {

// What a hook review is about.
struct CommitTarget {
    bool amend = false;
    bool index_only = false;  // records the staged index and nothing else
};
struct LandedTarget {
    std::string_view label;   // "push", "commit", "merge", "cherry-pick" or "revert"
    uint64_t other_refs = 0;  // further refs the same push updated
};
struct PrTarget {
    std::optional<std::string> base;
    std::optional<std::string> head;
};
struct InspectTarget {
    std::optional<std::vector<std::string>> edited;  // the session's changed files; absent when unknown
    uint64_t foreign_count = 0;                      // changed files the session did not edit
    bool staged = false;                             // the diff shown was of the index
};
using ReviewTarget = std::variant<CommitTarget, LandedTarget, PrTarget, InspectTarget>;

struct ClassifiedCommand {
    std::optional<std::string> dir;  // absent: the directory the command line starts in
    ReviewTarget target;
};

[[nodiscard]] std::optional<ClassifiedCommand> classify_git_command(bool post_tool_use, std::string_view command);
// The same on records already read from a command line (with its aliases replaced, git_aliases.hpp).
[[nodiscard]] std::optional<ClassifiedCommand> classify_git_records(bool post_tool_use, std::vector<ShellCommand> records);

// Before the tool runs: every commit and "gh pr create" of the records, in order, once for each directory it
// may run in (its own first, then the others a failed cd may leave it in).
[[nodiscard]] std::vector<ClassifiedCommand> classify_gate_targets(std::span<const ShellCommand> records);

// The records of commands other than "commit" that record the staged index as a commit: merge, cherry-pick
// and revert going on after a stop ("--continue" as git reads their options), and commit-tree on a line that
// also sets a ref with update-ref.
[[nodiscard]] std::vector<const ShellCommand*> index_commit_records(std::span<const ShellCommand> records);

// Argument readers shared with the review-target logic.
[[nodiscard]] bool option_takes_value(std::string_view word);
[[nodiscard]] std::vector<std::string_view> positional_git_args(std::span<const std::string> words);
[[nodiscard]] std::optional<std::string> option_value(std::span<const std::string> words, std::string_view long_opt,
                                                      std::string_view short_opt);

}  // namespace quarvel::hook
