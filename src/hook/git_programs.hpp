#pragma once
// The programs git runs for a git command the gate reads whole: the hooks it runs (in core.hooksPath or the
// repository's hooks folder; samples are no hooks, and a file that is not executable git passes over) and the
// programs its settings name (git/program_settings.hpp: a file-system monitor other than a boolean, an
// external diff, a diff driver or filter an attributes file names, an upload-pack, a manual viewer, ...), read
// as the git that will run reads them: every scope of its configuration with the files they include, and the
// variables of the environment. None of them is run. Each is read by the same reader and lists as the line:
// a shell script (a file starting "#!" and naming sh, bash or dash, or no "#!" at all) read whole and silent,
// where every program it runs is on the reader's lists, keeps the command read; another language, a binary,
// a sourced file, a program off the lists, or a file of them the line itself writes, moves or removes before
// the command makes the command a record only a run could tell (UnreadKind::Setting).
// Where no setting names a program and no hook the command runs exists (the everyday repository), the
// configuration files are read and the hooks folder listed, and git is not asked.

#include <cstdint>
#include <optional>
#include <string>

#include "git/runner.hpp"
#include "hook/git_aliases.hpp"

namespace quarvel::hook {

// Reads what git runs for each read-whole git command of the line, which starts in `cwd` (none: nothing is
// known of where it runs, so each such command is unread).
void read_git_programs(const git::GitRun& git, CommandLine& line, const std::optional<std::string>& cwd,
                       const InstalledGit& installed);

// The next `count` readings of a line fail as if no memory were left.
void fail_program_readings_for_tests(uint32_t count) noexcept;

}  // namespace quarvel::hook
