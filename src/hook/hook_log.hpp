#pragma once
// The hook log: one line per hook call in the state directory's "hook.log", moved aside to "hook.log.1"
// once it passes 4 MiB.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hook/outcome.hpp"

namespace quarvel::hook {

inline constexpr uint64_t HOOK_LOG_ROTATE_BYTES = 4194304;

// "{time} {session} {event} {trigger} {base} {outcome} {ms}ms {root}\n"; absent fields are "-", and every
// field passes the credential sanitizer and is escaped so that the line stays one line of eight fields for
// any reader (Unicode line and paragraph separators included).
[[nodiscard]] std::string hook_log_line(uint64_t unix_secs, bool is_post, const HookOutcome& outcome,
                                        std::string_view logged_tag, uint64_t duration_ms);
// Appends the line to the log of the state directory (rotating first), whole or not at all; every failure
// is ignored.
void append_hook_log(std::string_view line);

// Runs one event's `respond` and appends the call's log line whatever happens. A failure that escapes
// `respond` is silence, logged with the outcome recorded so far. The answer text, or none for silence.
[[nodiscard]] std::optional<std::string> respond_logged(bool is_post, std::chrono::steady_clock::time_point start,
                                                        const std::function<HookResult(HookOutcome&)>& respond);

}  // namespace quarvel::hook
