#include "pipeline/changed_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "git/listing.hpp"
#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "git/work_file.hpp"
#include "pipeline/git_interruption.hpp"
#include "pipeline/path_filters.hpp"
#include "util/limits_report.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

constexpr size_t kChunkBytes = 65536;
constexpr size_t kBinarySniffBytes = 8192;

// The listed entry joined to the root, or none for a directory entry, an absolute entry or one that
// climbs above the root.
std::optional<AbsPath> joined_untracked_entry(std::string_view root, std::string entry) {
    if (entry.empty() || entry.back() == '/' || entry.front() == '/') return std::nullopt;
    int64_t depth = 0;
    for (std::string_view c : util::walker_components(entry)) {
        if (c == ".") continue;
        if (c == "..") {
            if (--depth < 0) return std::nullopt;
        } else {
            ++depth;
        }
    }
    return AbsPath::join(root, RepoPath(std::move(entry)));
}

// The "ls-files" question of the untracked files that are not ignored, limited to `paths`.
git::GitResult<std::vector<std::string>> untracked_question(std::span<const std::string> paths) {
    std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
    if (!paths.empty()) {
        if (auto valid = git::validate_repo_paths(paths); !valid.ok()) return std::move(valid).error();
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    return args;
}

}  // namespace

void ask_change_questions_ahead(std::string_view root, std::optional<std::string_view> range,
                                std::span<const std::string> paths, bool include_untracked, const RequestPtr& run,
                                const std::function<void()>& more) {
    if (!run) return;
    // Git keeps its answers in the request's services, where the reading finds them.
    const git::GitRun git = git::git_of(*run);
    // The questions' children start together, so that the two patches run at once, and the asking thread
    // waits for all of them (git/side_by_side.hpp).
    git::ask_side_by_side({[&] { git::ask_diff_hunks_ahead(git, root, range, paths); },
                           [&] {
                               if (!include_untracked) return;
                               if (auto args = untracked_question(paths); args.ok())
                                   (void)git::run_git_nul_separated(git, root, args.value());
                           },
                           [&] { git::ask_diff_patch_text_ahead(git, root, range, paths); },
                           [&] {
                               // The ignore rules' answers for every changed name (and every renamed file's old
                               // one), which the change set's filters then find kept (git/ignore_answers.hpp)
                               // instead of asking one after another.
                               auto names = git::diff_changed_paths(git, root, range, paths);
                               auto renamed = git::diff_renamed_pairs(git, root, range, paths);
                               if (!names.ok() || !renamed.ok()) return;
                               std::vector<std::string> rels;
                               rels.reserve(names->size() + renamed->size());
                               for (const AbsPath& name : names.value())
                                   if (auto rel = name.relative_to(root)) rels.push_back(rel->bytes());
                               for (const git::RenamePair& pair : renamed.value()) rels.push_back(pair.from.bytes());
                               (void)git::check_ignore_paths(git, root, rels, false);
                           },
                           [&] { (void)git::diff_deleted_paths(git, root, range, paths); },
                           [&] { git::ask_ignore_rules_ahead(git, root); },
                           [&] {
                               if (more) more();
                           }});
}

std::optional<uint32_t> untracked_text_line_count(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return std::nullopt;
    if (S_ISLNK(link.st_mode)) {
        // git's blob of a link is its target text: that is what the change holds, never the target's lines.
        const git::WorkFile text = git::read_work_file_at(path, kChunkBytes);
        if (text.kind != git::WorkFileKind::Ok || !text.link) return std::nullopt;
        return static_cast<uint32_t>(util::count_lines(text.bytes));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    git::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<char> buf(kChunkBytes);
    uint64_t newlines = 0;
    bool first = true;
    bool any = false;
    char last = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        const auto len = static_cast<size_t>(n);
        if (first) {
            const size_t sniff = std::min(len, kBinarySniffBytes);
            if (std::memchr(buf.data(), '\0', sniff) != nullptr) return std::nullopt;
            first = false;
        }
        newlines += static_cast<uint64_t>(std::count(buf.data(), buf.data() + len, '\n'));
        last = buf[len - 1];
        any = true;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    if (!any) return 0;
    uint64_t lines = std::min(newlines, kMax);
    if (last != '\n' && lines < kMax) ++lines;
    return static_cast<uint32_t>(lines);
}

git::GitResult<ChangedFiles> changed_files_with_hunks(const git::GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                      std::span<const std::string> paths, bool include_untracked,
                                                      StopToken* context) {
    auto hunks = git::diff_hunks(git, root, range, paths);
    if (!hunks.ok()) return std::move(hunks).error();
    ChangedFiles out;
    out.hunks = std::move(hunks).value();
    if (!include_untracked) return out;

    auto args = untracked_question(paths);
    if (!args.ok()) return std::move(args).error();
    auto listed = git::run_git_nul_separated(git, root, args.value());
    if (!listed.ok()) {
        if (absorb_git_interruption(context, listed.error())) return out;
        return std::move(listed).error();
    }
    const std::filesystem::path root_path{std::string(root)};
    size_t left_out = 0;
    for (std::string& entry : listed.value()) {
        if (out.untracked_files.size() == CHANGED_FILES_READ_AT_MOST) {
            // A tree put down but not added yet: the files past the first are neither read nor kept.
            if (context != nullptr && left_out++ < MAX_LIMITED_FILES) {
                record_limit_reason(*context, LimitReason::CandidateLimit);
                record_file_limit(*context, LimitReason::CandidateLimit, utf8_lossy(entry));
            }
            continue;
        }
        auto joined = joined_untracked_entry(root, std::move(entry));
        if (!joined || !path_within_root(root_path, joined->bytes())) continue;
        auto lines = untracked_text_line_count(joined->bytes());
        if (!lines) continue;
        if (*lines > 0) out.hunks.push_back(git::Hunk{make_shared_string(joined->bytes()), 1, *lines, 0, 0});
        out.untracked_files.push_back(std::move(*joined));
    }
    return out;
}

}  // namespace quarvel
