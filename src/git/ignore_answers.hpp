// The answers of git's ignore check kept between requests on one repository. Which paths the rules ignore
// changes only when a file the rules come from changes: the ".gitignore" of each directory on the way to a
// path, the repository's exclude files, index and configuration, the user's configuration and excludes file
// (their texts as "git config --list" shows them), and the ".quarvel/ignore" rules. Each file is named by its
// stamp (util/file_stamp.hpp). A kept answer is given again only while every stamp it was asked under still
// holds; nothing is kept while one of those files cannot vouch for itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/types.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

// The rules a check of a repository is answered under, for the directories of its queried entries.
struct IgnoreRules {
    std::string root;
    std::string globals;          // what holds for the whole repository: stamps and texts
    StringMap<std::string> dirs;  // directory ("" for the root) -> stamp of its ".gitignore"
    bool stable = false;          // every stamp vouches for its file: the answers may be kept
};

// The rules of `root` now, for the entries' directories `dirs` (the root is added). `quarvel_rules` is the
// text of the ".quarvel/ignore" rules the check applies. Asks git for the repository's directory and its
// configuration (answers the request keeps); anything that cannot be stamped leaves the rules unstable.
[[nodiscard]] IgnoreRules ignore_rules_now(const GitRun& git, std::string_view root, std::string_view quarvel_rules,
                                           std::span<const std::string> dirs);

// True when git matches the repository's ignore rules without case (core.ignoreCase, as the configuration
// the rules are answered under has it; a value git reads as false, or none, is false).
[[nodiscard]] bool repository_ignores_case(const GitRun& git, std::string_view root);

// Entry -> the rule that matched it ("source:line:pattern"), or "" when git matched no rule.
using IgnoreMatches = StringMap<std::string>;

// The kept answers of the entries asked before under the same rules; the other entries are appended to
// `unknown`, in order. Nothing is known when the rules are not stable or differ from those kept.
[[nodiscard]] IgnoreMatches kept_ignore_matches(const IgnoreRules& rules, std::span<const std::string> entries,
                                                std::vector<std::string>& unknown);

// Keeps the answers git gave now under `rules` (with those kept before under the same rules); forgets the
// repository's answers when the rules are not stable.
void keep_ignore_matches(const IgnoreRules& rules, IgnoreMatches answered);

// Forgets every kept answer (tests).
void forget_ignore_matches();

}  // namespace quarvel::git
