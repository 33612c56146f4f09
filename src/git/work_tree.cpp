// The one decision of which repository and work tree a request reads (see work_tree.hpp).
#include "git/work_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "util/text.hpp"

namespace quarvel::git {
namespace {

namespace fs = std::filesystem;

// A "gitdir" file holds one path.
constexpr size_t GITDIR_FILE_MAX_BYTES = 4096;

std::string canonical_or_text(std::string_view text) {
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(std::string(text)), ec);
    return ec ? std::string(text) : p.string();
}

// Where git's discovery from `dir` stops: the nearest directory, `dir` itself or above, that holds a ".git"
// entry (a directory, or the file of a linked work tree or submodule).
std::optional<std::string> discovery_dir(const std::string& dir) {
    fs::path d(dir);
    for (;;) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(d / ".git", ec))) return d.string();
        if (!d.has_parent_path() || d.parent_path() == d) return std::nullopt;
        d = d.parent_path();
    }
}

// The bytes of a small regular file, opened without following a link and without blocking on a FIFO; none
// for anything else.
std::optional<std::string> read_small_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(GITDIR_FILE_MAX_BYTES))
        return std::nullopt;
    std::string bytes(GITDIR_FILE_MAX_BYTES, '\0');
    size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

bool same_existing_path(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// git answered (with a refusal) rather than failing to answer.
bool answered(const GitError& e) { return e.kind() == GitErrorKind::CommandFailed; }

// True when the repository that the ".git" file (or link) at `top` names points back at `top`: as a linked
// work tree whose "gitdir" file names this ".git", or through its core.worktree (git resolved the work
// tree to `top`, so a core.worktree that is set names this directory).
GitResult<bool> points_back(const fs::path& top) {
    auto git_dir = run_git(top.string(), {"rev-parse", "--absolute-git-dir"});
    if (!git_dir.ok()) {
        if (answered(git_dir.error())) return false;
        return std::move(git_dir).error();
    }
    const fs::path named(std::string(trim_unicode_white_space(git_dir.value())));
    std::error_code ec;
    if (fs::is_regular_file(named / "commondir", ec)) {
        const auto back = read_small_file(named / "gitdir");
        if (!back) return false;
        fs::path registered(std::string(trim_unicode_white_space(*back)));
        if (registered.empty()) return false;
        if (registered.is_relative()) registered = named / registered;
        return same_existing_path(registered, top / ".git");
    }
    const std::vector<std::string> args{"config", "--local", "--get", "core.worktree"};
    auto set = run_git_output(top.string(), args);
    if (!set.ok()) return std::move(set).error();
    return set->status == 0 && !trim_unicode_white_space(set->out).empty();
}

}  // namespace

GitResult<std::optional<std::string>> find_work_tree(std::string_view dir) {
    const std::string probe = canonical_or_text(dir);
    // With a request (which keeps what they ask), both questions are asked side by side, and each answer or
    // failure is taken as if asked one after the other.
    std::optional<GitResult<bool>> is_repo_ahead;
    std::optional<GitResult<std::optional<fs::path>>> top_ahead;
    if (current_run_context())
        ask_side_by_side({[&] { is_repo_ahead = is_git_repository(probe); },
                          [&] { top_ahead = show_toplevel_checked(probe); }});
    auto is_repo = is_repo_ahead ? std::move(*is_repo_ahead) : is_git_repository(probe);
    if (!is_repo.ok()) return std::move(is_repo).error();
    if (!is_repo.value()) return std::optional<std::string>();
    auto top = top_ahead ? std::move(*top_ahead) : show_toplevel_checked(probe);
    if (!top.ok()) return std::move(top).error();
    // A bare repository, or a directory inside ".git": no work tree to read.
    if (!top.value()) return GitError::not_a_repo(probe);
    const fs::path top_path = std::move(*top.value());
    // A work tree that the repository's own configuration moved is not the root the caller named.
    if (discovery_dir(probe) != top_path.string()) return GitError::not_a_repo(probe);
    std::error_code ec;
    if (fs::symlink_status(top_path / ".git", ec).type() != fs::file_type::directory) {
        auto back = points_back(top_path);
        if (!back.ok()) return std::move(back).error();
        if (!back.value()) return GitError::not_a_repo(probe);
    }
    return std::optional<std::string>(top_path.string());
}

GitResult<std::string> request_work_tree(std::string_view dir) {
    auto found = find_work_tree(dir);
    if (!found.ok()) return std::move(found).error();
    if (!found.value()) return GitError::not_a_repo(canonical_or_text(dir));
    return std::move(*found.value());
}

}  // namespace quarvel::git
