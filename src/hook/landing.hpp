#pragma once
// What a landing command (push, merge, commit, revert, cherry-pick) actually landed: the repository's refs
// are recorded before the command and compared after it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hook/outcome.hpp"
#include "hook/review_target.hpp"

namespace quarvel::hook {

struct Before {
    std::string root;
    std::string head;  // empty on an unborn branch
    std::vector<std::pair<std::string, std::string>> remotes;  // (ref name, object id), git's order
};

[[nodiscard]] std::optional<Before> capture_before_state(const git::GitRun& git, std::string_view directory);
// The stored form: a compact JSON array of {"root","head","remotes":[[name,id],…]}; none when a root is not
// valid UTF-8.
[[nodiscard]] std::optional<std::string> serialize_before_list(const std::vector<Before>& befores);
[[nodiscard]] std::optional<std::vector<Before>> parse_before_list(std::string_view text);

// A job for the change the command landed, or "no-record", "nothing-landed" or a tag of build_review_job.
[[nodiscard]] JobOrTag find_landed_change(const git::GitRun& git, std::string_view command, HookOutcome& outcome);

}  // namespace quarvel::hook
