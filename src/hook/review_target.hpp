#pragma once
// Which change a hook review is about, written as a range the snapshot and the impact analysis take, and
// bundled with the names of the state files that belong to it.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "hook/git_aliases.hpp"
#include "hook/git_classify.hpp"
#include "hook/outcome.hpp"

namespace quarvel::hook {

struct ReviewJob {
    std::string root;
    std::string range;
    std::string review_key;  // "id-" + identity + session suffix
    std::string seen_key;    // "rec-" + identity + session suffix
    std::string retry_key;   // "try-" + identity + session suffix
    std::optional<std::pair<std::string, bool>> review;  // an earlier record: text, partial
    ReviewTarget target;
};

// A job, or the tag that says why there is none.
using JobOrTag = std::variant<ReviewJob, std::string_view>;

[[nodiscard]] std::string_view trigger_label(const ReviewTarget& target);

// Which of several jobs a caller would rather have.
using JobPreference = std::function<bool(const ReviewJob&)>;

// The review a command line's git or gh command asks for; `line` is the event's command read with its
// aliases replaced (git_aliases.hpp). Before the tool runs every commit and pull request of the line is
// looked at, in each directory it may run in: the first job `prefer` accepts (none: any job), else the
// first job, else the tag of the first command.
[[nodiscard]] JobOrTag review_target_for_command(const git::GitRun& git, const boost::json::value& event, const CommandLine& line,
                                                 bool post_tool_use, HookOutcome& outcome, const JobPreference& prefer = {});
[[nodiscard]] JobOrTag build_review_job(const git::GitRun& git, std::string root, std::string range, ReviewTarget target,
                                        HookOutcome& outcome);

// The payload's "cwd" when it is a string, else the process's working directory.
[[nodiscard]] std::optional<std::string> event_cwd(const boost::json::value& event);
// The repository top level of the path (relative ones under the event's directory; a regular file's parent),
// decided as for every other request (git/work_tree.hpp): none outside a repository or for one it refuses.
[[nodiscard]] std::optional<std::string> repo_root_for_path(const git::GitRun& git, const boost::json::value& event,
                                                            const std::optional<std::string>& path);
// The first candidate that resolves, as written.
[[nodiscard]] std::optional<std::string> first_resolving_revision(const git::GitRun& git, std::string_view root,
                                                                  std::span<const std::string> candidates);
// base (or the staged tree's own base) + ".." + the tree id of the staged index.
[[nodiscard]] std::optional<std::string> staged_range(const git::GitRun& git, std::string_view root, const std::optional<std::string>& base);
// An index command: fixed arguments then ":(" + magic + ")" + path for each path.
[[nodiscard]] git::IndexCommand pathspec_args(std::span<const std::string> paths, std::string_view root,
                                              std::initializer_list<std::string_view> fixed, std::string_view magic);

// The string at a key of a JSON object (nested keys in order); none when absent or not a string.
[[nodiscard]] std::optional<std::string_view> json_string_at(const boost::json::value& v,
                                                             std::initializer_list<std::string_view> keys);

}  // namespace quarvel::hook
