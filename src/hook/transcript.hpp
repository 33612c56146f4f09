#pragma once
// Which files this agent session edited, read from its transcripts (the event's JSON Lines transcript and
// those of its subagents), to tell the session's pending edits from edits made by someone else.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "util/types.hpp"

namespace quarvel::hook {

inline constexpr uint64_t TRANSCRIPT_READ_BUDGET = 268435456;

// Canonical paths (as far as they exist) of the files the session's edit tools touched; none when unknown.
[[nodiscard]] std::optional<StringSet> read_session_edits(const boost::json::value& event);
// (changed paths the session edited, in order; how many others); none when the edits are unknown.
[[nodiscard]] std::optional<std::pair<std::vector<std::string>, uint64_t>> split_by_session_edits(
    const boost::json::value& event, const std::filesystem::path& root, std::span<const std::string> paths);
// The canonical path; else the canonical parent joined with a plain last name; else the path unchanged.
[[nodiscard]] std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);

}  // namespace quarvel::hook
