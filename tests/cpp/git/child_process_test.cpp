// The process layer: children waited for through a pidfd and by polling, killed with their group at the
// deadline or on cancel, their pipes drained without deadlock, their input fed, and background children
// given their grace at the end of a run.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <atomic>
#include <thread>

#include "git/child_process.hpp"
#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "support/threaded_check.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace child_process_test {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

GitCommand shell_command(const std::string& script) {
    GitCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Piped;
    return cmd;
}

// Upper bounds on waits. The children the waits must end sleep for 30 seconds, so ending well before that
// shows the bound worked; the margins hold under sanitizers on a loaded two-core machine. Where a wait
// must also end before the 2-second grace of a finishing child, the bound stays below that grace.
constexpr auto kWellBeforeTheChildEnds = 10s;
constexpr auto kBeforeTheGrace = std::chrono::seconds(GIT_CHILD_GRACE_SECS) - 100ms;

GitBound bound_in(std::chrono::milliseconds ms, std::shared_ptr<const std::atomic<bool>> cancel = nullptr) {
    return GitBound{GitClock::now() + ms, std::move(cancel)};
}

pid_t read_pid(const fs::path& p) {
    for (int i = 0; i < 100; ++i) {
        auto s = testing::trimmed(testing::read_file(p));
        if (!s.empty()) return static_cast<pid_t>(std::stol(s));
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// How the runner learns that a child exited: through a pidfd, or, where pidfd_open is refused (kernels
// before 5.3, sandboxes whose seccomp policy refuses it, valgrind), by polling waitpid.
enum class ChildWait { Pidfd, Polling };

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Makes pidfd_open fail with ENOSYS on the calling thread and on the threads and children it starts from
// now on (a seccomp filter on this thread alone). False when the filter cannot be installed here.
bool refuse_pidfd_open_on_this_thread() {
    if (kAuditArch == 0) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return false;
    errno = 0;
    return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
}

// Runs the body with the children waited for the given way: as it is, or on a thread of its own on which
// pidfd_open is refused.
void waiting_by(ChildWait how, const std::function<void()>& body) {
    if (how == ChildWait::Pidfd) {
        body();
        return;
    }
    bool refused = false;
    std::thread t([&] {
        refused = refuse_pidfd_open_on_this_thread();
        if (refused) body();
    });
    t.join();
    if (!refused) GTEST_SKIP() << "pidfd_open cannot be refused on this machine";
}

class GitChildWaitTest : public ::testing::TestWithParam<ChildWait> {};

INSTANTIATE_TEST_SUITE_P(Ways, GitChildWaitTest, ::testing::Values(ChildWait::Pidfd, ChildWait::Polling),
                         [](const auto& info) { return info.param == ChildWait::Pidfd ? "Pidfd" : "Polling"; });

TEST_P(GitChildWaitTest, RunsGitAndDecodesOutput) {
    waiting_by(GetParam(), [&] {
        TempDir dir;
        testing::init_repo(dir.path());
        auto out = run_git(test_requests::own_git(), dir.str(), {"rev-parse", "--git-dir"});
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out.value(), ".git\n");  // not trimmed

        auto fail = run_git(test_requests::own_git(), dir.str(), {"rev-parse", "--verify", "nosuchref"});
        ASSERT_FALSE(fail.ok());
        EXPECT_EQ(fail.error().kind(), GitErrorKind::CommandFailed);
        EXPECT_EQ(fail.error().message(), "git rev-parse failed: fatal: Needed a single revision");
    });
}

// A shell child that puts `background` ("sleep 30", or "setsid sleep 30" to leave the process group) in the
// background, writes its pid to a file and then runs `then`, waited for under a bound of `ms`: the wait must
// end with a Timeout well before the sleep would. The leader's pid, the background process's (-1 when it was
// not read) and the error's message.
struct PastTheDeadline {
    pid_t leader = -1;
    pid_t background = -1;
    std::string message;
};
PastTheDeadline wait_past_the_deadline(const std::string& background, const std::string& then,
                                       std::chrono::milliseconds ms) {
    TempDir dir;
    const fs::path pidfile = dir.path() / "pid";
    auto child = spawn_git(test_requests::own_git(), shell_command(background + " & echo $! > " + pidfile.string() + "; " + then));
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    PastTheDeadline past;
    past.leader = child->pid();
    const auto start = GitClock::now();
    auto r = wait_git_output(std::move(child).value(), bound_in(ms));
    EXPECT_LT(GitClock::now() - start, kWellBeforeTheChildEnds);
    EXPECT_FALSE(r.ok());
    if (r.ok()) return past;
    EXPECT_EQ(r.error().kind(), GitErrorKind::Timeout);
    past.message = r.error().message();
    past.background = read_pid(pidfile);
    return past;
}

TEST_P(GitChildWaitTest, HangingChildIsKilledWithItsGroupAtTheDeadline) {
    waiting_by(GetParam(), [&] {
        const PastTheDeadline past = wait_past_the_deadline("sleep 30", "wait", 300ms);
        EXPECT_EQ(past.message, "timeout after 60s");
        ASSERT_GT(past.background, 0);
        EXPECT_TRUE(testing::process_gone(past.background));
        EXPECT_NE(::kill(past.leader, 0), 0);  // reaped, not a zombie of ours
    });
}

TEST_P(GitChildWaitTest, GrandchildHoldingThePipeIsKilledAtTheDeadline) {
    waiting_by(GetParam(), [&] {
        // The shell exits at once; the backgrounded sleep keeps standard output open.
        const PastTheDeadline past = wait_past_the_deadline("sleep 30", "exit 0", 400ms);
        ASSERT_GT(past.background, 0);
        EXPECT_TRUE(testing::process_gone(past.background));
    });
}

TEST_P(GitChildWaitTest, EscapedGrandchildCannotBlockTheWait) {
    waiting_by(GetParam(), [&] {
        // A grandchild that left the process group cannot be killed with it, and it holds the pipes open, but
        // the wait still ends at the deadline.
        const PastTheDeadline past = wait_past_the_deadline("setsid sleep 30", "exit 0", 300ms);
        if (past.background > 0) ::kill(past.background, SIGKILL);
    });
}

TEST_P(GitChildWaitTest, MegabytesOnBothPipesDoNotDeadlock) {
    waiting_by(GetParam(), [&] {
        auto child = spawn_git(test_requests::own_git(), shell_command(
            "head -c 4000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 1"));
        ASSERT_TRUE(child.ok());
        const uint64_t threads = testing_support::threads_started_here();
        auto r = wait_git_output(std::move(child).value(), bound_in(20s));
        // Both pipes are read by the waiting thread: a thread started for them is what a process short of
        // memory can least afford (it cannot always be given its thread-local data).
        EXPECT_EQ(testing_support::threads_started_here(), threads);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(WIFEXITED(r->status));
        EXPECT_EQ(WEXITSTATUS(r->status), 1);
        EXPECT_EQ(r->out.size(), 4000000u);
        EXPECT_EQ(r->err.size(), GIT_STDERR_CAP);
        EXPECT_EQ(r->err, std::string(GIT_STDERR_CAP, 'e'));
    });
}

TEST_P(GitChildWaitTest, CancellationThroughTheStopTokenIsSeenQuickly) {
    waiting_by(GetParam(), [&] {
        auto state = std::make_shared<CancelState>();
        CancelStateGuard cancel_guard(state);
        auto ctx = new_request(read_resource_limits(300), 300);
        const GitRun git = test_requests::git_of(*ctx);

        auto child = spawn_git(git, shell_command("sleep 30"));
        ASSERT_TRUE(child.ok());
        GitClock::time_point cancelled_at;
        std::thread canceller([&] {
            std::this_thread::sleep_for(200ms);
            cancelled_at = GitClock::now();
            state->cancel();
        });
        auto r = wait_git_output(std::move(child).value(), git_bound(git.stop));
        auto returned_at = GitClock::now();
        canceller.join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), GitErrorKind::Cancelled);
        EXPECT_EQ(r.error().message(), "cancelled");
        EXPECT_LT(returned_at - cancelled_at, kWellBeforeTheChildEnds);
    });
}

TEST_P(GitChildWaitTest, StopTokenChildDeadlineBoundsButGitTimeoutIsReported) {
    waiting_by(GetParam(), [&] {
        // A run whose git children may each run 60 seconds, but whose git-child deadline is 1 second away.
        auto ctx = std::make_shared<Request>(read_resource_limits(300), std::nullopt, GitClock::now() + 1s,
                                             std::nullopt, nullptr, 60);
        const GitRun git = test_requests::git_of(*ctx);
        auto start = GitClock::now();
        auto child = spawn_git(git, shell_command("sleep 30"));
        ASSERT_TRUE(child.ok());
        auto r = wait_git_output(std::move(child).value(), git_bound(git.stop));
        auto took = GitClock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "timeout after 60s");
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, kWellBeforeTheChildEnds);
    });
}

TEST(GitChildProcessTest, WriteChildStdinFeedsAndCloses) {
    GitCommand cmd = shell_command("wc -c");
    cmd.stdin_mode = GitStdio::Piped;
    auto child = spawn_git(test_requests::own_git(), cmd);
    ASSERT_TRUE(child.ok());
    std::string payload(300000, 'x');
    GitStatus fed = Unit{};
    std::thread feeder([&, pipe = std::move(child->stdin_pipe)]() mutable {
        fed = write_child_stdin(std::move(pipe), payload);
    });
    auto r = wait_git_output(std::move(child).value(), bound_in(10s));
    feeder.join();
    ASSERT_TRUE(fed.ok());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(testing::trimmed(r->out), "300000");
}

TEST(GitChildProcessTest, FeedingAChildThatExitedFailsInsteadOfRaisingSigpipe) {
    // The default SIGPIPE action would end the whole test process; the write must report EPIPE instead.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    ::sigaction(SIGPIPE, &dfl, &old);
    GitCommand cmd = shell_command("exit 0");
    cmd.stdin_mode = GitStdio::Piped;
    auto child = spawn_git(test_requests::own_git(), cmd);
    ASSERT_TRUE(child.ok());
    UniqueFd pipe = std::move(child->stdin_pipe);
    auto r = wait_git_output(std::move(child).value(), bound_in(10s));
    ASSERT_TRUE(r.ok());
    GitStatus fed = write_child_stdin(std::move(pipe), std::string(1 << 20, 'x'));
    EXPECT_FALSE(fed.ok());
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // nothing left to fire once unblocked
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_P(GitChildWaitTest, FinishGitChildGivesGraceThenKills) {
    waiting_by(GetParam(), [&] {
        // A child that ends when its input closes finishes on its own.
        GitCommand cat = shell_command("cat >/dev/null; exit 3");
        cat.stdin_mode = GitStdio::Piped;
        auto a = spawn_git(test_requests::own_git(), cat);
        ASSERT_TRUE(a.ok());
        pid_t pa = a->pid();
        auto start = GitClock::now();
        finish_git_child(std::move(a).value(), bound_in(10s));
        EXPECT_LT(GitClock::now() - start, kBeforeTheGrace);
        EXPECT_NE(::kill(pa, 0), 0);

        // One that ignores its input is killed after the grace period; without a bound at once.
        auto b = spawn_git(test_requests::own_git(), shell_command("sleep 30"));
        ASSERT_TRUE(b.ok());
        pid_t pb = b->pid();
        start = GitClock::now();
        finish_git_child(std::move(b).value(), bound_in(500ms));
        auto took = GitClock::now() - start;
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, kBeforeTheGrace);
        EXPECT_NE(::kill(pb, 0), 0);

        auto c = spawn_git(test_requests::own_git(), shell_command("sleep 30"));
        ASSERT_TRUE(c.ok());
        start = GitClock::now();
        finish_git_child(std::move(c).value(), std::nullopt);
        EXPECT_LT(GitClock::now() - start, kBeforeTheGrace);
    });
}

// A cancel that comes during the grace ends the child then, not at the grace's end.
TEST_P(GitChildWaitTest, FinishGitChildStopsWaitingOnCancel) {
    waiting_by(GetParam(), [&] {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto child = spawn_git(test_requests::own_git(), shell_command("sleep 30"));
        ASSERT_TRUE(child.ok());
        const pid_t pid = child->pid();
        std::thread canceller([flag] {
            std::this_thread::sleep_for(150ms);
            flag->store(true, std::memory_order_release);
        });
        const auto start = GitClock::now();
        finish_git_child(std::move(child).value(), bound_in(10s, flag));
        const auto took = GitClock::now() - start;
        canceller.join();
        EXPECT_GE(took, 100ms);
        EXPECT_LT(took, 1s);
        EXPECT_NE(::kill(pid, 0), 0);
    });
}

TEST_P(GitChildWaitTest, DroppedChildIsKilledAndReaped) {
    waiting_by(GetParam(), [&] {
        pid_t pid;
        {
            auto c = spawn_git(test_requests::own_git(), shell_command("sleep 30"));
            ASSERT_TRUE(c.ok());
            pid = c->pid();
        }
        EXPECT_NE(::kill(pid, 0), 0);
    });
}

}  // namespace
}  // namespace child_process_test
}  // namespace quarvel::git
