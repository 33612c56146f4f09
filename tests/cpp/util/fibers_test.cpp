// Tasks that take turns on one thread: a task that waits lets the others run, tasks started by a task join
// the running ones, a question two tasks ask at once is asked once, and a task gives up its turn only where
// it may (never inside a pool task or while an exception is handled).
#include "util/fibers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/threaded_check.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel::fibers {
namespace fibers_test {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close with it.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void put() const { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
    // Waits (giving up the turn where the caller may) until a byte came, and takes it; false after 10 s.
    [[nodiscard]] bool take() const {
        pollfd p{ends[0], POLLIN, 0};
        if (wait_ready(std::span(&p, 1), 10s) != 1) return false;
        char c = 0;
        return ::read(ends[0], &c, 1) == 1;
    }
};

// Each task but the last waits for a byte that the task after it writes once it has its own: asked one after
// another, the first would wait for ever. They end last first, all on the calling thread, which starts
// nothing and hands nothing to the pool.
TEST(Fibers, TasksThatWaitTakeTurnsOnTheCallingThread) {
    constexpr size_t kTasks = 6;
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (size_t i = 0; i < kTasks; ++i) pipes.push_back(std::make_unique<Pipe>());
    const auto caller = std::this_thread::get_id();
    std::vector<size_t> ended;
    size_t elsewhere = 0;
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < kTasks; ++i)
        tasks.emplace_back([&, i] {
            if (i + 1 < kTasks) {
                EXPECT_TRUE(pipes[i]->take()) << i;
            }
            if (i > 0) pipes[i - 1]->put();
            if (std::this_thread::get_id() != caller) ++elsewhere;
            ended.push_back(i);
        });
    const uint64_t handed = testing_support::work_handed_off_here();
    const uint64_t stacks = fibers_started_here();
    run_taking_turns(tasks);
    EXPECT_EQ(ended, (std::vector<size_t>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(testing_support::work_handed_off_here(), handed);
    EXPECT_EQ(fibers_started_here() - stacks, kTasks);
}

// Tasks started by a task take turns with the others (one of them waits for a byte that another task of the
// first call writes); a task may wait for a time alone; a task that throws ends there.
TEST(Fibers, TasksOfATaskJoinTheRunningOnes) {
    Pipe pipe;
    std::vector<std::string> done;
    const std::vector<std::function<void()>> inner = {
        [&] {
            EXPECT_TRUE(pipe.take());
            done.emplace_back("inner read");
        },
        [&] {
            EXPECT_EQ(wait_ready({}, 20ms), 0);
            done.emplace_back("inner slept");
        },
    };
    const std::vector<std::function<void()>> outer = {
        [&] {
            run_taking_turns(inner);
            done.emplace_back("joined");
        },
        [] { throw std::runtime_error("dropped"); },
        [&] {
            EXPECT_EQ(wait_ready({}, 60ms), 0);
            pipe.put();
            done.emplace_back("wrote");
        },
    };
    run_taking_turns(outer);
    EXPECT_EQ(done, (std::vector<std::string>{"inner slept", "wrote", "inner read", "joined"}));
}

// Two tasks ask the same question while its answer waits for a third task: the second waits for the first's
// answer giving up its turn (a plain wait would hold the thread the answer needs), and the question is asked
// once.
TEST(Fibers, AQuestionAskedByTwoTasksIsAskedOnce) {
    RequestServices services;
    Pipe pipe;
    int asked = 0;
    std::vector<std::string> answers;
    const auto ask = [&] {
        const RememberedAnswerPtr answer = services.answer_once("question", [&]() -> RememberedAnswerPtr {
            ++asked;
            if (!pipe.take()) return nullptr;
            return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, "answer", {}});
        });
        answers.push_back(answer ? answer->out : "none");
    };
    const std::vector<std::function<void()>> tasks = {ask, ask, [&] {
                                                          EXPECT_EQ(wait_ready({}, 30ms), 0);
                                                          pipe.put();
                                                      }};
    run_taking_turns(tasks);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(answers, (std::vector<std::string>{"answer", "answer"}));
}

// A task that may not give up its turn (it asks while an exception is handled, or inside a pool task) asks a
// question whose asker is another task of its own thread, one that waits for its answer: waiting for that
// asker would hold the thread it needs for ever, so it asks for itself. Bounded by a generous time-out.
TEST(Fibers, ATaskThatMayNotGiveItsTurnAsksItselfRatherThanWaitForItsOwnThread) {
    enum class Where { InHandler, InPoolTask };
    for (const Where where : {Where::InHandler, Where::InPoolTask}) {
        SCOPED_TRACE(where == Where::InHandler ? "while an exception is handled" : "inside a pool task");
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto answers = std::make_shared<std::vector<std::string>>();
        auto services = std::make_shared<RequestServices>();
        std::thread asker([=] {
            bool first_asking = false;
            const auto answer_text = [](const RememberedAnswerPtr& a) { return a ? a->out : std::string("none"); };
            const std::vector<std::function<void()>> tasks = {
                [&] {
                    answers->push_back(answer_text(services->answer_once("question", [&]() -> RememberedAnswerPtr {
                        first_asking = true;
                        EXPECT_EQ(wait_ready({}, 200ms), 0);  // the other task runs meanwhile
                        return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, "first", {}});
                    })));
                },
                [&] {
                    EXPECT_TRUE(first_asking);
                    const auto ask_again = [&] {
                        answers->push_back(answer_text(services->answer_once("question", [] {
                            return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, "own", {}});
                        })));
                    };
                    if (where == Where::InHandler) {
                        try {
                            throw std::runtime_error("handled");
                        } catch (const std::exception&) {
                            ask_again();
                        }
                    } else {
                        pool::parallel_for(1, [&](size_t) { ask_again(); });
                    }
                },
            };
            run_taking_turns(tasks);
            *finished = true;
        });
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!*finished && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        if (!*finished) {
            asker.detach();
            FAIL() << "the second task waits for an asker of its own thread";
        }
        asker.join();
        EXPECT_EQ(*answers, (std::vector<std::string>{"own", "first"}));
    }
}

// A task gives up its turn only at the pool's level it started at and while no exception is handled; outside
// any task, wait_ready is poll itself.
TEST(Fibers, ATaskGivesUpItsTurnOnlyWhereItMay) {
    EXPECT_FALSE(may_give_turn());
    Pipe pipe;
    pipe.put();
    pollfd p{pipe.ends[0], POLLIN, 0};
    EXPECT_EQ(wait_ready(std::span(&p, 1), 0ms), 1);
    EXPECT_NE(p.revents & POLLIN, 0);

    bool at_start = false, in_handler = true, after_handler = false;
    std::atomic<int> in_pool_task{0};
    const std::vector<std::function<void()>> tasks = {
        [&] {
            at_start = may_give_turn();
            pool::parallel_for(8, [&](size_t) {
                if (may_give_turn()) ++in_pool_task;
            });
            try {
                throw std::runtime_error("handled");
            } catch (const std::exception&) {
                in_handler = may_give_turn();
            }
            after_handler = may_give_turn();
        },
        [] {},
    };
    run_taking_turns(tasks);
    EXPECT_TRUE(at_start);
    EXPECT_EQ(in_pool_task.load(), 0);
    EXPECT_FALSE(in_handler);
    EXPECT_TRUE(after_handler);
}

}  // namespace
}  // namespace fibers_test
}  // namespace quarvel::fibers
