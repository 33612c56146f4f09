#include "hook/held_work.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "util/lines.hpp"

namespace quarvel::hook {
namespace {

// The count after the sign of "+N".
std::optional<long long> signed_count(std::string_view text, char sign) {
    if (text.size() < 2 || text.front() != sign) return std::nullopt;
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

}  // namespace

std::optional<StatusReading> read_status_report(std::string_view out) {
    StatusReading r;
    bool oid = false;
    for (std::string_view piece : util::split_nul(out)) {
        if (piece.empty()) continue;
        if (!piece.starts_with("# ")) {
            // Any entry is a change; the second path of a rename is a piece of its own, after one.
            r.changed = true;
            continue;
        }
        const std::string_view header = piece.substr(2);
        if (header.starts_with("branch.oid ")) {
            oid = true;
            r.unborn = header.substr(11) == "(initial)";
        } else if (header.starts_with("branch.ab ")) {
            const std::string_view counts = header.substr(10);
            const size_t sp = counts.find(' ');
            if (sp == std::string_view::npos) return std::nullopt;
            r.ahead = signed_count(counts.substr(0, sp), '+');
            if (!r.ahead || !signed_count(counts.substr(sp + 1), '-')) return std::nullopt;
        } else if (header.starts_with("stash ")) {
            r.stashed = header.substr(6) != "0";
        }
    }
    if (!oid) return std::nullopt;
    return r;
}

bool holds_work_to_land(const git::GitRun& git, std::string_view dir) {
    const auto status = git::run_git_bytes(
        git, dir, std::vector<std::string>{"status", "--porcelain=v2", "--branch", "--show-stash", "--untracked-files=normal", "-z"});
    if (!status) return true;
    const auto reading = read_status_report(*status);
    if (!reading || reading->changed || reading->stashed) return true;
    if (reading->ahead && *reading->ahead > 0) return true;
    // A commit no remote-tracking ref holds, on any ref (another branch, a tag) or HEAD, may be unreviewed:
    // a command could move the branch to it.
    if (!poll_run(git.stop, 1, 1)) return true;
    const auto beyond = git::run_git(git, dir, {"rev-list", "--max-count=1", "--all", "--not", "--remotes"});
    return !beyond || !beyond->empty();
}

}  // namespace quarvel::hook
