#pragma once
// The search hint: after the agent searched for a name that the pending change edits, what references that
// definition outside the diff.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "git/runner.hpp"
#include "hook/outcome.hpp"
#include "hook/workers.hpp"

namespace quarvel::hook {

// (pattern, path) when the event is a search: the Grep tool with a string pattern, or the first grep or
// git grep of the command line from which a pattern can be read.
[[nodiscard]] std::optional<std::pair<std::string, std::optional<std::string>>> search_of_event(
    const boost::json::value& event);

// At most 8 symbol words of a search pattern, in the order first found.
[[nodiscard]] std::vector<std::string> search_symbols(std::string_view pattern);

// None for none, for a word holding "$" or a backquote, or one beginning with "~".
[[nodiscard]] std::optional<std::string> drop_shell_expansion(std::optional<std::string> word);

[[nodiscard]] HookResult respond_to_search(std::string_view pattern, const std::optional<std::string>& path,
                                           const boost::json::value& event, std::chrono::steady_clock::time_point start,
                                           const CancelStatePtr& cancel, const RequestPtr& event_run,
                                           HookOutcome& outcome, const SearchWorker& worker);

// The symbols of the innermost named definitions the pending change (working tree against HEAD) touches,
// in byte order, unique. Any failure gives a shorter list.
[[nodiscard]] std::vector<std::string> pending_change_definitions(const git::GitRun& git, std::string_view root);

}  // namespace quarvel::hook
