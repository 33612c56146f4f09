#pragma once
// The answer object the hook hands to the agent's host, and the fixed texts of the answers the dispatcher
// builds itself (unanalysed command, nothing outside the diff, reminder, the gate's deny, the strict refusal).

#include <string>
#include <string_view>

#include "hook/outcome.hpp"
#include "hook/shell_parse.hpp"

namespace quarvel::hook {

// {"hookSpecificOutput":{"hookEventName":…,"additionalContext":…[,"permissionDecision":"deny",
// "permissionDecisionReason":…]}}; the deny keys only for a PreToolUse event.
[[nodiscard]] std::string write_hook_answer(bool is_post, std::string_view text, bool deny);
// Denies when the gate is on and the review is complete (the outcome's tag becomes "denied").
[[nodiscard]] std::string answer_with_review(bool gate, bool is_post, std::string_view text, bool partial,
                                             HookOutcome& outcome);
// With the tag "unsupported-syntax", the reason names `kind`, what the line holds that the gate did not read.
[[nodiscard]] std::string unanalysed_command_answer(bool is_post, std::string_view tag, HookOutcome& outcome,
                                                    UnreadKind kind = UnreadKind::Shell);
// The unanalysed answer for a commit whose review was started but gave no answer (the worker's time ran out,
// it failed, or its attempts are used up); `tag` is what the log records.
[[nodiscard]] std::string unfinished_review_answer(bool is_post, std::string_view tag, HookOutcome& outcome);
[[nodiscard]] std::string nothing_outside_answer(bool is_post, HookOutcome& outcome);
[[nodiscard]] std::string reminder_text(bool is_post, std::string_view earlier);
// A PreToolUse deny of a commit that stages for itself, without a context text.
[[nodiscard]] std::string strict_refusal_answer();

inline constexpr std::string_view STRICT_REFUSAL_REASON =
    "quarvel's strict gate reviews the index a commit records, so it does not run a commit that stages for "
    "itself. Run the staging (`git add`, `git rm`, ...) as its own command, then `git commit` without paths, "
    "`-a`, `-i` or `--pathspec-from-file`.";

}  // namespace quarvel::hook
