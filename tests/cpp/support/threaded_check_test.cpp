// The count that decides which tests the thread-sanitized tree must build: if it stopped seeing threads or
// pool hand-offs, a threaded test could leave tests/cpp/threaded_tests.txt unnoticed.
#include "threaded_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/pool.hpp"

namespace quarvel::testing_support {
namespace threaded_check_test {
namespace {

TEST(ThreadedCheck, CountsEveryThreadStartedAndEveryPoolHandOff) {
    const uint64_t threads = threads_started_here();
    std::thread([] {}).join();
    EXPECT_EQ(threads_started_here(), threads + 1);

    const uint64_t handed = pool::handoffs();
    std::atomic<int> ran{0};
    pool::parallel_for(4, [&](size_t) { ++ran; });
    pool::invoke([&] { ++ran; }, [&] { ++ran; });
    std::vector<int> values{3, 1, 2};
    pool::sort(values.begin(), values.end(), [](int a, int b) { return a < b; });
    {
        pool::TaskGroup group;
        group.run([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 7);
    EXPECT_EQ(pool::handoffs(), handed + 4);

    // Work handed off by a thread counts for that thread, not for its parent.
    uint64_t in_thread = 0;
    const uint64_t before = work_handed_off_here();
    std::thread([&] {
        pool::parallel_for(2, [](size_t) {});
        in_thread = pool::handoffs();
    }).join();
    EXPECT_EQ(in_thread, 1u);
    EXPECT_EQ(work_handed_off_here(), before + 1);
}

}  // namespace
}  // namespace threaded_check_test
}  // namespace quarvel::testing_support
