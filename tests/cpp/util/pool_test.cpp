#include "util/pool.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "git/source.hpp"

namespace quarvel {
namespace pool_test {
namespace {

RunContextPtr context_with_wall(uint64_t secs) {
    ResourceLimits l;
    l.max_wall_secs = secs;
    return new_run_context(l, secs);
}

TEST(PoolParallel, TasksSeeTheCallersStateAndWorkersAreRestored) {
    auto ctx = context_with_wall(3600);
    auto cancel = std::make_shared<CancelState>();
    std::atomic<int> mismatches{0};
    {
        RunContextGuard run(ctx);
        CancelStateGuard token(cancel);
        pool::parallel_for(10000, [&](size_t) {
            if (current_run_context() != ctx || current_cancel_state() != cancel) ++mismatches;
        });
        pool::TaskGroup group;
        for (int i = 0; i < 64; ++i) {
            group.run([&] {
                if (current_run_context() != ctx) ++mismatches;
            });
        }
        group.wait();
        pool::invoke([&] { if (current_cancel_state() != cancel) ++mismatches; },
                     [&] { if (current_run_context() != ctx) ++mismatches; });
    }
    EXPECT_EQ(mismatches.load(), 0);

    // Without a request, workers run with empty slots: nothing leaked from the request above.
    std::atomic<int> leaked{0};
    pool::parallel_for(10000, [&](size_t) {
        if (current_run_context() || current_cancel_state()) ++leaked;
    });
    EXPECT_EQ(leaked.load(), 0);
    EXPECT_EQ(current_run_context(), nullptr);
}

// Two requests with different deadlines on a two-thread pool: each task polls its own context, even when
// a worker waiting inside one request's loop takes a task of the other.
TEST(PoolParallel, InterleavedRequestsEachSeeTheirOwnDeadline) {
    tbb::task_arena arena(2);
    auto expired = context_with_wall(0);
    auto live = context_with_wall(3600);
    std::atomic<int> live_stopped{0}, expired_ran{0}, expired_went_on{0};
    arena.execute([&] {
        pool::invoke(
            [&] {
                RunContextGuard g(expired);
                pool::parallel_for(2000, [&](size_t) {
                    ++expired_ran;
                    if (poll_run_context(0, 1, 0)) ++expired_went_on;
                });
            },
            [&] {
                RunContextGuard g(live);
                pool::parallel_for(2000, [&](size_t) {
                    if (!poll_run_context(0, 1, 0)) ++live_stopped;
                });
            });
    });
    EXPECT_GT(expired_ran.load(), 0);
    EXPECT_EQ(expired_went_on.load(), 0);
    EXPECT_EQ(live_stopped.load(), 0);
    EXPECT_TRUE(expired->has_reason(LimitReason::Deadline));
    EXPECT_FALSE(live->has_reason(LimitReason::Deadline));
}

// Charges made inside pooled work of the caller's own request count for the caller; a task of another
// request leaves the thread's count as it was.
TEST(PoolParallel, ChargesNestWithoutReset) {
    auto ctx = context_with_wall(3600);
    RunContextGuard g(ctx);
    pool::ChargeScope charging(*ctx);
    pool::add_charged(5);
    {
        TaskEnvScope same(TaskEnv::capture());
        EXPECT_EQ(pool::charged(), 0u);
        pool::add_charged(3);
    }
    EXPECT_EQ(pool::charged(), 8u);
    {
        const auto another = context_with_wall(3600);
        TaskEnv other{another, nullptr, std::nullopt, another.get()};
        TaskEnvScope scope(other);
        pool::add_charged(100);
    }
    EXPECT_EQ(pool::charged(), 8u);
    EXPECT_EQ(current_run_context(), ctx);
}

// What release_later is handed is freed on another thread, after the call has returned (here the frees
// wait until the caller has checked), without a request's state, and wait_for_releases returns only once
// every free has run, also when the caller holds a request's state.
TEST(PoolRelease, FreesAfterTheCallerMovesOnAndTheWaitSeesThemAll) {
    struct Doomed {
        const std::atomic<bool>* gate;
        std::atomic<int>* freed;
        std::atomic<int>* wrong;
        std::thread::id caller;
        ~Doomed() {
            while (!gate->load()) std::this_thread::yield();
            if (std::this_thread::get_id() == caller || current_run_context()) wrong->fetch_add(1);
            freed->fetch_add(1);
        }
    };
    std::atomic<bool> gate{false};
    std::atomic<int> freed{0}, wrong{0};
    RunContextGuard run(context_with_wall(3600));
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i)
        pool::release_later(std::make_shared<const Doomed>(&gate, &freed, &wrong, std::this_thread::get_id()));
    pool::release_later(nullptr);
    EXPECT_EQ(freed.load(), 0);
    gate.store(true);
    pool::wait_for_releases();
    EXPECT_EQ(freed.load(), kCount);
    EXPECT_EQ(wrong.load(), 0);
    pool::wait_for_releases();  // nothing pending: returns at once
}

// A thread that waits for its own parallel work takes none of the frees it handed off while it waits: they
// are not its work, and a stopped request that hands off what it built answers before that is freed.
TEST(PoolRelease, AWaitingCallerTakesNoFreeItHandedOff) {
    struct Doomed {
        std::thread::id caller;
        std::atomic<int>* on_caller;
        ~Doomed() {
            if (std::this_thread::get_id() == caller) on_caller->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::atomic<int> on_caller{0};
    // Two threads, as on a machine of two cores: the caller ends its branch first and waits for the other.
    tbb::task_arena arena(2);
    arena.execute([&] {
        const std::thread::id caller = std::this_thread::get_id();
        for (int round = 0; round < 10; ++round) {
            // Each branch hands off frees; the branch the other thread took then runs on while the caller,
            // done with its own, waits.
            const auto branch = [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (int i = 0; i < 10; ++i) pool::release_later(std::make_shared<const Doomed>(caller, &on_caller));
                if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            pool::invoke(branch, branch);
        }
    });
    pool::wait_for_releases();
    EXPECT_EQ(on_caller.load(), 0);
}

}  // namespace
}  // namespace pool_test
}  // namespace quarvel
