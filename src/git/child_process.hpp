// A git child as a process: starting it from a prepared argument vector and environment, running it to
// completion under a deadline and the request's cancellation, draining its output pipes without ever
// blocking it, feeding its standard input, killing it with its whole process group, and ending a
// background child at the end of a run.
//
// Nothing here decides what a child runs with: the command line, the environment and the places the
// program is looked for come prepared (git/child_settings.hpp builds them, git/runner.hpp's spawn_git
// applies them). The child is the leader of its own process group when asked, killed as a whole at the
// deadline or on cancel, and receives SIGKILL when the thread that started it ends (the host process
// dying included).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "util/stop_token.hpp"
#include "util/unique_fd.hpp"

namespace quarvel::git {

using GitClock = std::chrono::steady_clock;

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
// Children.

enum class GitStdio : uint8_t {
    Null,   // the null device
    Piped,  // a pipe to/from the parent
    File,   // (standard input only) an already opened file descriptor, see ChildLaunch::stdin_file
};

using quarvel::UniqueFd;  // an owned file descriptor

// What a child is started with, prepared: the paths its program is tried at (in order, as execvp tries
// the folders of PATH), its argument vector (program first) and its whole environment, how its standard
// streams are connected, and whether it leads a process group of its own.
struct ChildLaunch {
    std::vector<std::string> candidates;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    GitStdio stdin_mode = GitStdio::Null;
    GitStdio stdout_mode = GitStdio::Null;
    GitStdio stderr_mode = GitStdio::Null;
    int stdin_file = -1;  // with GitStdio::File: duplicated onto the child's standard input (not closed)
    bool own_process_group = true;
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
    // The descriptor that becomes readable when the child exits (its process descriptor), or -1 when the
    // system gave none.
    [[nodiscard]] int exit_descriptor() const noexcept { return reaped_ ? -1 : pidfd_.get(); }

private:
    friend GitResult<GitChild> spawn_child(ChildLaunch launch);
    friend void kill_git_child(GitChild& child) noexcept;
    friend void signal_git_child_end(GitChild& child) noexcept;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool reaped_ = true;
    bool group_leader_ = false;
    int status_ = 0;
};

// Starts the prepared child. A failure to start it is Io carrying the system error (ENOENT when the
// program is at none of its candidate paths).
[[nodiscard]] GitResult<GitChild> spawn_child(ChildLaunch launch);

// The result of a finished child: the raw wait status (0: exited normally with code 0), standard output,
// and standard error (at most GIT_STDERR_CAP bytes).
struct GitOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs a spawned child to completion, reading its piped standard output (whole) and standard error
// (capped) on the calling thread as they arrive, both drained to their end. The deadline and the cancel
// flag are checked at least every 100 ms, while the child runs and while its output is collected; on
// cancel the child's process group is killed and reaped and the result is Cancelled, at the deadline
// Timeout carrying the bound's timeout_secs. No thread is started, and the child is reaped (or killed and
// reaped) before this returns.
[[nodiscard]] GitResult<GitOutput> wait_git_output(GitChild child, const GitBound& bound);

// wait_git_output for a child whose standard input is piped (`child.stdin_pipe`): `input` is written to it
// by a thread of its own while the output is drained, so that neither side can fill its pipe and stall (a
// child that ends early makes the write fail instead of blocking), and the pipe is closed after it. The
// writer is joined on every way out; what it threw (a failed allocation) is thrown here.
[[nodiscard]] GitResult<GitOutput> wait_git_output_feeding(GitChild child, std::string input, const GitBound& bound);

// How many git children this process has started (for tests and diagnostics).
[[nodiscard]] uint64_t spawned_git_children() noexcept;

// Ends a child and everything in its process group, then reaps it (waiting at most 2 seconds). Never fails.
void kill_git_child(GitChild& child) noexcept;
// Sends a child and its process group the end without waiting: children sent it together end side by side,
// and kill_git_child then reaps each without waiting for its end alone.
void signal_git_child_end(GitChild& child) noexcept;

// Ends a background child at the end of a run: its standard input is closed first so that it can finish
// on its own; with a bound it may run until min(deadline, now + GIT_CHILD_GRACE_SECS) unless the bound is
// already cancelled or expired; without a bound (or when it does not exit in time) it is killed. All its
// pipes are closed. Nothing is reported.
void finish_git_child(GitChild child, const std::optional<GitBound>& bound) noexcept;

// Feeds bytes to a child's standard input: writes everything (retrying interrupted writes; a write that
// accepts 0 bytes is an Io "write zero"), then closes the pipe.
[[nodiscard]] GitStatus write_child_stdin(UniqueFd pipe, std::string bytes);

// Makes the next `count` feeds of a child's standard input fail as if no memory were left (tests).
void fail_stdin_feeds_for_tests(uint32_t count) noexcept;

}  // namespace quarvel::git
