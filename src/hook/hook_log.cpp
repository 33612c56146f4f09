#include "hook/hook_log.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "hook/state.hpp"
#include "util/private_files.hpp"
#include "util/sanitize.hpp"
#include "util/text.hpp"

namespace quarvel::hook {
namespace {

// A free-text field, through the credential sanitizer: every character that ends a line for some reader
// (the control characters, U+0085 among them, and the Unicode line and paragraph separators) becomes "?",
// as does a byte that is not UTF-8 and a space in the fields before the last one, so that neither a line
// break nor a separator can be injected.
std::string escape_field(std::string_view raw, bool last) {
    if (raw.empty()) return "-";
    const std::string text = sanitize_secrets(raw).text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        const char32_t c = next_char(text, i);
        if (is_control_char(c) || c == U'\u2028' || c == U'\u2029' || c == REPLACEMENT_CHARACTER || (!last && c == ' '))
            out.push_back('?');
        else
            out.append(text, at, i - at);
    }
    return out;
}

}  // namespace

std::string hook_log_line(uint64_t unix_secs, bool is_post, const HookOutcome& outcome, std::string_view logged_tag,
                          uint64_t duration_ms) {
    const std::string session = sanitize_session_id(outcome.session_id);
    std::string line = std::to_string(unix_secs);
    line += ' ';
    line += session.empty() ? "-" : session;
    line += is_post ? " PostToolUse " : " PreToolUse ";
    line += escape_field(outcome.trigger.value_or(""), false);
    line += ' ';
    line += escape_field(outcome.base.value_or(""), false);
    line += ' ';
    line += escape_field(logged_tag, false);
    line += ' ';
    line += std::to_string(duration_ms);
    line += "ms ";
    line += escape_field(outcome.root.value_or(""), true);
    line += '\n';
    return line;
}

void append_hook_log(std::string_view line) {
    const auto dir = hook_state_dir();
    if (!dir) return;
    const auto log = *dir / "hook.log";
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > HOOK_LOG_ROTATE_BYTES) {
        const auto previous = *dir / "hook.log.1";
        (void)std::rename(log.c_str(), previous.c_str());
    }
    if (!util::ensure_private_directory(*dir)) return;
    (void)util::append_private_file(log, line);
}

std::optional<std::string> respond_logged(bool is_post, std::chrono::steady_clock::time_point start,
                                          const std::function<HookResult(HookOutcome&)>& respond) {
    using namespace std::chrono;
    // The call's state files and its log line go to the folder resolved now.
    std::optional<StateDirScope> pinned;
    try {
        pinned.emplace();
    } catch (...) {
    }
    HookOutcome outcome;
    std::optional<std::string> answer;
    std::string_view tag;
    try {
        HookResult result = respond(outcome);
        tag = logged_tag(result, outcome);
        if (auto* text = std::get_if<HookAnswerText>(&result)) answer = std::move(text->json);
    } catch (...) {
        // Nothing is shown, whatever the outcome held when the failure struck.
        answer.reset();
        tag = "error:panic";
    }
    try {
        const auto elapsed = steady_clock::now() - start;
        const uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(elapsed).count());
        const auto wall = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        append_hook_log(hook_log_line(wall < 0 ? 0 : static_cast<uint64_t>(wall), is_post, outcome, tag, ms));
    } catch (...) {
    }
    return answer;
}

}  // namespace quarvel::hook
