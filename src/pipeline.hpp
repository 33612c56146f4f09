// Pipeline pieces shared by the request roads: opening the repository a request names, and the
// changed-path predicates (lock files, root-relative membership).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "types.hpp"

namespace quarvel {

// The repository a request analyses: its top level and the root-relative paths that restrict the
// analysis (empty: the whole repository).
struct OpenedRepository {
    std::string root;
    std::vector<std::string> paths;
};

// Canonicalises `root_dir`, checks that it lies in a git work tree, finds the top level and makes the
// requested paths relative to it (a request from a subdirectory without paths is restricted to that
// subdirectory; a path naming the whole repository lifts every restriction). Fails with NotARepo,
// InvalidPath, or the git runner's error.
[[nodiscard]] git::GitResult<OpenedRepository> open_repository(std::string_view root_dir,
                                                               std::span<const std::string> paths);

// True when the path's last component is one of the 21 lock-file names (exact, case-sensitive).
[[nodiscard]] bool is_lockfile(std::string_view path) noexcept;

// The path's text relative to `root` (component-wise prefix strip), or none when it does not lie under it.
[[nodiscard]] std::optional<std::string> root_relative_text(std::string_view root, std::string_view path);

// True when the path lies under `root` and its root-relative text is in the set.
[[nodiscard]] bool relpath_in_set(std::string_view root, std::string_view path, const StringSet& set);

}  // namespace quarvel
