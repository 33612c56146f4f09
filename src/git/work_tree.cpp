// The one decision of which repository and work tree a request reads (see work_tree.hpp).
#include "git/work_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "util/path_compare.hpp"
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

// The git directory that the ".git" file (or link) at `top` names, when its repository points back at
// `top`: as a linked work tree whose "gitdir" file names this ".git", or through its core.worktree (git
// resolved the work tree to `top`, so a core.worktree that is set names this directory). None otherwise.
GitResult<std::optional<fs::path>> git_dir_pointing_back(const GitRun& git, const fs::path& top) {
    auto git_dir = run_git(git, top.string(), {"rev-parse", "--absolute-git-dir"});
    if (!git_dir.ok()) {
        if (answered(git_dir.error())) return std::optional<fs::path>();
        return std::move(git_dir).error();
    }
    fs::path named(std::string(trim_unicode_white_space(git_dir.value())));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(named / "commondir", ec))) {
        const auto back = read_small_file(named / "gitdir");
        if (!back) return std::optional<fs::path>();
        fs::path registered(std::string(trim_unicode_white_space(*back)));
        if (registered.empty()) return std::optional<fs::path>();
        if (registered.is_relative()) registered = named / registered;
        if (!same_existing_path(registered, top / ".git")) return std::optional<fs::path>();
        return std::optional<fs::path>(std::move(named));
    }
    const std::vector<std::string> args{"config", "--local", "--get", "core.worktree"};
    auto set = run_git_output(git, top.string(), args);
    if (!set.ok()) return std::move(set).error();
    if (set->status != 0 || trim_unicode_white_space(set->out).empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(named));
}

// `path` (canonical) lies in one of the folders (canonical).
bool inside_any(const fs::path& path, std::span<const fs::path> folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& f) { return path_starts_with(path.native(), f.native()); });
}

// The repository's own folders, canonical: the work tree `top` (its ".git" directory included), the git
// directory `git_dir` and the common directory its "commondir" file names. None when that common
// directory is another repository's: it is followed only where git itself makes this work tree that
// repository's (a linked work tree, whose git directory is one of the common directory's "worktrees"),
// or when it lies inside the work tree.
std::optional<std::vector<fs::path>> own_folders(const fs::path& top, const fs::path& git_dir) {
    std::error_code ec;
    const fs::path g = fs::canonical(git_dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> own{top, g};
    if (!fs::exists(fs::symlink_status(g / "commondir", ec))) return own;
    // git follows a "commondir" that is a link; one that cannot be read here is not followed.
    const auto text = read_small_file(g / "commondir");
    if (!text) return std::nullopt;
    fs::path named(std::string(trim_unicode_white_space(*text)));
    if (named.empty()) return std::nullopt;
    if (named.is_relative()) named = g / named;
    const fs::path common = fs::canonical(named, ec);
    if (ec) return std::nullopt;
    if (common != g && g.parent_path() != common / "worktrees" && !path_starts_with(common.native(), top.native()))
        return std::nullopt;
    own.push_back(common);
    return own;
}

// How many entries the check of the object and ref folders looks at between two looks at the request's
// deadline and cancellation.
constexpr uint64_t LINK_CHECK_POLL_STRIDE = 1024;

// Whether the object and ref folders that git reads for this repository stay in its own folders: no link
// among the object folders (the store, its fan-out, pack and info folders), in the refs (folders and
// files, walked through the links that stay inside) or at HEAD and packed-refs leads out of them. A
// dangling link reads nothing and is let be. A time-out or cancellation of the request is returned.
class OwnStoreCheck {
public:
    OwnStoreCheck(const StopToken& stop, std::span<const fs::path> own) : own_(own), bound_(git_bound(stop)) {}

    GitResult<bool> run(const fs::path& git_dir, const fs::path& common_dir) {
        for (const char* name : {"HEAD", "packed-refs"})
            if (!stays_inside(common_dir / name)) return false;
        if (!stays_inside(git_dir / "HEAD")) return false;
        const auto objects = resolved_folder(common_dir / "objects");
        if (!objects) return false;
        if (!objects->empty()) {
            std::error_code ec;
            for (fs::directory_iterator it(*objects, ec), end; !ec && it != end; it.increment(ec)) {
                if (auto stop = poll()) return std::move(*stop);
                if (is_link(*it) && !stays_inside(it->path())) return false;
            }
        }
        for (const fs::path& base : {common_dir, git_dir}) {
            auto refs = refs_stay_inside(base / "refs");
            if (!refs.ok() || !refs.value()) return refs;
        }
        return true;
    }

private:
    static bool is_link(const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_symlink(ec);
    }

    // A link's target lies in the own folders (or the link dangles); anything that is not a link does.
    bool stays_inside(const fs::path& p) const {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return true;
        const fs::path target = fs::canonical(p, ec);
        return ec || inside_any(target, own_);
    }

    // The folder at `p` after its link (empty: none there); none when it is a link leading out.
    std::optional<fs::path> resolved_folder(const fs::path& p) const {
        std::error_code ec;
        const auto st = fs::symlink_status(p, ec);
        if (fs::is_directory(st)) return p;
        if (!fs::is_symlink(st)) return fs::path();
        const fs::path target = fs::canonical(p, ec);
        if (ec) return fs::path();
        if (!inside_any(target, own_)) return std::nullopt;
        return fs::is_directory(target, ec) ? target : fs::path();
    }

    GitResult<bool> refs_stay_inside(const fs::path& refs) {
        const auto root = resolved_folder(refs);
        if (!root) return false;
        std::vector<fs::path> pending;
        if (!root->empty()) pending.push_back(*root);
        std::set<std::string> visited;
        while (!pending.empty()) {
            fs::path dir = std::move(pending.back());
            pending.pop_back();
            std::error_code ec;
            const fs::path key = fs::canonical(dir, ec);
            if (ec || !visited.insert(key.native()).second) continue;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (auto stop = poll()) return std::move(*stop);
                if (is_link(*it)) {
                    const auto target = resolved_folder(it->path());
                    if (!target) return false;
                    if (!target->empty()) pending.push_back(*target);
                } else if (std::error_code dec; it->is_directory(dec)) {
                    pending.push_back(it->path());
                }
            }
        }
        return true;
    }

    // Every LINK_CHECK_POLL_STRIDE entries: the request's time-out or cancellation, if it came.
    std::optional<GitError> poll() {
        if (++seen_ % LINK_CHECK_POLL_STRIDE != 0) return std::nullopt;
        if (bound_.cancelled()) return GitError::cancelled();
        if (bound_.expired()) return GitError::timeout(bound_.timeout_secs);
        return std::nullopt;
    }

    std::span<const fs::path> own_;
    GitBound bound_;
    uint64_t seen_ = 0;
};

}  // namespace

GitResult<std::optional<std::string>> find_work_tree(const GitRun& git, std::string_view dir) {
    const std::string probe = canonical_or_text(dir);
    // Both questions are asked side by side (the request keeps what they ask), and each answer or failure is
    // taken as if asked one after the other.
    std::optional<GitResult<bool>> is_repo_ahead;
    std::optional<GitResult<std::optional<fs::path>>> top_ahead;
    ask_side_by_side({[&] { is_repo_ahead = is_git_repository(git, probe); },
                          [&] { top_ahead = show_toplevel_checked(git, probe); }});
    auto is_repo = is_repo_ahead ? std::move(*is_repo_ahead) : is_git_repository(git, probe);
    if (!is_repo.ok()) return std::move(is_repo).error();
    if (!is_repo.value()) return std::optional<std::string>();
    auto top = top_ahead ? std::move(*top_ahead) : show_toplevel_checked(git, probe);
    if (!top.ok()) return std::move(top).error();
    // A bare repository, or a directory inside ".git": no work tree to read.
    if (!top.value()) return GitError::not_a_repo(probe);
    const fs::path top_path = std::move(*top.value());
    // A work tree that the repository's own configuration moved is not the root the caller named.
    if (discovery_dir(probe) != top_path.string()) return GitError::not_a_repo(probe);
    std::error_code ec;
    fs::path git_dir = top_path / ".git";
    if (fs::symlink_status(git_dir, ec).type() != fs::file_type::directory) {
        auto back = git_dir_pointing_back(git, top_path);
        if (!back.ok()) return std::move(back).error();
        if (!back.value()) return GitError::not_a_repo(probe);
        git_dir = std::move(*back.value());
    }
    // The history, objects and refs read are this repository's own.
    const auto own = own_folders(top_path, git_dir);
    if (!own) return GitError::not_a_repo(probe);
    OwnStoreCheck check(git.stop, *own);
    auto stays = check.run((*own)[1], own->back());
    if (!stays.ok()) return std::move(stays).error();
    if (!stays.value()) return GitError::not_a_repo(probe);
    return std::optional<std::string>(top_path.string());
}

GitResult<bool> inside_git_dir(const GitRun& git, std::string_view dir) {
    auto out = run_git(git, dir, {"rev-parse", "--is-inside-git-dir"});
    if (!out.ok()) return std::move(out).error();
    return trim_unicode_white_space(out.value()) == "true";
}

GitResult<std::string> request_work_tree(const GitRun& git, std::string_view dir) {
    auto found = find_work_tree(git, dir);
    if (!found.ok()) return std::move(found).error();
    if (!found.value()) return GitError::not_a_repo(canonical_or_text(dir));
    return std::move(*found.value());
}

}  // namespace quarvel::git
