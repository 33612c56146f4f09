#pragma once
// The git, gh and search-tool invocations of a shell command line, each with the directory it runs in.
// Follows sequences, pipelines, subshell parentheses, cd/pushd/popd (and where the line goes on when one
// of them fails), variables assigned earlier in the line, "~", git's "-C", "--git-dir" and "--work-tree"
// and the GIT_DIR and GIT_WORK_TREE it is given, git's dashed programs ("git-commit"), and the commands of
// command substitutions; a directory it cannot know is reported as unresolved, never guessed, and so is a
// command only a shell run could name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/types.hpp"

namespace quarvel::hook {

struct ShellCommand {
    // git: the subcommand ("git grep" for git's grep); gh: "gh " + subcommand; rg/ag/ack/grep/egrep/fgrep: "grep".
    std::string name;
    std::vector<std::string> args;       // words after the subcommand up to the next separator, no redirect markers
    std::optional<std::string> dir;      // absent: the directory the line starts in; else absolute or relative to it
    bool output_diverted = false;        // redirected to a file, or piped onward
    bool dir_unresolved = false;         // git/gh only: the directory cannot be known
    std::vector<std::string> config;     // git only: the values of its "-c" options, in order
    // git/gh: the other directories it may run in, a cd before it having failed (absent: the starting one).
    std::vector<std::optional<std::string>> other_dirs;
    // What runs is only known to a shell run: the subcommand or the program is made by an expansion, a glob or
    // a brace, a text naming git is handed to a shell, eval, xargs or an interpreter, a shell reads its script
    // from a pipe, here-document or here-string, or git is given an alias or configuration the line writes.
    // Such a record has the empty name (its arguments: the words of the command), or the subcommand as written.
    bool command_unresolved = false;
};

using ShellVariables = StringMap<std::string>;

// The records in order of appearance, those of each command substitution before the command that holds it;
// never fails. A command only a shell run could name (a program or subcommand made by an expansion, a glob or
// a brace, a text handed to eval, xargs, a shell or an interpreter, an alias or configuration the line writes,
// a substitution nested too deep) gives a record with `command_unresolved` when the line names git
// (landing_mentions.hpp) or is run by git itself (`run_by_git`: a shell alias), and none otherwise.
[[nodiscard]] std::vector<ShellCommand> parse_shell_command(std::string_view command, bool run_by_git = false);

// "$NAME" and "${NAME}" replaced by their values from the map; unknown references stay as written.
[[nodiscard]] std::string expand_shell_variables(std::string_view text, const ShellVariables& variables);
// "~" and "~/…" with HOME (trailing "/" removed); anything else, or HOME unset, unchanged.
[[nodiscard]] std::string expand_tilde(std::string_view text);
// The path alone when the base is absent or the path is absolute; else base (without trailing "/") + "/" + path.
[[nodiscard]] std::string join_command_dir(const std::optional<std::string>& base, std::string_view path);

// True for the operator tokens that end a command: "&&", "||", "|&", "&", ";", "|", "(" and ")".
[[nodiscard]] bool is_shell_separator(std::string_view token);

}  // namespace quarvel::hook
