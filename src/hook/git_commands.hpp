#pragma once
// The names of the installed git's own commands: git runs one of them before any alias of the same name,
// and installs each as a dashed program ("git-commit"). Asked of the git that will run (its own list of
// built-in commands and of the programs on its exec path and PATH), once per git program, and kept.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "git/runner.hpp"
#include "util/types.hpp"

namespace quarvel::hook {

// The names of a git's own commands; null when they could not be asked.
using GitCommandNames = std::shared_ptr<const StringSet>;

// The installed git's own commands: asked the first time for each git program (found as every git child
// is), then kept for the life of the process. `ask` runs the question (none: through the git runner).
using AskGitCommands = std::function<std::optional<std::string>()>;
[[nodiscard]] GitCommandNames installed_git_commands(const git::GitRun& git, const AskGitCommands& ask = {});

// The names of a listing of git's own commands, one a line.
[[nodiscard]] GitCommandNames parse_git_command_names(std::string_view listing);

}  // namespace quarvel::hook
