// Git run from pooled tasks obeys the request that handed the work over: its git-child deadline, its git
// time-out and its cancellation.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <chrono>
#include <thread>
#include <vector>

#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "support/test_request.hpp"
#include "util/pool.hpp"

namespace quarvel::git {
namespace pool_git_test {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr size_t kTasks = 6;

GitCommand hanging_child() {
    GitCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "sleep 30"};
    cmd.stdout_mode = GitStdio::Piped;
    return cmd;
}

// Runs task(git) kTasks times on a pool of two threads, each for the caller's request; results by position.
template <class F>
std::vector<GitResult<std::string>> run_pooled(const GitRun& git, F task) {
    std::vector<GitResult<std::string>> results(kTasks, GitError::io_message("not run"));
    tbb::task_arena arena(2);
    arena.execute([&] { pool::parallel_for(kTasks, [&](size_t i) { results[i] = task(git); }); });
    return results;
}

void expect_all(const std::vector<GitResult<std::string>>& results, GitErrorKind kind, const std::string& message) {
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_FALSE(results[i].ok()) << "task " << i;
        EXPECT_EQ(results[i].error().kind(), kind) << "task " << i;
        EXPECT_EQ(results[i].error().message(), message) << "task " << i;
    }
}

GitResult<std::string> wait_hanging(const GitRun& git) {
    auto child = spawn_git(git, hanging_child());
    if (!child.ok()) return std::move(child).error();
    auto out = wait_git_output(std::move(child).value(), git_bound(git.stop));
    if (!out.ok()) return std::move(out).error();
    return std::move(out->out);
}

TEST(PoolParallelGit, PooledGitStopsAsTheCallersContextSays) {
    TempDir dir;
    testing::init_repo(dir.path());
    auto rev_parse = [&](const GitRun& git) { return run_git(git, dir.str(), {"rev-parse", "--git-dir"}); };

    // A git-child deadline already passed: every pooled child times out with the request's time-out.
    {
        const RequestPtr run = new_request(read_resource_limits(300), 0);
        expect_all(run_pooled(test_requests::git_of(*run), rev_parse), GitErrorKind::Timeout, "timeout after 0s");
    }
    // A cancelled token: every pooled child is cancelled.
    {
        auto token = std::make_shared<CancelState>();
        CancelStateGuard scope(token);
        const RequestPtr run = new_request(read_resource_limits(300), 300);
        token->cancel();
        expect_all(run_pooled(test_requests::git_of(*run), rev_parse), GitErrorKind::Cancelled, "cancelled");
    }
    // The same caller without a request: the pooled children run normally.
    for (const auto& r : run_pooled(test_requests::own_git(), rev_parse)) EXPECT_TRUE(r.ok());
}

// Children that hang: the request's one-second time-out ends them, not the 60 seconds a thread without a
// context would allow; and a cancel from the caller's thread reaches children waited for on workers.
// The margins are wide (the children sleep 30 seconds) so that they hold under sanitizers on a busy
// machine.
TEST(PoolParallelGit, HangingPooledChildrenEndAtTheRequestsBound) {
    {
        const RequestPtr run = new_request(read_resource_limits(300), 1);
        auto start = GitClock::now();
        auto results = run_pooled(test_requests::git_of(*run), wait_hanging);
        EXPECT_LT(GitClock::now() - start, 20s);
        expect_all(results, GitErrorKind::Timeout, "timeout after 1s");
    }
    {
        auto token = std::make_shared<CancelState>();
        CancelStateGuard scope(token);
        const RequestPtr run = new_request(read_resource_limits(300), 300);
        std::thread canceller([&] {
            std::this_thread::sleep_for(300ms);
            token->cancel();
        });
        auto start = GitClock::now();
        auto results = run_pooled(test_requests::git_of(*run), wait_hanging);
        canceller.join();
        EXPECT_LT(GitClock::now() - start, 20s);
        expect_all(results, GitErrorKind::Cancelled, "cancelled");
    }
}

}  // namespace
}  // namespace pool_git_test
}  // namespace quarvel::git
