#include "util/environment.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/env_guard.hpp"
#include "util/knobs.hpp"
#include "util/request_services.hpp"
#include "util/pool.hpp"

namespace quarvel {
namespace environment_test {
namespace {

using testing::ScopedEnv;

TEST(EnvironmentSnapshot, AnswersAsGetenvWouldAndKeepsTheOrder) {
    const EnvironmentSnapshot env({"B=2", "A=1", "NOEQ", "A=shadowed", "E=", "C=x=y"});
    EXPECT_EQ(env.find("A"), "1");  // the first entry of a name
    EXPECT_EQ(env.find("B"), "2");
    EXPECT_EQ(env.find("C"), "x=y");
    EXPECT_EQ(env.find("E"), "");
    EXPECT_FALSE(env.find("NOEQ").has_value());
    EXPECT_FALSE(env.find("D").has_value());
    EXPECT_FALSE(env.find("").has_value());
    ASSERT_EQ(env.entries().size(), 6u);
    EXPECT_EQ(env.entries()[0], "B=2");
    EXPECT_EQ(env.entries()[2], "NOEQ");
    const EnvironmentSnapshot empty;
    EXPECT_FALSE(empty.find("A").has_value());
}

// A request reads what it captured: later changes of the process environment do not reach it, neither on
// its own thread (the scope, then the scope of the request made inside it) nor in work it hands to the pool.
TEST(EnvironmentSnapshot, ARequestKeepsItsSnapshot) {
    ScopedEnv needs("QUARVEL_MAX_NEEDS", "5");
    ScopedEnv host("QUARVEL_TEST_ENVIRONMENT_HOST", "before");
    const EnvironmentScope request(EnvironmentSnapshot::capture());
    ScopedEnv changed_needs("QUARVEL_MAX_NEEDS", "7");
    ScopedEnv changed_host("QUARVEL_TEST_ENVIRONMENT_HOST", "after");
    const EnvironmentSnapshot seen = current_environment();
    EXPECT_EQ(seen.find("QUARVEL_TEST_ENVIRONMENT_HOST"), "before");
    EXPECT_EQ(knob_u64(knob::MAX_NEEDS), 5u);

    const RequestPtr run = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    {
        // The request carries the environment it was made under to wherever its stages run.
        const EnvironmentScope other(EnvironmentSnapshot({"QUARVEL_MAX_NEEDS=9"}));
        EXPECT_EQ(knob_u64(knob::MAX_NEEDS), 9u);
        const RequestEnvironmentScope installed(run);
        EXPECT_EQ(knob_u64(knob::MAX_NEEDS), 5u);
        std::atomic<int> stale{0};
        pool::parallel_for(64, [&](size_t) {
            if (knob_u64(knob::MAX_NEEDS) != 5u) ++stale;
        });
        EXPECT_EQ(stale.load(), 0);
    }
    // Work handed over outside the request's scope carries the module scope's environment.
    std::atomic<int> stale{0};
    pool::parallel_for(64, [&](size_t) {
        const EnvironmentSnapshot env = current_environment();
        if (env.find("QUARVEL_TEST_ENVIRONMENT_HOST") != "before") ++stale;
    });
    EXPECT_EQ(stale.load(), 0);
}

// Outside any request the process environment is read at each call, also in the scope of a request made there.
TEST(EnvironmentSnapshot, OutsideARequestTheProcessIsReadNow) {
    ScopedEnv a("QUARVEL_TEST_ENVIRONMENT_HOST", "one");
    {
        const EnvironmentSnapshot env = current_environment();
        EXPECT_EQ(env.find("QUARVEL_TEST_ENVIRONMENT_HOST"), "one");
    }
    const RequestPtr made_outside = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    const RequestEnvironmentScope installed(made_outside);
    EXPECT_FALSE(installed_environment().has_value());
    ScopedEnv b("QUARVEL_TEST_ENVIRONMENT_HOST", "two");
    const EnvironmentSnapshot env = current_environment();
    EXPECT_EQ(env.find("QUARVEL_TEST_ENVIRONMENT_HOST"), "two");
}

}  // namespace
}  // namespace environment_test
}  // namespace quarvel
