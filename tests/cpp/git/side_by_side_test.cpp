// Git questions asked side by side: every question is asked, under the asking request's state, before the
// call returns; a question that throws is dropped; questions may ask side by side in turn; and no thread is
// started for them.
#include "git/side_by_side.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace side_by_side_test
}  // namespace quarvel::git
