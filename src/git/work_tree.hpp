// Which repository a request reads: the one decision every road makes before it runs git on a root (the
// diff roads, impact, locate, the raw diff, the project graph and the agent hook). git finds a repository by
// walking up from the root; its answer is taken only when the work tree git would use is the directory that
// holds the ".git" entry it found, and when that entry belongs to this directory:
//  - a repository's own configuration (core.worktree) cannot move the work tree somewhere else;
//  - a ".git" file (or a link in place of the ".git" directory) is followed only when the repository it
//    names points back at this directory: a linked work tree whose "gitdir" file names this ".git", or a
//    repository whose core.worktree is this directory (a submodule's). Any other would read another
//    repository's index and history against this tree;
//  - a git directory whose "commondir" names another repository is followed only as git's own linked work
//    tree layout (the git directory is one of that repository's "worktrees"), or when it lies inside the
//    work tree;
//  - no object folder (the store, its fan-out, pack and info folders), ref folder or ref file, HEAD or
//    packed-refs is a link leading out of the repository's own folders (the work tree, the git directory,
//    the common directory).
// Alternates are not affected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "git/error.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

// The canonical top level of the repository that holds `dir`. None when `dir` lies in no repository. A
// repository refused by the rules above, a bare repository and a directory inside ".git" are NotARepo
// naming `dir`; a git failure, time-out or cancellation (also while the object and ref folders are looked
// at) is returned as it is.
[[nodiscard]] GitResult<std::optional<std::string>> find_work_tree(const GitRun& git, std::string_view dir);

// Whether `dir` lies in git's own folder: a bare repository or a ".git" folder (or a folder inside either),
// where there is no work tree and nothing of the project's own to read.
[[nodiscard]] GitResult<bool> inside_git_dir(const GitRun& git, std::string_view dir);

// find_work_tree with "no repository" as NotARepo naming `dir`.
[[nodiscard]] GitResult<std::string> request_work_tree(const GitRun& git, std::string_view dir);

}  // namespace quarvel::git
