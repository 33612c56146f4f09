#include "hook/hook_log.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "hook/state.hpp"
#include "util/private_files.hpp"

namespace quarvel::hook {
namespace {

// A free-text field: control characters become "?", and so do spaces in the fields before the last one,
// so that neither a line break nor a separator can be injected.
std::string escape_field(std::string_view text, bool last) {
    if (text.empty()) return "-";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (!last && c == ' ')) out.push_back('?');
        else out.push_back(ch);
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
