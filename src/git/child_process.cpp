#include "git/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "util/engine_thread.hpp"
#include "util/fibers.hpp"
#include "util/injected_failures.hpp"

namespace quarvel::git {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------
// Bounds.

std::optional<GitClock::time_point> deadline_after_secs(uint64_t secs, GitClock::time_point now) {
    using Rep = GitClock::duration::rep;
    const auto max_rep = std::numeric_limits<Rep>::max();
    constexpr Rep per_sec = std::chrono::duration_cast<GitClock::duration>(1s).count();
    if (secs > static_cast<uint64_t>(max_rep / per_sec)) return std::nullopt;
    Rep add = static_cast<Rep>(secs) * per_sec;
    Rep base = now.time_since_epoch().count();
    if (base > 0 && add > max_rep - base) return std::nullopt;
    return now + GitClock::duration(add);
}

GitBound make_git_bound(uint64_t timeout_secs, std::optional<GitClock::time_point> run_deadline,
                        std::shared_ptr<const std::atomic<bool>> cancel) {
    GitBound b;
    b.cancel = std::move(cancel);
    b.timeout_secs = timeout_secs;
    auto own = deadline_after_secs(timeout_secs);
    if (own && run_deadline) {
        b.deadline = std::min(*own, *run_deadline);
    } else if (own) {
        b.deadline = own;
    } else {
        b.deadline = run_deadline;
    }
    return b;
}

GitBound git_bound(const StopToken& stop) {
    const CancelStatePtr& state = stop.cancel_state();
    std::shared_ptr<const std::atomic<bool>> flag;
    if (state) flag = std::shared_ptr<const std::atomic<bool>>(state, &state->cancelled);
    return make_git_bound(stop.git_timeout_secs(), stop.child_deadline(), std::move(flag));
}

// ---------------------------------------------------------------------------------------------------
// Spawning.

namespace {

std::atomic<uint64_t> g_spawned_children{0};

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

// A descriptor of the child's side numbered 3 or higher, so that putting it on 0, 1 or 2 never meets
// itself (a host that closed its standard streams hands out those numbers).
int lift_above_stdio(UniqueFd& fd) {
    if (!fd || fd.get() > 2) return 0;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

// What the child does between vfork and exec, prepared by the parent: until it execs, the child runs on
// the parent's memory and stack, so it only makes raw system calls (no allocation, no locks, nothing the
// sanitizers intercept).
struct ExecPlan {
    std::vector<char*> argv;
    std::vector<char*> envp;
    int fd_for[3] = {-1, -1, -1};  // what goes on standard input, output and error
    bool new_group = false;
    pid_t parent = 0;
    int report_fd = -1;  // the exec error is written here; close-on-exec
    std::vector<const char*> candidate_ptrs;  // program paths, tried in order
};

// The kernel's sigaction layout (rt_sigaction takes it, not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

__attribute__((noreturn, noinline, no_sanitize("address", "thread", "undefined"))) void exec_child(
    const ExecPlan& plan) noexcept {
    // Default handling for every signal (a handler of the host must never run in the child), then
    // nothing blocked.
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (long s = 1; s < 65; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof(uint64_t));
    }
    uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
    int err = 0;
    if (plan.new_group && ::syscall(SYS_setpgid, 0, 0) != 0) err = errno;
    // Dies with the thread that started it; a parent that is already gone cannot be waited for.
    if (err == 0 && ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) err = errno;
    if (err == 0 && ::syscall(SYS_getppid) != plan.parent) err = ESRCH;
    for (int target = 0; target < 3 && err == 0; ++target)
        if (::syscall(SYS_dup3, plan.fd_for[target], target, 0) < 0) err = errno;
    // Every other descriptor closes at exec (the report pipe already does).
    if (err == 0 && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < 65536; ++fd)
            if (fd != plan.report_fd) ::syscall(SYS_close, fd);
    }
    if (err == 0) {
        err = ENOENT;
        for (const char* path : plan.candidate_ptrs) {
            ::syscall(SYS_execve, path, plan.argv.data(), plan.envp.data());
            // As execvp: a permission problem is remembered, a missing file tries the next directory.
            if (errno == EACCES) err = EACCES;
            else if (errno != ENOENT && errno != ENOTDIR) {
                err = errno;
                break;
            }
        }
    }
    ::syscall(SYS_write, plan.report_fd, &err, sizeof err);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

__attribute__((noinline)) pid_t vfork_exec(const ExecPlan& plan) {
    pid_t pid = ::vfork();
    if (pid == 0) exec_child(plan);
    return pid;
}

}  // namespace

GitResult<GitChild> spawn_child(ChildLaunch launch) {
    // Parent ends (kept) and child ends (closed in the parent after the spawn).
    UniqueFd in_parent, in_child, out_parent, out_child, err_parent, err_child, null_in, null_out;
    auto open_null = [](UniqueFd& fd, int flags) -> int {
        fd.reset(::open("/dev/null", flags | O_CLOEXEC));
        return fd ? lift_above_stdio(fd) : errno;
    };
    ExecPlan plan;
    int rc = 0;
    switch (launch.stdin_mode) {
        case GitStdio::Null:
            rc = open_null(null_in, O_RDONLY);
            plan.fd_for[0] = null_in.get();
            break;
        case GitStdio::File:
            if (launch.stdin_file < 0) return GitError::io(EBADF);
            if (launch.stdin_file <= 2) {
                in_child.reset(::fcntl(launch.stdin_file, F_DUPFD_CLOEXEC, 3));
                if (!in_child) rc = errno;
                plan.fd_for[0] = in_child.get();
            } else {
                plan.fd_for[0] = launch.stdin_file;
            }
            break;
        case GitStdio::Piped:
            if ((rc = make_pipe(in_child, in_parent)) == 0) rc = lift_above_stdio(in_child);
            plan.fd_for[0] = in_child.get();
            break;
    }
    if (rc != 0) return GitError::io(rc);
    auto setup_output = [&](GitStdio mode, UniqueFd& parent, UniqueFd& child) -> int {
        if (mode != GitStdio::Piped) {
            if (!null_out) {
                if (int r = open_null(null_out, O_WRONLY); r != 0) return r;
            }
            return 0;
        }
        int r = make_pipe(parent, child);
        return r != 0 ? r : lift_above_stdio(child);
    };
    if ((rc = setup_output(launch.stdout_mode, out_parent, out_child)) != 0) return GitError::io(rc);
    if ((rc = setup_output(launch.stderr_mode, err_parent, err_child)) != 0) return GitError::io(rc);
    plan.fd_for[1] = out_child ? out_child.get() : null_out.get();
    plan.fd_for[2] = err_child ? err_child.get() : null_out.get();

    for (auto& a : launch.argv) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : launch.env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    for (auto& c : launch.candidates) plan.candidate_ptrs.push_back(c.c_str());
    plan.new_group = launch.own_process_group;
    plan.parent = ::getpid();
    UniqueFd report_read, report_write;
    if ((rc = make_pipe(report_read, report_write)) != 0) return GitError::io(rc);
    plan.report_fd = report_write.get();

    // No signal is delivered between the fork and the child's own reset of every handler.
    const int saved_errno = errno;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork_exec(plan);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    if (pid < 0) return GitError::io(fork_errno);
    report_write.reset();
    // The child writes its error here or execs (closing its end): end of file means it runs.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return GitError::io(child_error);
    }

    g_spawned_children.fetch_add(1, std::memory_order_relaxed);
    GitChild child;
    child.pid_ = pid;
    child.reaped_ = false;
    child.group_leader_ = launch.own_process_group;
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) child.pidfd_.reset(pfd);
    child.stdin_pipe = std::move(in_parent);
    child.stdout_pipe = std::move(out_parent);
    child.stderr_pipe = std::move(err_parent);
    return child;
}

// ---------------------------------------------------------------------------------------------------
// Children.

GitChild& GitChild::operator=(GitChild&& o) noexcept {
    if (this != &o) {
        if (!reaped_) kill_git_child(*this);
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        reaped_ = std::exchange(o.reaped_, true);
        group_leader_ = std::exchange(o.group_leader_, false);
        status_ = o.status_;
        stdin_pipe = std::move(o.stdin_pipe);
        stdout_pipe = std::move(o.stdout_pipe);
        stderr_pipe = std::move(o.stderr_pipe);
    }
    return *this;
}

GitChild::~GitChild() {
    if (!reaped_ && pid_ > 0) kill_git_child(*this);
}

GitResult<bool> GitChild::wait_for(std::chrono::milliseconds timeout) {
    if (reaped_ || pid_ <= 0) return true;
    auto try_reap = [&]() -> GitResult<bool> {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return GitError::io(errno);
        if (r == 0) return false;
        status_ = st;
        reaped_ = true;
        return true;
    };
    const auto end = GitClock::now() + timeout;
    if (pidfd_) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - GitClock::now());
            int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
            pollfd p{pidfd_.get(), POLLIN, 0};
            int r = fibers::wait_ready(std::span(&p, 1), std::chrono::milliseconds(ms));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return GitError::io(errno);
            return try_reap();  // it exited, or the time is up (a last look costs nothing)
        }
    }
    for (;;) {
        auto r = try_reap();
        if (!r.ok() || r.value()) return r;
        auto now = GitClock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<GitClock::duration>(end - now, 2ms));
    }
}

void signal_git_child_end(GitChild& child) noexcept {
    if (child.pid_ > 0 && child.group_leader_) ::kill(-child.pid_, SIGKILL);
    if (!child.reaped_ && child.pid_ > 0) {
        if (child.pidfd_) {
            ::syscall(SYS_pidfd_send_signal, child.pidfd_.get(), SIGKILL, nullptr, 0);
        } else {
            ::kill(child.pid_, SIGKILL);
        }
    }
}

void kill_git_child(GitChild& child) noexcept {
    signal_git_child_end(child);
    if (!child.reaped_ && child.pid_ > 0) {
        auto r = child.wait_for(2000ms);
        if (!r.ok()) child.reaped_ = true;  // someone else collected it; never signal that pid again
    }
}

// ---------------------------------------------------------------------------------------------------
// Waiting for a child and its output.

namespace {

// How often a wait for a child (its exit, its output, its grace) looks at the request's cancel flag, which
// wakes no one: a cancel takes effect within this.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(10);
// Without a process descriptor the child's exit wakes no poll: it is looked for this often.
constexpr auto EXIT_LOOK = std::chrono::milliseconds(2);
// What one read of a pipe takes at most.
constexpr size_t PIPE_READ_BYTES = 65536;

// One output pipe of a child, read by the waiting thread as its bytes arrive: at most `cap` bytes are kept
// and the rest drained, so the child never blocks on a full pipe however much it writes.
struct OutputPipe {
    UniqueFd fd;
    size_t cap = 0;
    std::string bytes;

    [[nodiscard]] bool open() const noexcept { return fd.valid(); }

    // One read of what the pipe holds (a poll found it readable); end of file closes it. 0, or the error of a
    // failed read.
    int read_some(char* buffer) {
        ssize_t n;
        do {
            n = ::read(fd.get(), buffer, PIPE_READ_BYTES);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        if (n == 0) {
            fd.reset();
            return 0;
        }
        const size_t room = cap > bytes.size() ? cap - bytes.size() : 0;
        bytes.append(buffer, std::min(static_cast<size_t>(n), room));
        return 0;
    }
};

// A read end that never blocks the waiting thread (the child's end is its own descriptor).
int make_nonblocking(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

}  // namespace

GitResult<GitOutput> wait_git_output(GitChild child_in, const GitBound& bound) {
    GitChild child = std::move(child_in);
    child.stdin_pipe.reset();  // nobody else can write to it any more
    // Both pipes are read by this thread between its looks at the child, the deadline and the cancel flag: no
    // thread is started for a child (a new thread is what a process short of memory can least afford).
    OutputPipe out{std::move(child.stdout_pipe), std::numeric_limits<size_t>::max(), {}};
    OutputPipe err{std::move(child.stderr_pipe), GIT_STDERR_CAP, {}};
    for (const OutputPipe* pipe : {&out, &err}) {
        if (!pipe->open()) continue;
        if (const int e = make_nonblocking(pipe->fd); e != 0) {
            kill_git_child(child);
            return GitError::io(e);
        }
    }
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(PIPE_READ_BYTES);
    bool exited = false;
    for (;;) {
        // The child has exited and both pipes reached their end (a process outside the group may hold one
        // open past the child's exit: it is waited for under the same bound).
        if (exited && !out.open() && !err.open()) return GitOutput{child.wait_status(), std::move(out.bytes),
                                                                   std::move(err.bytes)};
        if (bound.cancelled()) {
            kill_git_child(child);
            return GitError::cancelled();
        }
        auto now = GitClock::now();
        if (bound.expired(now)) {
            kill_git_child(child);
            return GitError::timeout(bound.timeout_secs);
        }
        auto slice = GitClock::duration(CANCEL_POLL);
        if (bound.deadline) slice = std::min(slice, *bound.deadline - now);
        // One poll over the open pipes and, until the child has exited, its process descriptor (without one,
        // the exit is looked for after a short slice).
        pollfd watched[3];
        OutputPipe* read_by[2] = {nullptr, nullptr};
        nfds_t count = 0;
        for (OutputPipe* pipe : {&out, &err}) {
            if (!pipe->open()) continue;
            read_by[count] = pipe;
            watched[count++] = pollfd{pipe->fd.get(), POLLIN, 0};
        }
        const int exit_fd = exited ? -1 : child.exit_descriptor();
        const nfds_t exit_at = count;
        if (exit_fd >= 0) watched[count++] = pollfd{exit_fd, POLLIN, 0};
        if (!exited && exit_fd < 0) slice = std::min<GitClock::duration>(slice, EXIT_LOOK);
        const auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        // A child of a question asked side by side waits in one poll with the others (git/side_by_side.hpp).
        if (fibers::wait_ready(std::span(watched, count), std::chrono::milliseconds(ms)) < 0) {
            if (errno != EINTR) {
                const int e = errno;
                kill_git_child(child);
                return GitError::io(e);
            }
            continue;  // nothing was reported: look again
        }
        for (nfds_t i = 0; i < exit_at; ++i) {
            if (watched[i].revents == 0) continue;
            if (const int e = read_by[i]->read_some(buffer.get()); e != 0) {
                kill_git_child(child);
                return GitError::io(e);
            }
        }
        // The child is reaped once its process descriptor says it exited (or, without one, looked for each
        // time): a read of its output costs no look at the child.
        if (!exited && (exit_fd < 0 || watched[exit_at].revents != 0)) {
            auto reaped = child.wait_for(std::chrono::milliseconds(0));
            if (!reaped.ok()) return std::move(reaped).error();  // the child is not signalled (see wait_for)
            exited = reaped.value();
        }
    }
}

void finish_git_child(GitChild child, const std::optional<GitBound>& bound) noexcept {
    child.stdin_pipe.reset();
    if (!bound || bound->cancelled()) {
        kill_git_child(child);
    } else {
        auto now = GitClock::now();
        if (bound->expired(now)) {
            kill_git_child(child);
        } else {
            auto limit = GitClock::duration(std::chrono::seconds(GIT_CHILD_GRACE_SECS));
            if (bound->deadline) limit = std::min(limit, *bound->deadline - now);
            // The grace follows the request: a cancel that comes while the child finishes ends it at once,
            // instead of after up to the whole grace.
            const GitClock::time_point until = now + limit;
            bool exited = false;
            for (GitClock::time_point at = now; at < until && !bound->cancelled(); at = GitClock::now()) {
                const auto slice = std::min<GitClock::duration>(until - at, CANCEL_POLL);
                auto waited = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice));
                if (!waited.ok()) break;
                if ((exited = waited.value())) break;
            }
            if (!exited) kill_git_child(child);
        }
    }
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
}

namespace {

// Feeds that tests make fail as if no memory were left.
InjectedFailures g_failing_feeds;

// Keeps SIGPIPE from ending the host process while this thread writes to a child that may have died:
// the write fails with EPIPE instead, and a SIGPIPE raised meanwhile is consumed before unblocking.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

}  // namespace

GitStatus write_child_stdin(UniqueFd pipe, std::string bytes) {
    g_failing_feeds.pass();
    const int saved_errno = errno;
    const SigpipeBlock no_sigpipe;
    errno = saved_errno;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(pipe.get(), bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return GitError::io(errno);
        }
        if (n == 0) return GitError::io_message("write zero");
        off += static_cast<size_t>(n);
    }
    pipe.reset();
    std::string().swap(bytes);
    return Unit{};
}

void fail_stdin_feeds_for_tests(uint32_t count) noexcept { g_failing_feeds.arm(count); }

GitResult<GitOutput> wait_git_output_feeding(GitChild child, std::string input, const GitBound& bound) {
    JoinedThread writer([pipe = std::move(child.stdin_pipe), bytes = std::move(input)]() mutable {
        (void)write_child_stdin(std::move(pipe), std::move(bytes));
    });
    auto output = wait_git_output(std::move(child), bound);
    writer.join();
    return output;
}

uint64_t spawned_git_children() noexcept { return g_spawned_children.load(std::memory_order_relaxed); }

}  // namespace quarvel::git
