// The process-wide locks across a fork: a child forked while another thread holds one finds it free and
// what it guards whole, uses it and ends; the fork waits for the holder's short section, never for ever.
#include "util/fork_guard.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/forked_child.hpp"
#include "util/bounded_cache.hpp"
#include "util/environment.hpp"
#include "util/knobs.hpp"
#include "util/regex.hpp"

namespace quarvel::util {
namespace fork_guard_test {
namespace {

using namespace std::chrono_literals;
using testing::ForkedOutcome;
using testing::run_forked;

constexpr auto HOLD = 200ms;
constexpr auto CHILD_LIMIT = 10s;

// Forks while `hold`, on a thread of its own, holds a lock: it calls `held()` once it holds it and lets it
// go when it returns. The child runs `use`.
ForkedOutcome fork_while_held(const std::function<void(const std::function<void()>& held)>& hold,
                              const std::function<int()>& use) {
    std::promise<void> taken;
    std::thread holder([&] { hold([&] { taken.set_value(); }); });
    taken.get_future().wait();
    ForkedOutcome out = run_forked(use, CHILD_LIMIT);
    holder.join();
    return out;
}

TEST(ForkGuard, EveryProcessWideLockIsFreeInAChildForkedWhileAnotherThreadHoldsIt) {
    // Brings the knobs' and the thread lists' locks into being, beside those made as the engine loads.
    static constexpr Knob KNOB{.name = "QUARVEL_TEST_FORK_GUARD_KNOB", .parse = KnobParse::Usize, .integer = 3, .text = {}};
    ASSERT_EQ(kept_u64(KNOB), 3u);
    const size_t participants = fork_participants_for_tests();
    ASSERT_GT(participants, 0u);
    for (size_t i = 0; i < participants; ++i) {
        SCOPED_TRACE(i);
        const ForkedOutcome out = fork_while_held(
            [i](const std::function<void()>& held) {
                ForkParticipantHeldForTests holding(i);
                held();
                std::this_thread::sleep_for(HOLD);
            },
            [participants] {
                // Every lock once more, the one held in the parent among them.
                for (size_t j = 0; j < participants; ++j) ForkParticipantHeldForTests taken(j);
                return kept_u64(KNOB) == 3 ? 0 : 1;
            });
        EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
        // The fork waited for the holder's section.
        EXPECT_GE(out.took, HOLD / 2);
    }
}

TEST(ForkGuard, ACacheHeldAtTheForkIsWholeAndFreeInTheChild) {
    static BoundedCache<std::string> cache(16);
    cache.store(1, "one");
    const ForkedOutcome out = fork_while_held(
        [](const std::function<void()>& held) {
            cache.visit(1, {}, [&](const std::string&) {
                held();
                std::this_thread::sleep_for(HOLD);
            });
        },
        [] {
            cache.store(2, "two");
            return cache.find(1) == std::optional<std::string>("one") && cache.find(2) ? 0 : 1;
        });
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
    EXPECT_FALSE(cache.find(2));
}

TEST(ForkGuard, AKnobBeingKeptAtTheForkIsReadInTheChild) {
    // A knob's first read keeps its text under the knobs' lock, which it holds while it looks the value up
    // and checks that it is UTF-8: values of many bytes (not UTF-8 at their ends, so kept as unset) keep
    // the lock taken, knob after knob, while the process forks.
    constexpr size_t NAMES = 8;
    static const std::array<std::string, NAMES + 1> names = [] {
        std::array<std::string, NAMES + 1> out;
        for (size_t i = 0; i < out.size(); ++i) out[i] = "QUARVEL_TEST_FORK_KEPT_KNOB_" + std::to_string(i);
        return out;
    }();
    const auto knob = [](size_t i) { return Knob{.name = names[i], .parse = KnobParse::Usize, .integer = 7, .text = {}}; };
    std::vector<std::string> entries;
    for (size_t i = 0; i < NAMES; ++i) entries.push_back(names[i] + "=" + std::string(size_t{8} << 20, 'x') + "\xff");
    const EnvironmentSnapshot environment(entries);
    entries.clear();
    const ForkedOutcome out = fork_while_held(
        [&](const std::function<void()>& held) {
            const EnvironmentScope scope(environment);
            EXPECT_EQ(kept_u64(knob(0)), 7u);
            held();
            for (size_t i = 1; i < NAMES; ++i) EXPECT_EQ(kept_u64(knob(i)), 7u);
        },
        [&] { return kept_u64(knob(NAMES)) == 7 ? 0 : 1; });
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
}

TEST(ForkGuard, ALockHeldAcrossLongWorkIsFreeInTheChildAndNotWaitedFor) {
    static ForkFreedMutex long_work;
    static constexpr auto LONG = 5 * HOLD;
    const ForkedOutcome out = fork_while_held(
        [](const std::function<void()>& held) {
            const std::lock_guard lock(long_work);
            held();
            std::this_thread::sleep_for(LONG);
        },
        [] {
            const std::lock_guard lock(long_work);
            return 0;
        });
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
    EXPECT_LT(out.took, LONG);
}


// The pattern library's memory for compiled code has one lock for the process: children forked while another
// thread compiles and frees patterns without pause compile and match patterns of their own.
TEST(ForkGuard, ChildrenForkedWhilePatternsAreCompiledCompileTheirOwn) {
    // The thread sanitizer's interceptors hold the pattern library's lock long enough for a fork to fall
    // inside it within a few dozen forks, and forks of its process are cheap; under the address sanitizer a
    // fork copies a far larger process and the lock is rarely held, so a few forks keep the case covered.
#if defined(__SANITIZE_THREAD__)
    constexpr int FORKS = 150;
#else
    constexpr int FORKS = 20;
#endif
    std::atomic<bool> stop{false};
    std::thread compiling([&] {
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
            (void)Regex::try_compile("(?:alpha|beta)_" + std::to_string(i) + "[a-z]+\\d*");
    });
    int failed = 0;
    for (int i = 0; i < FORKS && failed == 0; ++i) {
        const ForkedOutcome out = run_forked(
            [] {
                const auto own = Regex::try_compile("gamma_[0-9]+");
                return own && own->is_match("a gamma_42 b") ? 0 : 1;
            },
            CHILD_LIMIT);
        if (!out.exited_zero()) {
            ++failed;
            ADD_FAILURE() << "child " << i << ": hung " << out.hung << ", status " << out.status;
        }
    }
    stop = true;
    compiling.join();
}

}  // namespace
}  // namespace fork_guard_test
}  // namespace quarvel::util
