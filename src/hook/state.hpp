#pragma once
// The hook's memory between events: small files in a private state directory (the Before lists of landing
// commands, review records, seen markers, retry counters, search-hint records) plus the hook log. Every
// failure is silent: without a usable directory reads find nothing and writes do nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::hook {

inline constexpr uint64_t STATE_FRESH_SECS = 86400;

// "quarvel" under QUARVEL_CACHE_DIR, else XDG_CACHE_HOME, else HOME/.cache (the first one set to an absolute
// path decides); else TMPDIR (or /tmp) / "quarvel-" + USER. Made private (0700, owned by the user, not a
// symbolic link), its "seen" folder, where there is one, private too, and probed with a write; none when
// neither can be used. Resolved anew on every call (outside a StateDirScope).
[[nodiscard]] std::optional<std::filesystem::path> hook_state_dir();
// While one lives on a thread, hook_state_dir() there gives the directory resolved when the outermost one
// began: every state file and the log line of one hook call go to one folder, whatever the folders do
// meanwhile.
class StateDirScope {
public:
    StateDirScope();
    ~StateDirScope();
    StateDirScope(const StateDirScope&) = delete;
    StateDirScope& operator=(const StateDirScope&) = delete;

private:
    std::optional<std::filesystem::path> dir_;
    bool owner_ = false;
};
[[nodiscard]] bool probe_state_dir(const std::filesystem::path& dir);
// state directory / "seen" / name.
[[nodiscard]] std::optional<std::filesystem::path> state_file_path(std::string_view name);

// "-", ASCII letters and digits of the id, at most 64; empty for none.
[[nodiscard]] std::string sanitize_session_id(const std::optional<std::string>& session_id);
// name + "." + sanitised id, or the name alone when that is empty.
[[nodiscard]] std::string session_state_key(std::string_view name, const std::optional<std::string>& session_id);
// "before-" + FNV-1a 64 of the command and a zero byte (16 hex digits), with the session suffix.
[[nodiscard]] std::string state_key(std::string_view command, const std::optional<std::string>& session_id);

// Whether the file is younger than the age and one its read accepts (a regular file of the user's alone in a
// private folder).
[[nodiscard]] bool state_file_is_fresh(std::string_view name, uint64_t max_age_secs);
// A fresh file's text; none when it is not fresh, cannot be read or is not UTF-8.
[[nodiscard]] std::optional<std::string> read_fresh_state_file(std::string_view name, uint64_t max_age_secs);
// Each write also removes some of the folder's files past the freshness window (STATE_FRESH_SECS), a bounded
// number per write.
void write_state_file(std::string_view name, std::string_view content);
void remove_state_file(std::string_view name);

[[nodiscard]] uint32_t read_retry_counter(std::string_view name);
// The text, prefixed "partial:" when the analysis behind it was partial, then a last line "end " and the
// length of what comes before it; flushed to the disk before it is renamed into place. A record read back
// that does not end so (empty, cut short, or of another format) is none, as is one the read refuses.
void write_review_record(std::string_view name, std::string_view text, bool partial);
[[nodiscard]] std::optional<std::pair<std::string, bool>> read_review_record(std::string_view name,
                                                                            uint64_t max_age_secs);

}  // namespace quarvel::hook
