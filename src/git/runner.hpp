// The git child-process runner, the front every caller of git uses: a command (git/child_settings.hpp)
// is started by spawn_git with everything a git child may see applied to it, run to completion through the
// process layer (git/child_process.hpp), and a failing command turned into one line. The convenience
// runners keep the answers of read-only questions for the request that asked them.
//
// A repository is untrusted input: every git child is started by spawn_git, whatever the caller built, so
// that no present or future caller can forget the settings. A subcommand that can read work-tree files or
// blobs through the filters of ".gitattributes" first asks git which filter drivers are configured and runs
// with each driver's commands emptied; the drivers are asked once per request and repository (the answer
// is kept in the request's services, never across requests).
// Callers put "--end-of-options" before revisions and "--" before paths, and check every revision with
// validate_revision (git/range.hpp) and every path with validate_repo_paths (git/changes.hpp) first.
// Global options before the subcommand take their values in the "--opt=value" form (only "-c" and "-C"
// take a separate value), so that the subcommand is recognised.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/child_process.hpp"
#include "git/child_settings.hpp"
#include "git/error.hpp"
#include "util/request_services.hpp"
#include "util/stop_token.hpp"

namespace quarvel::git {

// ---------------------------------------------------------------------------------------------------
// The request a git child runs for.

// What every git call of a request is handed: the request's stop token, which bounds each child (its git
// time-out, its git-child deadline and its cancellation) and takes the limit reasons git reads record, and
// the request's services (the answers it keeps, the object folders its children read, its source).
struct GitRun {
    StopToken& stop;
    RequestServices& services;
};

// Spawns the command with the settings of git/child_settings.hpp for the request of `git`. A spawn failure
// is Io carrying the system error (ENOENT when git is not found); the filter-driver query of a git
// subcommand that needs it runs first under the request's bound, and its failure is the result.
[[nodiscard]] GitResult<GitChild> spawn_git(const GitRun& git, const GitCommand& cmd);

// The one-line CommandFailed error of a failing command; may run "rev-parse --is-shallow-repository" once
// to add the shallow-clone hint after an "unknown revision".
[[nodiscard]] GitError git_failure_message(const GitRun& git, std::string_view repo, std::span<const std::string> args,
                                           std::string_view stderr_text);

// The convenience runners below ask each question once per request: a finished answer of a read-only query
// (cat-file, diff, log, ls-files, ls-tree, merge-base, rev-list, rev-parse with standard input on the null
// device) is kept in the request's services, and the same command line with the same environment changes
// gets it again without a new child.
//
// Runs git in `repo` with the arguments; returns standard output decoded as UTF-8 (invalid sequences
// replaced), not trimmed. "git not found" is CommandFailed "git is not installed or not in PATH".
[[nodiscard]] GitResult<std::string> run_git(const GitRun& git, std::string_view repo, std::span<const std::string> args);
[[nodiscard]] GitResult<std::string> run_git(const GitRun& git, std::string_view repo, std::initializer_list<std::string_view> args);
// How much of git's whole output a reader takes: the length of its head (at most the output's size).
using OutputHead = std::function<size_t(std::string_view output)>;
// run_git handing on only the head of git's output that `head` measures (nothing: a question asked ahead
// whose answer is only to be kept); the whole answer is still what the request keeps. A long answer (a
// patch of tens of megabytes) is then neither copied nor checked whole for a reader that needs its start.
[[nodiscard]] GitResult<std::string> run_git_head(const GitRun& git, std::string_view repo, std::span<const std::string> args,
                                                  const OutputHead& head);
// Runs git in `repo` and returns the finished child whatever its exit status (the caller reads the status
// and standard error itself); fails only when git cannot be run, times out or is cancelled.
[[nodiscard]] GitResult<GitOutput> run_git_output(const GitRun& git, std::string_view repo, std::span<const std::string> args);
// run_git with standard output returned as the bytes git wrote (for "-z" listings whose names must keep
// their exact bytes).
[[nodiscard]] GitResult<std::string> run_git_bytes(const GitRun& git, std::string_view repo, std::span<const std::string> args);
// Keeps `out` for the request as git's answer, exit status 0 and nothing
// on standard error, to the question of `args` in `repo`, for a caller that knows that answer from git's
// answer to another question. An answer already kept (or being asked) stays.
void keep_git_answer(const GitRun& git, std::string_view repo, std::span<const std::string> args, std::string out);
// run_git_bytes, then the output split at every NUL with empty pieces dropped: a "-z" listing's names keep
// the bytes git gave them, so that each still names its file.
[[nodiscard]] GitResult<std::vector<std::string>> run_git_nul_separated(const GitRun& git, std::string_view repo,
                                                                        std::span<const std::string> args);
[[nodiscard]] GitResult<std::vector<std::string>> run_git_nul_separated(
    const GitRun& git, std::string_view repo, std::initializer_list<std::string_view> args);
// Like run_git, except that exit code 1 with an empty standard error is "no match" (the empty text), and
// every spawn failure is Io.
[[nodiscard]] GitResult<std::string> run_git_grep(const GitRun& git, std::string_view repo, std::span<const std::string> args);
// Where the objects that a command against a scratch index writes go: `folder`, a private one, with the
// repository's store (`repository`) read as its alternate.
struct ScratchObjects {
    std::string folder;
    std::string repository;
};
// git run in `dir` with GIT_INDEX_FILE set to `index_file` and its object store moved to `objects`; every
// spawn failure is Io.
[[nodiscard]] GitResult<std::string> run_git_with_index_file(const GitRun& git, std::string_view dir, std::string_view index_file,
                                                             const ScratchObjects& objects,
                                                             std::span<const std::string> args);

// Splits a text at every NUL, dropping empty pieces.
[[nodiscard]] std::vector<std::string> split_nul_nonempty(std::string_view text);

// The git run of a request: its stop token and its services.
[[nodiscard]] inline GitRun git_of(Request& request) { return GitRun{request.stop, request.services}; }

}  // namespace quarvel::git
