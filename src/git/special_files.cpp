// Special working-tree files in the diffs of a change set.
#include "git/special_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "git/diff_args.hpp"
#include "git/runner.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"
#include "util/types.hpp"

namespace quarvel::git {
namespace {

namespace fs = std::filesystem;

// A range of two commits never reads the working tree; "--cached" reads the index.
bool reads_working_tree(std::optional<std::string_view> range) {
    // With no range git compares the index with the working tree, so entries on disk matter.
    if (!range) return true;
    const std::string_view t = trim_unicode_white_space(*range);
    // "main..topic" and "main...topic" both contain ".." and give false, while "HEAD" gives true.
    // Trimming makes " --cached " count as "--cached".
    return t.find("..") == std::string_view::npos && t != "--cached";
}

bool is_special_entry(const fs::path& path) {
    struct stat st {};
    // lstat judges a symbolic link as the link itself, so a link to a FIFO is not special. A path
    // that is gone from disk, such as a deleted file, gives false too.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

std::vector<std::string> special_changed_paths(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                               std::span<const std::string> paths) {
    if (!reads_working_tree(range)) return {};
    // Names only: git lists a changed special file without reading it.
    static const std::vector<std::string> extra{"--name-only", "-z", "--no-renames"};
    auto args = build_diff_args(extra, range, paths);
    if (!args.ok()) return {};
    auto names = run_git_nul_separated(git, root, args.value());
    // A failed listing looks the same as finding no special files, so the caller below then hands
    // back the error of its own diff.
    if (!names.ok()) return {};
    std::vector<std::string> out;
    const fs::path base{std::string(root)};
    for (std::string& name : names.value()) {
        // The check comes before the join, so that no lstat is made on a name leading out of the
        // root.
        if (name.empty() || !is_contained_relative(name)) continue;
        if (is_special_entry(join_repo_path(base, name))) out.push_back(std::move(name));
    }
    return out;
}

namespace {

// Shared retry for both public functions, which differ only in the runner they pass. The diff runs
// at most twice, and the lookup of special files costs nothing when the first run succeeds.
template <class Run>
GitResult<std::string> diff_skipping_special_files(const GitRun& git, std::string_view root, std::vector<std::string> args,
                                                   std::optional<std::string_view> range,
                                                   std::span<const std::string> paths, Run&& run_diff) {
    auto out = run_diff(root, args);
    // Only a failed command can be cured by leaving files out; other kinds of error, such as a
    // time-out, go back unchanged.
    if (out.ok() || out.error().kind() != GitErrorKind::CommandFailed) return out;
    const std::vector<std::string> special = special_changed_paths(git, root, range, paths);
    if (special.empty()) return out;
    for (const std::string& name : special) {
        // "literal" turns off wildcards, so a file named "a*b" excludes only itself, and "top"
        // anchors the name at the top level, which the listed names are relative to. For example,
        // "run/ctl" becomes ":(exclude,literal,top)run/ctl".
        args.push_back(":(exclude,literal,top)" + name);  // after "--": a pathspec, never an option
        record_file_limit(git.stop, LimitReason::ReadFailed, name);
    }
    // This result is final: a special file that turns up after the listing makes the diff fail as
    // usual.
    return run_diff(root, args);
}

}  // namespace

GitResult<std::string> run_diff_skipping_special_files(const GitRun& git, std::string_view root, std::vector<std::string> args,
                                                       std::optional<std::string_view> range,
                                                       std::span<const std::string> paths, const OutputHead* head) {
    return diff_skipping_special_files(git, root, std::move(args), range, paths,
                                       [&git, head](std::string_view r, std::span<const std::string> a) {
                                           return head ? run_git_head(git, r, a, *head) : run_git(git, r, a);
                                       });
}

GitResult<std::string> run_diff_bytes_skipping_special_files(const GitRun& git, std::string_view root, std::vector<std::string> args,
                                                             std::optional<std::string_view> range,
                                                             std::span<const std::string> paths) {
    return diff_skipping_special_files(
        git, root, std::move(args), range, paths,
        [&git](std::string_view r, std::span<const std::string> a) { return run_git_bytes(git, r, a); });
}

}  // namespace quarvel::git
