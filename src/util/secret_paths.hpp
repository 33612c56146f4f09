// Secret-path policy: which paths the engine never reads, parses or discloses (credential-shaped file
// names, anything inside git's own directory, git-ignored files, paths that leave the repository), and the
// lock files that stay out of a change.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarvel {

// True when the path's file name is on the secret-file list or its extension on the secret-extension list
// (exact, case-sensitive). Judged on the name alone; the disk is not touched.
[[nodiscard]] bool path_is_secret(std::string_view path) noexcept;

// True when the path's last component is one of the 21 lock-file names (exact, case-sensitive). Lock files
// stay out of the change and of the disclosed diff text.
[[nodiscard]] bool is_lockfile(std::string_view path) noexcept;

// True when the path is ".git" or one of its '/'-separated segments is ".git".
[[nodiscard]] bool path_has_git_component(std::string_view path) noexcept;

// Answers which of the given root-relative path texts git ignores. Must fail closed: when git cannot
// answer, every given text is in the result.
using IgnoredPathQuery =
    std::function<std::unordered_set<std::string>(std::string_view root, std::span<const std::string> rel_paths)>;

// The members of `rel_paths`, in input order (duplicates kept), that must not be read: secret by name,
// with a ".git" component, climbing out of the root through "..", absolute and outside the root, reaching
// outside the root through a symbolic link (or a loop of links), or ignored by git (asked once, through
// `ignored`). A path that links lead elsewhere in the tree, at its own name or on the way, is judged by
// where they lead as well (a dangling link by where it points): a host that reads it reads that file.
[[nodiscard]] std::vector<std::string> find_withheld_paths(std::string_view root,
                                                           std::span<const std::string> rel_paths,
                                                           const IgnoredPathQuery& ignored);

}  // namespace quarvel
