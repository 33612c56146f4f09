// The paths of a repository's files as values that say their form: `RepoPath` is relative to the repository's
// top level, as git names the file; `AbsPath` is absolute (the top level joined with a repository path, or a
// path as the file system resolved it). Both hold bytes: a name that is not UTF-8 stays as its source gave it,
// so the file can still be opened and named to git again. `text()` is the lossy UTF-8 form (every ill-formed
// sequence replaced by U+FFFD) that documents show and that path-text sets, ignore answers and fragment paths
// are compared by. Texts become paths where git output comes in, and paths become texts where documents go out.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"

struct stat;

namespace quarvel {

class RepoPath {
public:
    RepoPath() = default;
    explicit RepoPath(std::string bytes) : bytes_(std::move(bytes)) {}

    [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

    friend bool operator==(const RepoPath&, const RepoPath&) = default;
    friend std::strong_ordering operator<=>(const RepoPath&, const RepoPath&) = default;

private:
    std::string bytes_;
};

class AbsPath {
public:
    AbsPath() = default;
    explicit AbsPath(std::string bytes) : bytes_(std::move(bytes)) {}

    // `path` under `root`, with one '/' between them (join_repo_path's rule).
    [[nodiscard]] static AbsPath join(std::string_view root, const RepoPath& path);

    [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

    // The path relative to `root` (relative_to_root); none when it does not lie under it.
    [[nodiscard]] std::optional<RepoPath> relative_to(std::string_view root) const;
    // The text a document shows: relative to `root` when the path lies under it, else the whole path.
    [[nodiscard]] std::string relative_text(std::string_view root) const;

    friend bool operator==(const AbsPath&, const AbsPath&) = default;
    friend std::strong_ordering operator<=>(const AbsPath&, const AbsPath&) = default;

private:
    std::string bytes_;
};

// The one rule that makes a path relative to a root, compared component by component: a leading "/" is a
// component of its own, separators collapse, and "." counts only as the first component of a relative path.
// When the root's components begin the path's, the rest of them joined by '/' ("" for the root itself);
// none otherwise ("/repo" does not begin "/repository/x", nor "a/b").
[[nodiscard]] std::optional<RepoPath> relative_to_root(std::string_view root, std::string_view path);

// The text a document shows for a path: relative_to_root's text when `path` lies under `root`, else the
// whole path's lossy text.
[[nodiscard]] std::string relative_path_lossy(std::string_view root, std::string_view path);

// A copy of the path's text when its canonical form lies inside the canonical root (the same component
// rule); none otherwise, also when either cannot be resolved.
[[nodiscard]] std::optional<std::string> path_within_root(const std::filesystem::path& root,
                                                          const std::filesystem::path& path);

// The canonical forms of many paths, as std::filesystem::canonical gives them (none where it fails), with each
// folder resolved once: a folder already met is not walked again, so a path costs one look at its last
// component (two or more only where that component is a symbolic link) however deep it lies. What the folders
// held when they were first met is what every later path sees, so one resolver serves one pass over a set of
// paths, on one thread. The folders kept are bounded; past the bound a folder is resolved again each time.
class CanonicalPaths {
public:
    [[nodiscard]] std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);

private:
    // The canonical form of the absolute folder `folder` (a plain path: no empty, "." or ".." component).
    const std::optional<std::filesystem::path>& folder(std::string_view folder);
    // The canonical form of `name` in the canonical folder `parent`.
    std::optional<std::filesystem::path> entry(const std::filesystem::path& parent, std::string_view name);
    // The status of `name` in the canonical folder `parent` itself (a link is not followed). From the second
    // name in a row of the same folder, it is looked up in the folder, opened once: a change lists a folder's
    // files one after another, and the system then looks up one name instead of every folder of a deep path.
    // False when it has none.
    bool entry_status(const std::filesystem::path& parent, std::string_view name, struct ::stat& status);

    std::unordered_map<std::string, std::optional<std::filesystem::path>> folders_;
    size_t kept_bytes_ = 0;
    std::optional<std::filesystem::path> uncached_;
    std::string open_folder_;     // the folder of the last name asked about
    bool folder_opened_ = false;  // whether it was opened (open_folder_fd_, invalid when the open failed)
    UniqueFd open_folder_fd_;
};

// The bytes of each path, in order (for the stages that take path texts).
[[nodiscard]] std::vector<std::string> path_bytes(std::span<const AbsPath> paths);
// The lossy text of each path, in order.
[[nodiscard]] std::vector<std::string> path_texts(std::span<const RepoPath> paths);

}  // namespace quarvel
