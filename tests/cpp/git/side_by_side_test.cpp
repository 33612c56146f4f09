// Git questions asked side by side: every question is asked, under the asking request's state, before the
// call returns; a question that throws is dropped; questions may ask side by side in turn; no thread is
// started and no worker of the pool is taken for them, while their children run together and each keeps
// its deadline and cancel flag.
#include "git/side_by_side.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "git/runner.hpp"
#include "support/test_request.hpp"
#include "support/threaded_check.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"

namespace quarvel::git {
namespace side_by_side_test {
namespace {

using namespace std::chrono_literals;

TEST(SideBySide, EveryQuestionIsAskedUnderTheAskingRequest) {
    auto cancel = std::make_shared<CancelState>();
    const CancelStateGuard request(cancel);
    std::atomic<int> asked{0};
    std::atomic<int> under_request{0};
    const auto question = [&] {
        std::this_thread::sleep_for(2ms);
        ++asked;
        if (current_cancel_state() == cancel) ++under_request;
    };
    std::vector<std::function<void()>> questions(6, question);
    questions.emplace_back([] { throw std::runtime_error("dropped"); });
    questions.emplace_back([&] { ask_side_by_side({question, question}); });
    ask_side_by_side(questions);
    EXPECT_EQ(asked.load(), 8);
    EXPECT_EQ(under_request.load(), 8);
    ask_side_by_side({question});
    ask_side_by_side(std::span<const std::function<void()>>());
    EXPECT_EQ(asked.load(), 9);
}

// A thread started while the process is short of memory cannot be given its thread-local data, and the C
// library then ends the process: the questions are asked by the pool's workers, which exist already.
TEST(SideBySide, NoThreadIsStartedForTheQuestions) {
    // Every worker of the pool made first (each task holds its worker until all have started or a while passed).
    const size_t workers = pool::concurrency();
    std::atomic<size_t> started{0};
    pool::parallel_for(workers, [&](size_t) {
        ++started;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (started.load() < workers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    });
    const uint64_t threads = testing_support::threads_started_here();
    std::atomic<int> asked{0};
    std::vector<std::function<void()>> questions(8, [&] {
        std::this_thread::sleep_for(5ms);
        ++asked;
    });
    ask_side_by_side(questions);
    EXPECT_EQ(asked.load(), 8);
    EXPECT_EQ(testing_support::threads_started_here(), threads);
}

// A child that runs the shell text `script`, for the request of `git`, waited for under `bound`.
GitResult<GitOutput> run_child(const GitRun& git, const std::string& script, const GitBound& bound) {
    GitCommand cmd = git_command("/");
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Piped;
    auto child = spawn_git(git, cmd);
    if (!child.ok()) return std::move(child).error();
    return wait_git_output(std::move(child).value(), bound);
}

// The questions' children run together although the asking thread is the only one the pool may use: each
// question has all its siblings' children started by the time its own child answers, all are answered in
// about the time of one (well under the sum of their times), every question runs on the asking thread, and
// nothing is handed to the pool or to a new thread.
TEST(SideBySide, TheChildrenOfTheQuestionsRunTogetherOnTheAskingThread) {
    constexpr size_t kQuestions = 4;
    constexpr auto kChildTime = 500ms;  // what each child takes ("sleep 0.5")
    std::chrono::steady_clock::duration took{};
    const test_requests::OwnGit git = test_requests::own_git();
    const GitBound bound{GitClock::now() + 60s, nullptr, 60};
    std::vector<uint64_t> started_when_answered(kQuestions, 0);
    std::vector<bool> answered(kQuestions, false);
    std::vector<bool> on_asking_thread(kQuestions, false);
    tbb::task_arena only_the_asker(1);
    only_the_asker.execute([&] {
        const auto asker = std::this_thread::get_id();
        const uint64_t handed = testing_support::work_handed_off_here();
        const uint64_t base = spawned_git_children();
        std::vector<std::function<void()>> questions;
        for (size_t i = 0; i < kQuestions; ++i)
            questions.emplace_back([&, i] {
                auto out = run_child(git, "sleep 0.5; echo done", bound);
                started_when_answered[i] = spawned_git_children() - base;
                answered[i] = out.ok() && out->status == 0 && out->out == "done\n";
                on_asking_thread[i] = std::this_thread::get_id() == asker;
            });
        const auto start = std::chrono::steady_clock::now();
        ask_side_by_side(questions);
        took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(testing_support::work_handed_off_here(), handed);
    });
    // One after another they would take kQuestions times as long.
    EXPECT_GE(took, kChildTime);
    EXPECT_LT(took, kChildTime * kQuestions * 3 / 4);
    for (size_t i = 0; i < kQuestions; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(answered[i]);
        EXPECT_TRUE(on_asking_thread[i]);
        EXPECT_EQ(started_when_answered[i], kQuestions);
    }
}

// While the children run side by side, each is ended at its deadline or when its request is cancelled (a
// child that answers in time is answered); the asking thread returns well before the children would end.
TEST(SideBySide, EachChildKeepsItsDeadlineAndCancelFlag) {
    const test_requests::OwnGit git = test_requests::own_git();
    {
        const GitBound bound{GitClock::now() + 300ms, nullptr, 7};
        std::vector<GitErrorKind> ends(3, GitErrorKind::Io);
        bool quick = false;
        std::vector<std::function<void()>> questions;
        for (size_t i = 0; i < ends.size(); ++i)
            questions.emplace_back([&, i] {
                auto out = run_child(git, "sleep 30", bound);
                if (!out.ok()) ends[i] = out.error().kind();
            });
        questions.emplace_back([&] {
            auto out = run_child(git, "echo quick", bound);
            quick = out.ok() && out->out == "quick\n";
        });
        const auto start = std::chrono::steady_clock::now();
        ask_side_by_side(questions);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(ends, std::vector<GitErrorKind>(3, GitErrorKind::Timeout));
        EXPECT_TRUE(quick);
    }
    {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        const GitBound bound{std::nullopt, cancel, 60};
        std::vector<GitErrorKind> ends(3, GitErrorKind::Io);
        std::vector<std::function<void()>> questions;
        for (size_t i = 0; i < ends.size(); ++i)
            questions.emplace_back([&, i] {
                auto out = run_child(git, "sleep 30", bound);
                if (!out.ok()) ends[i] = out.error().kind();
            });
        const auto start = std::chrono::steady_clock::now();
        std::jthread canceller([cancel] {
            std::this_thread::sleep_for(300ms);
            cancel->store(true, std::memory_order_release);
        });
        ask_side_by_side(questions);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(ends, std::vector<GitErrorKind>(3, GitErrorKind::Cancelled));
    }
}

}  // namespace
}  // namespace side_by_side_test
}  // namespace quarvel::git
