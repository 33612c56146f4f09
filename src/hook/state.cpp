#include "hook/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "pipeline/knobs.hpp"
#include "util/cache_files.hpp"
#include "util/environment.hpp"
#include "util/private_files.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

namespace fs = std::filesystem;

// State files are small; anything larger is not one of ours.
constexpr size_t MAX_STATE_FILE_BYTES = 8u << 20;

std::optional<fs::path> primary_candidate() {
    if (auto dir = util::absolute_env_dir(knob::CACHE_DIR.name)) return *dir / "quarvel";
    if (auto dir = util::absolute_env_dir("XDG_CACHE_HOME")) return *dir / "quarvel";
    if (auto dir = util::absolute_env_dir("HOME")) return *dir / ".cache" / "quarvel";
    return std::nullopt;
}

}  // namespace

namespace {

// Probes made by this process so far: with the process and the thread, the counter names each probe apart,
// so no probe is ever another's (threads of one process, or a process that reused an ended one's id).
std::atomic<uint64_t> g_probes{0};

// The state directory of the calls the calling thread is inside (StateDirScope), the outermost one's.
thread_local const std::optional<fs::path>* t_pinned = nullptr;

}  // namespace

StateDirScope::StateDirScope() {
    if (t_pinned != nullptr) return;
    dir_ = hook_state_dir();
    t_pinned = &dir_;
    owner_ = true;
}

StateDirScope::~StateDirScope() {
    if (owner_) t_pinned = nullptr;
}

bool probe_state_dir(const fs::path& dir) {
    if (!util::ensure_private_directory(dir)) return false;
    // The folder of the state files is trusted as the directory is. One that is there but not private (open to
    // others, or a link) makes the directory unusable: otherwise every record in it would be refused and no new
    // one could be written, so each event would review the same change again.
    const fs::path seen = dir / "seen";
    struct stat st {};
    if (::lstat(seen.c_str(), &st) == 0 ? !(S_ISDIR(st.st_mode) && util::is_private_status(st)) : errno != ENOENT) {
        return false;
    }
    const fs::path probe = dir / (".probe-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid()) + "-" +
                                  std::to_string(g_probes.fetch_add(1, std::memory_order_relaxed)));
    if (!util::create_empty_private_file(probe)) return false;
    return ::unlink(probe.c_str()) == 0;
}

std::optional<fs::path> hook_state_dir() {
    if (t_pinned != nullptr) return *t_pinned;
    if (auto dir = primary_candidate(); dir && probe_state_dir(*dir)) return dir;
    const EnvironmentSnapshot environment = current_environment();
    const std::optional<std::string_view> user_raw = environment.find("USER");
    const std::string user = user_raw && is_valid_utf8(*user_raw) ? std::string(*user_raw) : std::string();
    const fs::path base = util::absolute_env_dir("TMPDIR").value_or(fs::path("/tmp"));
    fs::path fallback = base / ("quarvel-" + user);
    if (probe_state_dir(fallback)) return fallback;
    return std::nullopt;
}

std::optional<fs::path> state_file_path(std::string_view name) {
    auto dir = hook_state_dir();
    if (!dir) return std::nullopt;
    return *dir / "seen" / fs::path(std::string(name));
}

std::string sanitize_session_id(const std::optional<std::string>& session_id) {
    std::string out;
    if (!session_id) return out;
    for (char c : *session_id) {
        if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out.push_back(c);
            if (out.size() == 64) break;
        }
    }
    return out;
}

std::string session_state_key(std::string_view name, const std::optional<std::string>& session_id) {
    std::string out(name);
    const std::string suffix = sanitize_session_id(session_id);
    if (!suffix.empty()) out += "." + suffix;
    return out;
}

std::string state_key(std::string_view command, const std::optional<std::string>& session_id) {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](unsigned char b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (char c : command) mix(static_cast<unsigned char>(c));
    mix(0);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name = "before-";
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(HEX[(h >> shift) & 0xF]);
    return session_state_key(name, session_id);
}

namespace {

// The state file's path when it is fresh: younger than the age and one its read accepts (a regular file of
// the user's alone in a private folder), so that nothing another user could have put there (a FIFO, a link,
// a marker of theirs) passes for ours.
std::optional<fs::path> fresh_state_file_path(std::string_view name, uint64_t max_age_secs) {
    auto path = state_file_path(name);
    if (!path) return std::nullopt;
    const auto st = util::private_entry_status(*path);
    if (!st) return std::nullopt;
    const auto modified = std::chrono::system_clock::from_time_t(st->st_mtim.tv_sec) +
                          std::chrono::nanoseconds(st->st_mtim.tv_nsec);
    const auto now = std::chrono::system_clock::now();
    if (modified > now) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
    if (static_cast<uint64_t>(age) >= max_age_secs) return std::nullopt;
    return path;
}

}  // namespace

bool state_file_is_fresh(std::string_view name, uint64_t max_age_secs) {
    return fresh_state_file_path(name, max_age_secs).has_value();
}

std::optional<std::string> read_fresh_state_file(std::string_view name, uint64_t max_age_secs) {
    // The state directory is resolved (and probed with a write) once for both the freshness and the read.
    const auto path = fresh_state_file_path(name, max_age_secs);
    if (!path) return std::nullopt;
    // A file the read refuses (not a regular file of the user's alone in a private folder), cannot read, or
    // whose text is not UTF-8 is absent: an empty text would be an empty review, which vouches for a change.
    auto bytes = util::read_cache_entry(*path, MAX_STATE_FILE_BYTES);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

namespace {

// Names read, and files looked at, by one trim of the state files.
constexpr size_t TRIM_NAMES_READ = 4096;
constexpr size_t TRIM_FILES_LOOKED = 64;

// Removes state files past the freshness window (no read trusts them any more) among a few of the folder's
// files, taken from a place that moves from one write to the next: each write does a bounded share, and the
// writes together go over the whole folder. Only regular files of the user's are removed.
void trim_stale_state_files(const fs::path& seen) {
    const int dir_fd = ::open(seen.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    std::vector<std::string> names;
    while (names.size() < TRIM_NAMES_READ) {
        const dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (!names.empty()) {
        const auto now = std::chrono::system_clock::now();
        const auto ticks = static_cast<uint64_t>(now.time_since_epoch().count());
        const size_t start = static_cast<size_t>((ticks ^ (ticks >> 17)) % names.size());
        const time_t cutoff = std::chrono::system_clock::to_time_t(now) - static_cast<time_t>(STATE_FRESH_SECS);
        for (size_t k = 0; k < std::min(names.size(), TRIM_FILES_LOOKED); ++k) {
            const std::string& name = names[(start + k) % names.size()];
            struct stat st {};
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtim.tv_sec > cutoff) continue;
            (void)::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

void write_state(std::string_view name, std::string_view content, util::AtomicFileWriter::Durability durability) {
    const auto path = state_file_path(name);
    if (!path) return;
    if (!util::ensure_private_directory(path->parent_path())) return;
    trim_stale_state_files(path->parent_path());
    auto writer = util::AtomicFileWriter::create(*path);
    if (!writer) return;
    if (!writer->write(content).ok()) return;
    (void)writer->commit(durability);
}

// A review record ends with a line of its own giving the length of what comes before it: a record cut short
// (a crash, a full disk) or emptied does not end so, and is no record.
constexpr std::string_view RECORD_END = "\nend ";

std::string sealed_record(std::string_view payload) {
    std::string out(payload);
    out += RECORD_END;
    out += std::to_string(payload.size());
    out += '\n';
    return out;
}

std::optional<std::string> record_payload(std::string text) {
    if (!text.ends_with('\n')) return std::nullopt;
    const size_t mark = text.rfind(RECORD_END);
    if (mark == std::string::npos) return std::nullopt;
    const std::string_view digits = std::string_view(text).substr(mark + RECORD_END.size(),
                                                                  text.size() - 1 - mark - RECORD_END.size());
    if (digits != std::to_string(mark)) return std::nullopt;
    text.resize(mark);
    return text;
}

}  // namespace

void write_state_file(std::string_view name, std::string_view content) {
    write_state(name, content, util::AtomicFileWriter::Durability::Written);
}

void remove_state_file(std::string_view name) {
    if (const auto path = state_file_path(name)) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

uint32_t read_retry_counter(std::string_view name) {
    const auto text = read_fresh_state_file(name, STATE_FRESH_SECS);
    if (!text) return 0;
    std::string_view t = trim_unicode_white_space(*text);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(n);
}

void write_review_record(std::string_view name, std::string_view text, bool partial) {
    // Flushed before it is put in place: a crash leaves the record whole or none.
    const std::string payload = partial ? "partial:" + std::string(text) : std::string(text);
    write_state(name, sealed_record(payload), util::AtomicFileWriter::Durability::Flushed);
}

std::optional<std::pair<std::string, bool>> read_review_record(std::string_view name, uint64_t max_age_secs) {
    auto read = read_fresh_state_file(name, max_age_secs);
    if (!read) return std::nullopt;
    // A record that does not end as written is none (a record of an older build included: one more review).
    auto text = record_payload(std::move(*read));
    if (!text) return std::nullopt;
    if (text->starts_with("partial:")) return std::make_pair(text->substr(8), true);
    return std::make_pair(std::move(*text), false);
}

}  // namespace quarvel::hook
