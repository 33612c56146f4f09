// Which repository paths are ignored (git's own rules plus per-directory ".quarvel/ignore" files, matched by
// git's "check-ignore") and reading one file at a revision with "git show". The private temporary files
// they use are git/temp_files.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "git/temp_files.hpp"
#include "util/types.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

// Why a path of an ignore check is left out: one of git's own rules ignores it (`by_git`), a
// ".quarvel/ignore" rule does, or no answer came (`unanswered` says why: git could not answer, or the run
// stopped first). The check fails closed: an unanswered path is left out as an ignored one is, but it was
// not judged, and is said as not read rather than as ignored.
struct IgnoreAnswer {
    bool by_git = false;
    std::optional<LimitReason> unanswered = std::nullopt;
};
// Path (exactly as the caller gave it) -> why it is left out. Paths that are not ignored are absent.
using IgnoreMap = StringMap<IgnoreAnswer>;

// Asks git which of the paths (relative to `root`) are ignored: in one query, or a long one in pieces side
// by side. Never fails: when git cannot answer (error, time-out, cancellation, no scratch repository, an
// unreadable ignore file) every path maps to false and the current run records "deadline", "cancelled" or
// "read_failed"; so does every path when the run stops while a long check (of more than a few thousand
// paths) looks at the paths and their folders, and the stop records its reason. With `collapse`, a path whose ancestor directory is ignored by the very same rule is left
// out (only the directory is reported). Outside a repository the check runs through a scratch repository,
// which the request makes once and removes when it ends. In a repository, what git answered before while the files the rules come from are unchanged
// is not asked again (git/ignore_answers.hpp).
// With `stopped_instead`, a check that ends once the run has stopped (cut short by the stop, or unanswered
// then) answers an empty map and sets *stopped_instead: for a caller that keeps none of the paths then.
[[nodiscard]] IgnoreMap check_ignore_paths(const GitRun& git, std::string_view root, std::span<const std::string> paths, bool collapse,
                                           bool* stopped_instead = nullptr);

// Asks git, ahead of the first ignore check of the request, what every check of the root needs first
// (whether it is a repository, and where its ".quarvel/ignore" files are), so that the checks find those
// answers kept in the request. Nothing is reported: a check asks again what did not come back.
void ask_ignore_rules_ahead(const GitRun& git, std::string_view root);

// The keys of check_ignore_paths(git, root, paths, false): the paths that are ignored, or all of them when git
// cannot answer.
[[nodiscard]] StringSet ignored_path_set(const GitRun& git, std::string_view root, std::span<const std::string> paths);

// Rewrites one line of the .quarvel/ignore file of `dir` ("" for the root) into a root-relative pattern;
// none for blank and comment lines.
[[nodiscard]] std::optional<std::string> rewrite_ignore_line(std::string_view dir, std::string_view line);

// The file's bytes at the revision ("git show <revision>:<path>"), neither decoded nor trimmed. A revision
// refused by validate_revision is InvalidRange (git does not run).
[[nodiscard]] GitResult<std::string> show_file(const GitRun& git, std::string_view root, std::string_view revision,
                                               std::string_view path_bytes);
// The same, decoded as UTF-8 with invalid sequences replaced.
[[nodiscard]] GitResult<std::string> show_file_text(const GitRun& git, std::string_view root, std::string_view revision,
                                                    std::string_view path_bytes);

// "--git-dir=<scratch>/.git" and "--work-tree=<root>" for a scratch repository; nothing without one.
[[nodiscard]] std::vector<std::string> git_dir_args(const std::optional<std::filesystem::path>& scratch,
                                                    std::string_view root);

}  // namespace quarvel::git
