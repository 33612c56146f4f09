#pragma once
// What one hook call records for its log line, and what it returns: an answer for the agent's host or
// silence with an outcome tag.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarvel::hook {

struct HookOutcome {
    std::optional<std::string> session_id;
    std::optional<std::string> root;       // the repository the event concerned
    std::optional<std::string> base;       // the base revision or range reviewed
    std::optional<std::string_view> trigger;  // "grep", "commit", "pr", "inspect" or a landing word
    std::optional<std::string_view> tag;      // the tag of an answered event; absent logs "shown"
};

struct HookAnswerText {
    std::string json;  // the serialised answer object
};
struct HookSilence {
    std::string_view tag;
};
using HookResult = std::variant<HookAnswerText, HookSilence>;

// The tag the log shows for a result.
[[nodiscard]] std::string_view logged_tag(const HookResult& result, const HookOutcome& outcome);

}  // namespace quarvel::hook
