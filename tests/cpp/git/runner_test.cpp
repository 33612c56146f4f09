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

#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace runner_test {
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

TEST_P(GitChildWaitTest, HangingChildIsKilledWithItsGroupAtTheDeadline) {
    waiting_by(GetParam(), [&] {
        TempDir dir;
        auto pidfile = dir.path() / "pid";
        auto child = spawn_git(test_requests::own_git(), shell_command("sleep 30 & echo $! > " + pidfile.string() + "; wait"));
        ASSERT_TRUE(child.ok());
        pid_t leader = child->pid();
        auto start = GitClock::now();
        auto r = wait_git_output(std::move(child).value(), bound_in(300ms));
        auto took = GitClock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), GitErrorKind::Timeout);
        EXPECT_EQ(r.error().message(), "timeout after 60s");
        EXPECT_LT(took, kWellBeforeTheChildEnds);
        pid_t grandchild = read_pid(pidfile);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(testing::process_gone(grandchild));
        EXPECT_NE(::kill(leader, 0), 0);  // reaped, not a zombie of ours
    });
}

TEST_P(GitChildWaitTest, GrandchildHoldingThePipeIsKilledAtTheDeadline) {
    waiting_by(GetParam(), [&] {
        TempDir dir;
        auto pidfile = dir.path() / "pid";
        // The shell exits at once; the backgrounded sleep keeps standard output open.
        auto child = spawn_git(test_requests::own_git(), shell_command("sleep 30 & echo $! > " + pidfile.string() + "; exit 0"));
        ASSERT_TRUE(child.ok());
        auto start = GitClock::now();
        auto r = wait_git_output(std::move(child).value(), bound_in(400ms));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), GitErrorKind::Timeout);
        EXPECT_LT(GitClock::now() - start, kWellBeforeTheChildEnds);
        pid_t grandchild = read_pid(pidfile);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(testing::process_gone(grandchild));
    });
}

TEST_P(GitChildWaitTest, EscapedGrandchildCannotBlockTheWait) {
    waiting_by(GetParam(), [&] {
        // A grandchild that left the process group cannot be killed with it, but the wait still ends at the
        // deadline and its reader threads are joined.
        TempDir dir;
        auto pidfile = dir.path() / "pid";
        auto child = spawn_git(test_requests::own_git(), shell_command("setsid sleep 30 & echo $! > " + pidfile.string() + "; exit 0"));
        ASSERT_TRUE(child.ok());
        auto start = GitClock::now();
        auto r = wait_git_output(std::move(child).value(), bound_in(300ms));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), GitErrorKind::Timeout);
        EXPECT_LT(GitClock::now() - start, kWellBeforeTheChildEnds);
        pid_t escaped = read_pid(pidfile);
        if (escaped > 0) ::kill(escaped, SIGKILL);
    });
}

TEST_P(GitChildWaitTest, MegabytesOnBothPipesDoNotDeadlock) {
    waiting_by(GetParam(), [&] {
        auto child = spawn_git(test_requests::own_git(), shell_command(
            "head -c 4000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 1"));
        ASSERT_TRUE(child.ok());
        auto r = wait_git_output(std::move(child).value(), bound_in(20s));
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

TEST(GitRunnerTest, StopTokenCarriesTheGitTimeout) {
    TempDir dir;
    testing::init_repo(dir.path());
    const test_requests::OwnGit plain;
    EXPECT_EQ(plain.stop().git_timeout_secs(), 60u);
    {
        const RequestPtr zero = git_request(0);
        auto r = run_git(test_requests::git_of(*zero), dir.str(), {"rev-parse", "--git-dir"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "timeout after 0s");
        {
            const RequestPtr inner = git_request(7);
            EXPECT_EQ(inner->stop.git_timeout_secs(), 7u);
        }
        EXPECT_EQ(zero->stop.git_timeout_secs(), 0u);
    }
    EXPECT_EQ(plain.stop().git_timeout_secs(), 60u);
    EXPECT_TRUE(run_git(plain, dir.str(), {"rev-parse", "--git-dir"}).ok());

    // A request gives its own time-out to every git child; without a child time-out, 60.
    EXPECT_EQ(new_request(read_resource_limits(300), 300)->stop.git_timeout_secs(), 300u);
    EXPECT_EQ(new_request(ResourceLimits::unlimited(), NO_LIMIT)->stop.git_timeout_secs(), 60u);
}

TEST(GitRunnerTest, SpawnFailures) {
    GitCommand cmd;
    cmd.program = "quarvel-no-such-program-xyz";
    auto r = spawn_git(test_requests::own_git(), cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), GitErrorKind::Io);
    EXPECT_EQ(r.error().os_error(), ENOENT);
    // An argument with a NUL inside is refused rather than cut short.
    auto nul = spawn_git(test_requests::own_git(), shell_command(std::string("echo a\0b", 8)));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().os_error(), EINVAL);

    // With no git on PATH, run_git says so; run_git_grep reports the system error.
    TempDir dir;
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.str().c_str(), 1);
    auto a = run_git(test_requests::own_git(), dir.str(), {"status"});
    std::vector<std::string> grep_args{"grep", "x"};
    auto b = run_git_grep(test_requests::own_git(), dir.str(), grep_args);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "git is not installed or not in PATH");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind(), GitErrorKind::Io);
}

TEST(GitRunnerTest, FailureMessageRules) {
    TempDir dir;
    testing::init_repo(dir.path());
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string want;
    };
    const Case cases[] = {
        {{"diff", "--no-color", "HEAD~9"}, "warning: something\nfatal: bad object HEAD~9\n",
         "git diff failed: fatal: bad object HEAD~9"},
        {{"rev-parse", "--verify"}, "", "git rev-parse failed: unknown error"},
        {{"log"}, "hint: a\r\nerror: first\nfatal: second\n", "git log failed: error: first"},
        {{"--version", "-x"}, "  \n  plain line  \n", "git command failed: plain line"},
        {{"", "x"}, "\xE2\x80\x83 fatal: padded\xE2\x80\x83\n", "git  failed: fatal: padded"},
    };
    for (const auto& c : cases) EXPECT_EQ(git_failure_message(test_requests::own_git(), dir.str(), c.args, c.err).message(), c.want);
}

TEST(GitRunnerTest, ShallowCloneHintOnlyInShallowClones) {
    TempDir dir;
    auto origin = dir.path() / "origin";
    fs::create_directories(origin);
    testing::init_repo(origin);
    testing::commit_all(origin, "one");
    testing::commit_all(origin, "two");
    testing::sh(dir.path(), "git clone -q --depth 1 file://" + origin.string() + " shallow");
    std::vector<std::string> args{"diff", "HEAD~5"};
    auto shallow = run_git(test_requests::own_git(), (dir.path() / "shallow").string(), args);
    ASSERT_FALSE(shallow.ok());
    EXPECT_NE(shallow.error().message().find("unknown revision"), std::string::npos);
    EXPECT_TRUE(shallow.error().message().ends_with(
        " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' or check "
        "out with fetch-depth: 0)"));
    auto full = run_git(test_requests::own_git(), origin.string(), args);
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().message().find("unknown revision"), std::string::npos);
    EXPECT_EQ(full.error().message().find("shallow clone"), std::string::npos);
}

TEST(GitRunnerTest, GrepExitCodes) {
    TempDir dir;
    testing::init_repo(dir.path());
    testing::write_file(dir.path() / "a.txt", "hello\n");
    testing::commit_all(dir.path(), "a");
    std::vector<std::string> hit{"grep", "-n", "hello"}, miss{"grep", "-n", "absent-word"},
        bad{"grep", "hello", "--", ":(bogus)x"};
    auto h = run_git_grep(test_requests::own_git(), dir.str(), hit);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value(), "a.txt:1:hello\n");
    auto m = run_git_grep(test_requests::own_git(), dir.str(), miss);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value(), "");
    auto b = run_git_grep(test_requests::own_git(), dir.str(), bad);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().message().starts_with("git grep failed: fatal:")) << b.error().message();
}

TEST(GitRunnerTest, SplittingAndAncestors) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_nul_nonempty(std::string_view("a\0\0b\0", 5)), (V{"a", "b"}));
    EXPECT_EQ(split_nul_nonempty(""), V{});
    EXPECT_EQ(path_ancestors("name"), V{});
    EXPECT_EQ(path_ancestors("a/b/c"), (V{"a/b", "a"}));
    EXPECT_EQ(path_ancestors("a/b/c.txt"), (V{"a/b", "a"}));
}

TEST(GitRunnerTest, EnvironmentIsScrubbedAndStdinIsNull) {
    ::setenv("GIT_DIR", "/nonexistent", 1);
    ::setenv("GIT_INDEX_FILE", "/nonexistent/index", 1);
    GitCommand cmd = git_command("/");
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "echo \"[$GIT_DIR][$GIT_INDEX_FILE][$GIT_TERMINAL_PROMPT]\"; cat; echo done"};
    cmd.stdout_mode = GitStdio::Piped;
    auto child = spawn_git(test_requests::own_git(), cmd);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_INDEX_FILE");
    ASSERT_TRUE(child.ok());
    auto r = wait_git_output(std::move(child).value(), bound_in(5s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "[][][0]\ndone\n");
}

TEST(GitRunnerTest, TheRequestsObjectFoldersAreAlternatesOfItsChildren) {
    TempDir repo, folders;
    testing::init_repo(repo.path());
    testing::commit_all(repo.path(), "one");
    // A folder whose name holds the separator and the quote of the alternates list.
    const fs::path objects = folders.path() / "a:b\"c" / "objects";
    fs::create_directories(objects);
    const std::string id = testing::trimmed(testing::sh(
        repo.path(), "echo kept-aside | GIT_OBJECT_DIRECTORY='" + objects.string() + "' git hash-object -w --stdin"));
    const std::vector<std::string> show{"cat-file", "-p", id};
    EXPECT_FALSE(run_git(test_requests::own_git(), repo.str(), show).ok());
    {
        const RequestPtr run = git_request(10);
        run->services.add_object_folder({objects.string(), nullptr});
        auto shown = run_git(test_requests::git_of(*run), repo.str(), show);
        ASSERT_TRUE(shown.ok()) << shown.error().message();
        EXPECT_EQ(shown.value(), "kept-aside\n");
        // A run started inside the request reads them too.
        const RequestPtr nested = git_request(10);
        share_object_folders(run->services, nested->services);
        EXPECT_TRUE(run_git(test_requests::git_of(*nested), repo.str(), std::vector<std::string>{"cat-file", "-e", id}).ok());
    }
    EXPECT_EQ(alternate_object_directories(std::vector<std::string>{"/a:b", "/c\"\\\n"}),
              "\"/a:b\":\"/c\\\"\\\\\\012\"");
}

TEST(GitRunnerTest, WriteChildStdinFeedsAndCloses) {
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

TEST(GitRunnerTest, FeedingAChildThatExitedFailsInsteadOfRaisingSigpipe) {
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
}  // namespace runner_test
}  // namespace quarvel::git
