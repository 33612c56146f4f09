// Function-local statics across a fork of the host: a child forked while another thread is making one makes
// it afresh and goes on, where the runtime's own guard would keep it waiting for a thread it has not.
#include "util/static_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/forked_child.hpp"
#include "util/fork_guard.hpp"

namespace quarvel::util {
namespace static_guard_test {
namespace {

using namespace std::chrono_literals;
using testing::ForkedOutcome;
using testing::run_forked;

constexpr auto CHILD_LIMIT = 10s;

// The first making (in the test process) says it has begun and waits to be let go; a making in a forked
// child (the count it copied is past 0) goes straight on.
struct SlowMaking {
    std::atomic<int> makings{0};
    std::promise<void> begun;
    std::promise<void> may_end;

    int make() {
        if (makings.fetch_add(1) == 0) {
            begun.set_value();
            may_end.get_future().wait();
        }
        return 7;
    }
};

SlowMaking g_number_making;
SlowMaking g_participant_making;

const int& slowly_made_number() {
    static const int number = g_number_making.make();
    return number;
}

// A process-wide lock made (and so registered for forks) before the part of its static that is still being
// made when the process forks.
struct HalfMadeAtTheFork {
    ProcessMutex mutex{ForkRank::caches};
    int rest = g_participant_making.make();
};

HalfMadeAtTheFork& half_made_at_the_fork() {
    static HalfMadeAtTheFork made;
    return made;
}

// Forks while another thread makes a static (through `make_it`, once `making` said it began); the child
// runs `use`. The other thread is let go after the child ended.
template <class MakeIt, class Use>
ForkedOutcome fork_while_made(SlowMaking& making, MakeIt make_it, Use use) {
    std::thread maker([&] { make_it(); });
    making.begun.get_future().wait();
    const ForkedOutcome out = run_forked(use, CHILD_LIMIT);
    making.may_end.set_value();
    maker.join();
    return out;
}

TEST(StaticGuard, AStaticBeingMadeAtTheForkIsMadeAfreshInTheChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's runtime keeps its own guards";
#endif
    const ForkedOutcome out = fork_while_made(
        g_number_making, [] { (void)slowly_made_number(); }, [] { return slowly_made_number() == 7 ? 0 : 1; });
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
    // In this process the static was made once, by the thread that began it.
    EXPECT_EQ(slowly_made_number(), 7);
    EXPECT_EQ(g_number_making.makings.load(), 1);
}

TEST(StaticGuard, ALockMadeAgainInTheChildIsRegisteredOnceAndTakenAtItsForks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's runtime keeps its own guards";
#endif
    const ForkedOutcome out = fork_while_made(
        g_participant_making, [] { (void)half_made_at_the_fork(); },
        [] {
            const size_t registered = fork_participants_for_tests();
            HalfMadeAtTheFork& made = half_made_at_the_fork();
            if (fork_participants_for_tests() != registered) return 1;
            { const std::lock_guard lock(made.mutex); }
            // A fork of the child takes every registered lock and frees it on both sides.
            return run_forked([] { return 0; }, CHILD_LIMIT).exited_zero() ? 0 : 2;
        });
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
}

}  // namespace
}  // namespace static_guard_test
}  // namespace quarvel::util
