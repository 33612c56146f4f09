#include "util/polled_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "util/request_services.hpp"

namespace quarvel::util {
namespace polled_sort_test {
namespace {

std::vector<std::string> shuffled_names(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("name_" + std::to_string(i % 977) + "_" + std::to_string(i / 5));
    std::mt19937 rng(7);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// A request whose deadline passes at its `polls`-th look at it.
RequestPtr stopping_after(uint64_t polls) {
    return std::make_shared<Request>(ResourceLimits{}, std::nullopt, std::nullopt, polls,
                                     std::make_shared<CancelState>());
}

// Sizes around the runs and the merges (equal values included), with no run, a run that never stops and a
// comparison of its own: the order std::sort gives.
TEST(PolledSort, SortsAsStdSortDoes) {
    const RequestPtr live = request_for_timeout(300);
    for (const size_t n : {size_t{0}, size_t{1}, POLLED_SORT_RUN - 1, POLLED_SORT_RUN, POLLED_SORT_RUN + 1,
                           3 * POLLED_SORT_RUN + 17, 9 * POLLED_SORT_RUN}) {
        SCOPED_TRACE(n);
        std::vector<std::string> expected = shuffled_names(n);
        std::vector<std::string> values = expected, with_run = expected, descending = expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(sort_polled(values, nullptr));
        EXPECT_EQ(values, expected);
        EXPECT_TRUE(sort_polled(with_run, stop_of(live)));
        EXPECT_EQ(with_run, expected);
        EXPECT_TRUE(sort_polled(descending, nullptr, std::greater<>()));
        EXPECT_TRUE(std::equal(descending.begin(), descending.end(), expected.rbegin(), expected.rend()));
    }
}

// A run that stops before or while the values are sorted ends the sort at its next step: every value is still
// there.
TEST(PolledSort, AStopEndsTheSortWithEveryValueKept) {
    const std::vector<std::string> input = shuffled_names(9 * POLLED_SORT_RUN);
    std::vector<std::string> whole = input;
    std::sort(whole.begin(), whole.end());
    for (const uint64_t polls : {uint64_t{0}, uint64_t{4}, uint64_t{10}}) {
        SCOPED_TRACE(polls);
        std::vector<std::string> values = input;
        EXPECT_FALSE(sort_polled(values, stop_of(stopping_after(polls))));
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, whole);
    }
}

}  // namespace
}  // namespace polled_sort_test
}  // namespace quarvel::util
