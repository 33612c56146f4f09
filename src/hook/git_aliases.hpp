#pragma once
// Git aliases read as the commands they stand for. An alias comes from "-c alias.NAME=VALUE" on the git
// command line or from the configuration git reads in the command's directory, and git runs its own
// commands before any alias of the same name. A plain alias's words take the alias's place in front of the
// arguments (an alias may name another one; git refuses a chain that leads back to an alias in it, and a
// chain that runs too long is not followed: its record is one only a run could name, as is an alias whose
// configuration cannot be asked). Whether a name is git's own command is asked of the git that runs
// (git_commands.hpp).
// A shell alias ("!…") is never run: its text, followed by the arguments, is read as a shell command line
// whose invocations take the alias's place, in the alias's directory.
// Then each git command is read against the list of what the gate reads (git_options.hpp): one off the list,
// or given configuration, environment or files the gate does not model, is a record only a run could tell.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.hpp"
#include "hook/git_commands.hpp"
#include "hook/shell_parse.hpp"
#include "util/stop_token.hpp"

namespace quarvel::hook {

// A command line as the hook reads it.
struct CommandLine {
    std::vector<ShellCommand> records;  // parse_shell_command's records, every alias replaced
    std::string shell_alias_text;       // the command lines of the shell aliases met, each ended by a line feed

    // Whether a record is a landing command, one only a shell run could tell or one that commits the index
    // (index_commit_records).
    [[nodiscard]] bool lands() const;
    // Whether a record is a landing command or one that commits the index: what the gate and the review
    // after the event judge.
    [[nodiscard]] bool lands_judged() const;
    // Whether a record is one only a shell run could tell.
    [[nodiscard]] bool has_unread() const;
    // What the first such record holds that the reader did not read.
    [[nodiscard]] UnreadKind unread_kind() const;
    // Whether the line opens a pull request ("gh pr create").
    [[nodiscard]] bool creates_pr() const;
};

// The value of an alias (its lower-case name) in the configuration git reads in a directory; none when
// there is no such alias.
using RepositoryAlias = std::function<std::optional<std::string>(const std::string& dir, const std::string& name)>;

// Asks "git config --get alias.NAME" in the directory through the git runner.
[[nodiscard]] std::optional<std::string> read_repository_alias(const git::GitRun& git, const std::string& dir, const std::string& name);

// What the git that runs knows: its aliases in a directory, and its own commands (asked when a record first
// needs them; null: they could not be asked, so an alias of any name may stand for one or not).
struct InstalledGit {
    RepositoryAlias alias;
    std::function<GitCommandNames()> commands;
};

// The records of the command line with their aliases replaced and each git command read. `cwd` is the
// directory the line starts in (none: only the aliases given on the command line are known). Each directory
// and name is asked once; the asking stops at `stop`'s deadline or cancellation, leaving the rest as
// written.
// `strict`: parse_shell_command's strict reading.
[[nodiscard]] CommandLine read_command_line(StopToken& stop, std::string_view command, const std::optional<std::string>& cwd,
                                            const InstalledGit& git, bool strict = false);

}  // namespace quarvel::hook
