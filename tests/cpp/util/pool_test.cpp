#include "util/pool.hpp"

#include <gtest/gtest.h>

#include <tbb/task.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/git_test_support.hpp"
#include "util/environment.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace pool_test {
namespace {

RequestPtr context_with_wall(uint64_t secs) {
    ResourceLimits l;
    l.max_wall_secs = secs;
    return new_request(l, secs);
}

TEST(PoolParallel, TasksSeeTheCallersStateAndWorkersAreRestored) {
    auto cancel = std::make_shared<CancelState>();
    const auto env_is_callers = [] {
        const std::optional<EnvironmentSnapshot> env = installed_environment();
        return env && env->find("QUARVEL_POOL_TEST") == "caller";
    };
    std::atomic<int> mismatches{0};
    {
        const EnvironmentScope environment(EnvironmentSnapshot({"QUARVEL_POOL_TEST=caller"}));
        CancelStateGuard token(cancel);
        pool::parallel_for(10000, [&](size_t) {
            if (!env_is_callers() || current_cancel_state() != cancel) ++mismatches;
        });
        pool::TaskGroup group;
        for (int i = 0; i < 64; ++i) {
            group.run([&] {
                if (!env_is_callers()) ++mismatches;
            });
        }
        group.wait();
        pool::invoke([&] { if (current_cancel_state() != cancel) ++mismatches; },
                     [&] { if (!env_is_callers()) ++mismatches; });
    }
    EXPECT_EQ(mismatches.load(), 0);

    // Without a request, workers run with empty slots: nothing leaked from the request above.
    std::atomic<int> leaked{0};
    pool::parallel_for(10000, [&](size_t) {
        if (installed_environment() || current_cancel_state()) ++leaked;
    });
    EXPECT_EQ(leaked.load(), 0);
    EXPECT_FALSE(installed_environment().has_value());
}

// Two requests with different cancel states on a two-thread pool: each task sees its own request's, even
// when a worker waiting inside one request's loop takes a task of the other.
TEST(PoolParallel, InterleavedRequestsEachSeeTheirOwnCancelState) {
    const pool::CallersArenaForTests callers_arena;
    tbb::task_arena arena(2);
    auto cancelled = std::make_shared<CancelState>();
    cancelled->cancel();
    auto live = std::make_shared<CancelState>();
    std::atomic<int> live_saw_cancel{0}, cancelled_ran{0}, cancelled_went_on{0};
    arena.execute([&] {
        pool::invoke(
            [&] {
                CancelStateGuard g(cancelled);
                pool::parallel_for(2000, [&](size_t) {
                    ++cancelled_ran;
                    const CancelStatePtr seen = current_cancel_state();
                    if (!seen || !seen->is_cancelled()) ++cancelled_went_on;
                });
            },
            [&] {
                CancelStateGuard g(live);
                pool::parallel_for(2000, [&](size_t) {
                    const CancelStatePtr seen = current_cancel_state();
                    if (seen != live || seen->is_cancelled()) ++live_saw_cancel;
                });
            });
    });
    EXPECT_GT(cancelled_ran.load(), 0);
    EXPECT_EQ(cancelled_went_on.load(), 0);
    EXPECT_EQ(live_saw_cancel.load(), 0);
}

// Charges made inside pooled work of the caller's own request count for the caller; a task of another
// request leaves the thread's count as it was.
TEST(PoolParallel, ChargesNestWithoutReset) {
    auto ctx = context_with_wall(3600);
    pool::ChargeScope charging(ctx->stop);
    pool::add_charged(5);
    {
        TaskEnvScope same(TaskEnv::capture());
        EXPECT_EQ(pool::charged(), 0u);
        pool::add_charged(3);
    }
    EXPECT_EQ(pool::charged(), 8u);
    {
        const auto another = context_with_wall(3600);
        TaskEnv other{nullptr, std::nullopt, &another->stop};
        TaskEnvScope scope(other);
        pool::add_charged(100);
    }
    EXPECT_EQ(pool::charged(), 8u);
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
            if (std::this_thread::get_id() == caller || current_cancel_state()) wrong->fetch_add(1);
            freed->fetch_add(1);
        }
    };
    std::atomic<bool> gate{false};
    std::atomic<int> freed{0}, wrong{0};
    CancelStateGuard request_state(std::make_shared<CancelState>());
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

// Built before the pool, so it goes after the pool's frees have ended at the process's end.
std::vector<int> g_grown_by_a_late_free(16, 1);

// Runs only as the child of the test below: the process ends while a free is under way, one that touches a
// static of the process (as a parse's memory goes back to the parsers' spare list) after the main thread has
// begun to end.
TEST(PoolReleaseChild, TheProcessEndsWhileAFreeRuns) {
    if (!std::getenv("QV_POOL_EXIT_CHILD")) GTEST_SKIP() << "helper process only";
    static std::atomic<bool> started{false};
    struct Slow {
        ~Slow() {
            started.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            g_grown_by_a_late_free.resize(100000, 2);
            std::fputs("the free ended\n", stdout);
            std::fflush(stdout);
        }
    };
    pool::release_later(std::make_shared<const Slow>());
    pool::release_later(std::make_shared<const Slow>());  // still queued when the process ends: never run
    while (!started.load()) std::this_thread::yield();
    std::exit(0);
}

// The statics go only once the free under way has ended, and no queued free starts after that.
TEST(PoolRelease, EndingTheProcessWaitsForTheFreeUnderWayAndStartsNoOther) {
    git::testing::TempDir dir;
    const std::string out = git::testing::sh(
        dir.path(), "QV_POOL_EXIT_CHILD=1 " +
                        git::testing::this_program_running("PoolReleaseChild.TheProcessEndsWhileAFreeRuns"));
    const auto ended = [&] {
        size_t n = 0;
        for (size_t at = out.find("the free ended"); at != std::string::npos; at = out.find("the free ended", at + 1))
            ++n;
        return n;
    }();
    EXPECT_EQ(ended, 1u) << out;
}

#if defined(__SANITIZE_ADDRESS__)
// A free still waiting for its turn is reachable: a leak check that runs meanwhile (a host checking for leaks
// right after a request returned) reports none of what was handed off.
TEST(PoolRelease, AFreeStillQueuedIsNoLeak) {
    struct Held {
        const std::atomic<bool>* gate;
        ~Held() {
            while (!gate->load()) std::this_thread::yield();
        }
    };
    std::atomic<bool> gate{false};
    // The first free holds the frees' one worker until the check is done; the others queue behind it. Only
    // the worker's stack holds the first once it has begun: the test holds it too, for a check that missed
    // the worker (one it could not stop) would report it.
    auto first = std::make_shared<const Held>(&gate);
    const std::weak_ptr<const Held> watched = first;
    pool::release_later(std::move(first));
    for (int i = 0; i < 8; ++i) pool::release_later(std::make_shared<const std::vector<int>>(1000, i));
    const int leaked = __lsan_do_recoverable_leak_check();
    gate.store(true);
    pool::wait_for_releases();
    EXPECT_EQ(leaked, 0);
}
#endif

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

// A group whose task threw, left while an exception unwinds the scope (another group's wait rethrew a failed
// allocation), drops what its task threw instead of ending the process.
// A scratch value handed over when its scope ends with the run stopped is freed on the release thread, and
// freed in place when the run is live; the scope's own copy is left empty either way.
TEST(PoolRelease, AScratchValueGoesToTheReleaseThreadOnlyWhenTheRunStopped) {
    struct Tracked {
        std::atomic<std::thread::id>* freed_on = nullptr;
        explicit Tracked(std::atomic<std::thread::id>* on) : freed_on(on) {}
        Tracked(Tracked&& other) noexcept : freed_on(std::exchange(other.freed_on, nullptr)) {}
        Tracked& operator=(Tracked&&) = delete;
        ~Tracked() {
            if (freed_on != nullptr) freed_on->store(std::this_thread::get_id());
        }
    };
    for (const bool stopped : {true, false}) {
        std::atomic<std::thread::id> freed_on{};
        {
            Tracked held(&freed_on);
            const pool::ReleasedLaterIfStopped release(held, [stopped] { return stopped; });
        }
        pool::wait_for_releases();
        EXPECT_NE(freed_on.load(), std::thread::id{}) << "never freed; stopped " << stopped;
        EXPECT_EQ(freed_on.load() == std::this_thread::get_id(), !stopped) << "stopped " << stopped;
    }
}

TEST(PoolGroup, AGroupLeftWhileAnExceptionUnwindsDropsWhatItsTasksThrew) {
    EXPECT_THROW(
        {
            pool::TaskGroup first;
            pool::TaskGroup second;
            second.run([] { throw std::bad_alloc(); });
            first.run([] { throw std::bad_alloc(); });
            second.wait();
        },
        std::bad_alloc);
}

// A group left while a failure unwinds, whose own wait fails before its tasks ended (the pool had no memory
// left to keep a task's failure), waits for them still and throws nothing more: the failure that unwinds
// reaches the caller, and a task's later failure is dropped with the group.
TEST(PoolGroup, AGroupWhoseWaitFailsWhileAFailureUnwindsStillWaitsAndThrowsNothing) {
    if (pool::concurrency() < 3) GTEST_SKIP() << "the tasks must run on workers while the caller unwinds";
    std::atomic<bool> slow_started{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> slow_ended{false};
    EXPECT_THROW(
        {
            pool::TaskGroup group;
            group.run([&] {
                slow_started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                slow_ended = true;
            });
            group.run([&] {
                failed = true;
                throw std::bad_alloc();
            });
            while (!slow_started || !failed) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pool keeps the failure
            pool::fail_group_waits_for_tests(1);
            throw std::length_error("the request's own failure");
        },
        std::length_error);
    pool::fail_group_waits_for_tests(0);
    EXPECT_TRUE(slow_ended.load()) << "the group was left while a task still ran";
}

// Runs `pass` as a task of a group on a pool of one thread, handing it what cancels that group (as a sibling
// task's failure does): on one thread the parts of a pass that had not begun when the group was cancelled
// are known to be waiting still, and are skipped. Returns whether the pass threw PassAbandoned.
bool abandoned_when_cancelled(const std::function<void(const std::function<void()>& cancel_group)>& pass) {
    bool abandoned = false;
    const pool::CallersArenaForTests callers_arena;
    tbb::task_arena one_thread(1);
    one_thread.execute([&] {
        pool::TaskGroup group;
        group.run([&] {
            tbb::task_group_context* const group_context = tbb::task::current_context();
            try {
                pass([group_context] { group_context->cancel_group_execution(); });
            } catch (const pool::PassAbandoned&) {
                abandoned = true;
            }
        });
        group.wait();
    });
    return abandoned;
}

// Every helper tells its caller when its group was cancelled while the pass ran: the parts not begun then
// never run, and the caller must not read what they would have written.
TEST(PoolCancelled, EveryHelperTellsItsCallerThatItsPassWasCutShort) {
    constexpr size_t kItems = 1 << 16;
    struct Case {
        const char* helper;
        std::function<void(const std::function<void()>&, std::atomic<size_t>& ran)> pass;
        size_t parts;
    };
    const std::vector<Case> cases = {
        {"parallel_for",
         [](const auto& cancel, auto& ran) {
             pool::parallel_for(kItems, [&](size_t i) {
                 if (i == 0) cancel();
                 ++ran;
             });
         },
         kItems},
        {"parallel_chunks",
         [](const auto& cancel, auto& ran) {
             pool::parallel_chunks(kItems, 64, [&](size_t begin, size_t end) {
                 if (begin == 0) cancel();
                 ran += end - begin;
             });
         },
         kItems},
        {"invoke",
         [](const auto& cancel, auto& ran) {
             const auto part = [&] {
                 if (ran++ == 0) cancel();
             };
             pool::invoke(part, part, part);
         },
         3},
        {"TaskGroup",
         [](const auto& cancel, auto& ran) {
             pool::TaskGroup tasks;
             for (int i = 0; i < 3; ++i)
                 tasks.run([&] {
                     if (ran++ == 0) cancel();
                 });
             tasks.wait();
         },
         3},
    };
    for (const Case& c : cases) {
        std::atomic<size_t> ran{0};
        EXPECT_TRUE(abandoned_when_cancelled([&](const auto& cancel) { c.pass(cancel, ran); })) << c.helper;
        EXPECT_LT(ran.load(), c.parts) << c.helper << ": no part was skipped, the case shows nothing";
        EXPECT_GT(ran.load(), 0u) << c.helper;
    }

    // The sort is never cut short (a range half sorted would be read as sorted), and says the same.
    std::vector<uint32_t> values(kItems);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>((i * 2654435761U) % 1000003U);
    EXPECT_TRUE(abandoned_when_cancelled([&](const auto& cancel) {
        std::atomic<bool> first{true};
        pool::sort(values.begin(), values.end(), [&](uint32_t a, uint32_t b) {
            if (first.exchange(false)) cancel();
            return a < b;
        });
    }));
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

// A pass that every part ran is complete, whenever the group is cancelled after it: nothing is thrown.
TEST(PoolCancelled, APassThatRanWholeIsNotAbandoned) {
    std::atomic<size_t> ran{0};
    EXPECT_FALSE(abandoned_when_cancelled([&](const auto& cancel) {
        pool::parallel_for(1000, [&](size_t) { ++ran; });
        cancel();
    }));
    EXPECT_EQ(ran.load(), 1000u);
}

size_t threads_of_the_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Work handed over starts no thread once the pool runs: its threads are started before its first work, and
// every helper, nested in any other and asked from several callers at once, runs on them and the callers.
TEST(PoolThreads, WorkHandedOverStartsNoThreadOnceThePoolRuns) {
    const size_t workers = pool::concurrency() - 1;
    const size_t before = threads_of_the_process();
    std::atomic<size_t> ran{0};
    const auto request = [&] {
        pool::parallel_for(64, [&](size_t i) {
            pool::invoke([&] { ++ran; }, [&] { ++ran; });
            pool::TaskGroup group;
            for (int k = 0; k < 4; ++k) group.run([&] { ++ran; });
            group.wait();
            std::vector<uint32_t> values(4096);
            for (size_t k = 0; k < values.size(); ++k)
                values[k] = static_cast<uint32_t>((k * 2654435761U + i) % 65521U);
            pool::sort(values.begin(), values.end(), std::less<>());
            pool::isolate([&] {
                pool::parallel_chunks(values.size(), 256, [&](size_t begin, size_t end) { ran += end - begin; });
            });
        });
    };
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) callers.emplace_back(request);
    request();
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(ran.load(), 4u * 64u * (2u + 4u + 4096u));
    EXPECT_EQ(threads_of_the_process(), before) << workers << " workers";
}

}  // namespace
}  // namespace pool_test
}  // namespace quarvel
