#pragma once
// The answer to one tool event of a coding agent: the search hint after a search, the record of the
// repository state before a landing command, the impact gate before a commit or pull request, and the
// review of what landed or was inspected. Never fails: every failure is silence with an outcome tag.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hook/outcome.hpp"
#include "hook/shell_parse.hpp"
#include "hook/workers.hpp"
#include "util/request_services.hpp"

namespace quarvel::hook {

struct HookWorkers {
    ReviewWorker review = hook_review_worker;
    SearchWorker search = hook_search_worker;
};

// One event answered under the run (none: no deadline, never cancelled); the workers observe its cancel.
[[nodiscard]] HookResult respond_to_hook_event(bool is_post, std::string_view stdin_text, bool gate,
                                               std::chrono::steady_clock::time_point start, const RequestPtr& run,
                                               HookOutcome& outcome, const HookWorkers& workers = {});

// The root of a directory's repository as the request decides it; none outside one.
using RootOf = std::function<std::optional<std::string>(const std::string& dir)>;

// The repositories a command line's landing commands land in: the root of `cwd` first, then the root of
// each landing record's directory (then the others it may run in), in order, each root listed once. `root_of` is asked once per distinct
// directory. The tag "unresolved-dir" for a landing command in a directory that cannot be known, "timeout"
// when `stop`'s deadline or cancellation stopped the asking.
[[nodiscard]] std::variant<std::vector<std::string>, std::string_view> landing_roots(
    StopToken& stop, const std::string& cwd, std::span<const ShellCommand> records, const RootOf& root_of);

// No path: the directory; an absolute path unchanged; any other path joined to the directory.
[[nodiscard]] std::string path_in_dir(std::string_view dir, const std::optional<std::string>& path);

}  // namespace quarvel::hook
