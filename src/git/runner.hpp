// The git child-process runner: command lines and environment of every git child, running a child to
// completion under a deadline and the request's cancellation, draining its output pipes without ever
// blocking it, killing it with its whole process group, and turning a failing command into one line.
//
// A repository is untrusted input. Every git child is started by spawn_git, which applies the settings
// below to it whatever the caller built, so that no present or future caller can forget them:
//  - "git -c <each of GIT_CHILD_CONFIG> ..." before the caller's arguments: no fsmonitor, no hooks, no
//    submodule recursion (a submodule's change is its commit line), no transport (a partial clone's
//    missing object is an error, never a lazy fetch), no index write-back;
//  - the environment of GIT_CHILD_ENV_REMOVE(_PREFIXES) / GIT_CHILD_ENV_SET (no inherited variable that
//    points git at another repository, configuration or trace file, no terminal prompt, no optional locks,
//    no protocol allowed);
//  - "diff", "log" and "show" get "--no-ext-diff --no-textconv", "log" and "show" "--no-show-signature",
//    and every diff that can look at a submodule's work tree "--ignore-submodules=dirty" (added at spawn
//    when the caller did not pass them);
//  - a subcommand that can read work-tree files or blobs through the filters of ".gitattributes" first
//    asks git which filter drivers are configured and runs with each driver's clean, smudge and process
//    commands emptied (filter_guard_config); the drivers are asked once per request and repository (the
//    answer is kept in the request's services, never across requests);
//  - the object folders of the request (the private store its staged tree was written to, see
//    git/range.hpp) are alternates of the child (GIT_ALTERNATE_OBJECT_DIRECTORIES), unless the caller
//    chose the child's object stores itself;
//  - the child is the leader of its own process group, killed as a whole at the deadline or on cancel,
//    and receives SIGKILL when the thread that started it ends (the host process dying included).
// Standard input is the null device unless the caller chooses a file or a pipe.
// Callers put "--end-of-options" before revisions and "--" before paths, and check every revision with
// validate_revision (git/range.hpp) and every path with validate_repo_paths (git/changes.hpp) first.
// Global options before the subcommand take their values in the "--opt=value" form (only "-c" and "-C"
// take a separate value), so that the subcommand is recognised.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "util/request_services.hpp"
#include "util/stop_token.hpp"

namespace quarvel::git {

using GitClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// The request a git child runs for.

// What every git call of a request is handed: the request's stop token, which bounds each child (its git
// time-out, its git-child deadline and its cancellation) and takes the limit reasons git reads record, and
// the request's services (the answers it keeps, the object folders its children read, its source).
struct GitRun {
    StopToken& stop;
    RequestServices& services;
};

// How long a background child may finish on its own at the end of a run.
inline constexpr uint64_t GIT_CHILD_GRACE_SECS = 2;
// Standard error is kept up to this many bytes (and always drained).
inline constexpr size_t GIT_STDERR_CAP = 65536;

// ---------------------------------------------------------------------------------------------------
// Bounds.

// The bound of one git wait: a deadline (none: unbounded), the cancel flag it observes (none: no
// cancellation), and the git time-out in seconds it was made from (what a Timeout error reports).
struct GitBound {
    std::optional<GitClock::time_point> deadline;
    std::shared_ptr<const std::atomic<bool>> cancel;
    uint64_t timeout_secs = DEFAULT_GIT_TIMEOUT_SECS;

    [[nodiscard]] bool cancelled() const noexcept { return cancel && cancel->load(std::memory_order_acquire); }
    [[nodiscard]] bool expired(GitClock::time_point now = GitClock::now()) const noexcept {
        return deadline && now >= *deadline;
    }
};

// now + seconds, or none when the sum would overflow the clock.
[[nodiscard]] std::optional<GitClock::time_point> deadline_after_secs(uint64_t secs,
                                                                      GitClock::time_point now = GitClock::now());

// Combines a git time-out with a run's git-child deadline and cancel flag: the deadline is the earlier of
// now + timeout_secs and run_deadline (when only one exists, that one).
[[nodiscard]] GitBound make_git_bound(uint64_t timeout_secs, std::optional<GitClock::time_point> run_deadline,
                                      std::shared_ptr<const std::atomic<bool>> cancel);

// The bound of a git child of the request of `stop` started now: its git time-out, git-child deadline and
// cancel flag.
[[nodiscard]] GitBound git_bound(const StopToken& stop);

// ---------------------------------------------------------------------------------------------------
// Commands and children.

enum class GitStdio : uint8_t {
    Null,   // the null device
    Piped,  // a pipe to/from the parent
    File,   // (standard input only) an already opened file descriptor, see GitCommand::stdin_file
};

struct GitCommand {
    std::string program = "git";
    std::vector<std::string> args;  // after the program name
    // Environment names removed from the inherited environment, and entries set (applied in this order:
    // removals, then sets; a set of a removed name puts it back).
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
    GitStdio stdin_mode = GitStdio::Null;
    GitStdio stdout_mode = GitStdio::Null;
    GitStdio stderr_mode = GitStdio::Null;
    int stdin_file = -1;  // with GitStdio::File: duplicated onto the child's standard input (not closed)
    bool own_process_group = true;

    GitCommand& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    template <class Range>
    GitCommand& append(const Range& r) {
        for (const auto& a : r) args.emplace_back(a);
        return *this;
    }
    GitCommand& env(std::string name, std::string value);
};

// ---------------------------------------------------------------------------------------------------
// What every git child runs with (applied by spawn_git).

// "-c" settings of every git child, in this order, before the caller's arguments.
inline constexpr std::array<std::string_view, 8> GIT_CHILD_CONFIG = {
    "core.fsmonitor=false",           // no file-system monitor program
    "core.quotePath=true",            // git's default, fixed: every parser sees names in one form
    "core.hooksPath=/dev/null",       // no hook: nothing can exist below the null device
    "submodule.recurse=false",        // never step into a submodule ...
    "diff.submodule=short",           // ... a submodule's change is its commit line
    "status.submoduleSummary=false",  //
    "protocol.allow=never",           // no transport, so no lazy fetch of a partial clone's objects
    "core.splitIndex=false",          // a scratch index never writes shared index files into .git
};
// Environment names removed from every child (a caller's env_set may put one back, e.g. GIT_INDEX_FILE
// for the scratch index). The calling process may hold them without meaning to (it runs inside a git hook,
// alias or "git -c" wrapper), and each makes git read another repository, other configuration or other
// rules than the repository's own: the names git itself clears when it moves to another repository ("git
// rev-parse --local-env-vars"), the attributes source, the pathspec modes and the diff options. The
// configuration git reads on its command line is then the engine's alone, so its settings are the last
// configuration git reads. The user's own configuration files (HOME, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL,
// GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM) are read as before.
inline constexpr std::array<std::string_view, 25> GIT_CHILD_ENV_REMOVE = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_QUARANTINE_PATH",
    "GIT_GRAFT_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_SHALLOW_FILE",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_CONFIG",             // the file "git config" reads in place of the repository's configuration
    "GIT_CONFIG_PARAMETERS",  // "git -c" settings of the caller's git
    "GIT_CONFIG_COUNT",       // and its GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n> (GIT_CHILD_ENV_REMOVE_PREFIXES)
    "GIT_ATTR_SOURCE",        // attributes read from a tree the caller chose
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
    "GIT_DIFF_OPTS",
    "GIT_EXTERNAL_DIFF",
};
// Every environment name with one of these beginnings is removed from every child as well: the keys and
// values of the caller's configuration list, and git's trace outputs (GIT_TRACE, GIT_TRACE2_EVENT,
// GIT_TRACE_PACKET, ...), which would make every child write where the caller pointed them.
inline constexpr std::array<std::string_view, 3> GIT_CHILD_ENV_REMOVE_PREFIXES = {"GIT_CONFIG_KEY_",
                                                                                  "GIT_CONFIG_VALUE_", "GIT_TRACE"};

// True when a variable of that name in the calling process is not passed to a git child.
[[nodiscard]] bool removed_from_git_children(std::string_view name) noexcept;
// Environment entries set on every child. The empty protocol list allows no transport at all, also in
// the git children that git itself starts (the protocol setting above covers only configuration).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> GIT_CHILD_ENV_SET = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},  // a diff never refreshes (writes) the repository's index
    {"GIT_ALLOW_PROTOCOL", ""},
    {"GIT_NO_LAZY_FETCH", "1"},   // the direct switch where git has it (2.44 and later)
}};
// The filter-driver keys emptied for every configured driver, and the one set to false.
inline constexpr std::array<std::string_view, 3> GIT_FILTER_COMMAND_KEYS = {"clean", "smudge", "process"};

// True when the subcommand cannot run a ".gitattributes" filter (it never converts work-tree files or
// blobs), so spawn_git does not ask for the filter drivers first.
[[nodiscard]] bool subcommand_runs_no_filter(std::string_view subcommand) noexcept;

// The configuration entries (name, value) that switch off the given filter drivers: for each driver its
// clean, smudge and process commands set to the empty text and "required" to false.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> filter_guard_config(
    std::span<const std::string> drivers);

// The driver names of "git config -z --name-only --get-regexp ^filter\." output (sorted, unique).
[[nodiscard]] std::vector<std::string> parse_filter_drivers(std::string_view config_names);

// The value of GIT_ALTERNATE_OBJECT_DIRECTORIES naming these folders: each quoted the C way (so that a ':' or
// a quote in a path neither splits nor changes it), joined by ':'.
[[nodiscard]] std::string alternate_object_directories(std::span<const std::string> folders);

// The argument vector (program first) and environment spawn_git gives a command, without the filter
// guard (which needs git to answer). For tests and diagnostics. The environment is the request's
// (`environment`), with the removals and settings above.
[[nodiscard]] std::vector<std::string> child_argv(const GitCommand& cmd);
[[nodiscard]] std::vector<std::string> child_environment(const EnvironmentSnapshot& environment, const GitCommand& cmd,
                                                         std::span<const std::pair<std::string, std::string>> config = {});

// The command every git child starts from: "git", "-C", repo; standard input on the null device; a new
// process group. Standard output and error are left on the null device for the caller to choose.
// spawn_git puts the settings above in front.
[[nodiscard]] GitCommand git_command(std::string_view repo);
// The same without "-C" (the scratch repository's "init").
[[nodiscard]] GitCommand git_command_no_repo();

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// A spawned child. The destructor of a child that was not reaped kills its process group and reaps it
// (bounded to 2 seconds), so no child outlives its owner.
class GitChild {
public:
    GitChild() = default;
    GitChild(GitChild&& o) noexcept { *this = std::move(o); }
    GitChild& operator=(GitChild&& o) noexcept;
    GitChild(const GitChild&) = delete;
    GitChild& operator=(const GitChild&) = delete;
    ~GitChild();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The raw wait status once reaped.
    [[nodiscard]] int wait_status() const noexcept { return status_; }

    // Pipe ends of the parent (invalid when that stream was not piped). Take them to own them.
    UniqueFd stdin_pipe;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;

    // Waits up to `timeout` for the child to exit; true when it has exited (and is now reaped), false when
    // it is still running. An error of the wait itself is returned as Io.
    GitResult<bool> wait_for(std::chrono::milliseconds timeout);

private:
    friend GitResult<GitChild> spawn_git(const GitRun& git, const GitCommand& cmd);
    friend void kill_git_child(GitChild& child) noexcept;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool reaped_ = true;
    bool group_leader_ = false;
    int status_ = 0;
};

// Spawns the command with the settings above for the request of `git`. A spawn failure is Io carrying the
// system error (ENOENT when git is not found); the filter-driver query of a git subcommand that needs it
// runs first under the request's bound, and its failure is the result.
[[nodiscard]] GitResult<GitChild> spawn_git(const GitRun& git, const GitCommand& cmd);

// The result of a finished child: the raw wait status (0: exited normally with code 0), standard output,
// and standard error (at most GIT_STDERR_CAP bytes).
struct GitOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs a spawned child to completion, reading its piped standard output (whole) and standard error
// (capped) on reader threads. The deadline and the cancel flag are checked at least every 100 ms, while
// the child runs and while its output is collected; on cancel the child's process group is killed and
// reaped and the result is Cancelled, at the deadline Timeout carrying the bound's timeout_secs. Every reader
// thread is stopped and joined and the child is reaped (or killed and reaped) before this returns.
[[nodiscard]] GitResult<GitOutput> wait_git_output(GitChild child, const GitBound& bound);

// How many git children this process has started (for tests and diagnostics).
[[nodiscard]] uint64_t spawned_git_children() noexcept;

// Ends a child and everything in its process group, then reaps it (waiting at most 2 seconds). Never fails.
void kill_git_child(GitChild& child) noexcept;

// Ends a background child at the end of a run: its standard input is closed first so that it can finish
// on its own; with a bound it may run until min(deadline, now + GIT_CHILD_GRACE_SECS) unless the bound is
// already cancelled or expired; without a bound (or when it does not exit in time) it is killed. All its
// pipes are closed. Nothing is reported.
void finish_git_child(GitChild child, const std::optional<GitBound>& bound) noexcept;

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

// Asks git questions side by side: each runs on a thread of its own (each question carries the request it
// asks for, so that what it asks is kept for the request), and this returns when all are answered. A question that throws is dropped: questions asked this way are only asked ahead, and the
// reading that needs an answer asks again when none was kept. Each question is a git child that its thread
// only waits for, so a thread of its own (not a pool worker, which may be busy) lets the children start at
// once and the system share the cores among them.
void ask_side_by_side(std::span<const std::function<void()>> questions);
void ask_side_by_side(std::initializer_list<std::function<void()>> questions);

// Feeds bytes to a child's standard input: writes everything (retrying interrupted writes; a write that
// accepts 0 bytes is an Io "write zero"), then closes the pipe.
[[nodiscard]] GitStatus write_child_stdin(UniqueFd pipe, std::string bytes);

// The ancestor directories of a '/'-separated relative path, deepest first: a/b/c.txt gives a/b, a.
[[nodiscard]] std::vector<std::string> path_ancestors(std::string_view relative_path);

// Splits a text at every NUL, dropping empty pieces.
[[nodiscard]] std::vector<std::string> split_nul_nonempty(std::string_view text);

// The git run of a request: its stop token and its services.
[[nodiscard]] inline GitRun git_of(Request& request) { return GitRun{request.stop, request.services}; }

}  // namespace quarvel::git
