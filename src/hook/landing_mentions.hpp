#pragma once
// Two quick tests on the raw text of a shell command line: whether it speaks of a git command that records
// or publishes work, and whether such a command sits where the command parser cannot follow it (command
// substitution, backticks, eval, or the quoted script of a nested "sh -c").

#include <string_view>

namespace quarvel::hook {

// The git subcommands that record or publish work: "push", "merge", "commit", "revert", "cherry-pick".
[[nodiscard]] bool is_landing_subcommand(std::string_view name);
// The word "git" and, anywhere else, one of "push", "merge", "commit", "revert", "cherry-pick".
[[nodiscard]] bool mentions_landing_git_command(std::string_view text);
// Whether the text names git: a word "git" or one that begins with "git-" (a git program), where a word is a
// run of alphanumeric characters, "-", "_" and "." (so ".git/config" and "test_git.py" name no git).
[[nodiscard]] bool names_git(std::string_view text);
// A substitution, backtick run, eval statement or "-c" script that mentions a landing git command.
[[nodiscard]] bool has_unsupported_shell_syntax(std::string_view text);

}  // namespace quarvel::hook
