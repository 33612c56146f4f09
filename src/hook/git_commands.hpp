#pragma once
// The names of git's own commands: git runs them before any alias of the same name, and installs each as a
// dashed program ("git-commit") on its exec path.

#include <string_view>

namespace quarvel::hook {

[[nodiscard]] bool is_git_command_name(std::string_view name);

}  // namespace quarvel::hook
