/*
 * Checks an index of line ranges kept per path, through its free functions: ranges enter and leave
 * with insert and remove, while overlaps, contains and covers answer questions about a fragment
 * id. Each test builds its own index, so its answers come only from the ranges it inserts. Two
 * tests also look into by_path to pin the order and number of the stored ranges.
 */
#include "util/interval.hpp"

#include <gtest/gtest.h>

#include "support/select_support.hpp"

namespace quarvel {
namespace interval_test {
namespace {

using testing::fid;
using testing::frag;

TEST(IntervalIndex, OverlapRuleAgainstOneRange) {
    IntervalIndex index;
    interval_index_insert(index, fid("a", 10, 20));
    // A stored range collides when it starts no later than the fragment's last line and ends after
    // its first line; identical lines collide as well. For 20-30 the stored end 20 is not above
    // 20, so it is free; for 5-10 the stored start 10 reaches the last line, so it collides.
    struct Case {
        uint32_t start, end;
        bool overlaps;
    } cases[] = {
        {20, 30, false},  // the stored range ends on the fragment's first line
        {5, 10, true},    // the stored range starts on the fragment's last line
        {12, 15, true},   {1, 40, true},
        {10, 20, true},   // the same lines are never handed out twice
        {21, 30, false},  {1, 9, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interval_index_overlaps(index, fid("a", c.start, c.end)), c.overlaps) << c.start << "-" << c.end;
    }
    EXPECT_FALSE(interval_index_overlaps(index, fid("b", 10, 20)));
    // Paths are compared as they are spelled: a trailing slash makes another path.
    EXPECT_FALSE(interval_index_overlaps(index, fid("a/", 10, 20)));
}

TEST(IntervalIndex, SingleLineRangeCollidesWithItself) {
    IntervalIndex index;
    interval_index_insert(index, fid("a", 7, 7));
    // The end 7 is not above the start 7, so only the rule for identical lines makes this a
    // collision.
    EXPECT_TRUE(interval_index_overlaps(index, fid("a", 7, 7)));
    EXPECT_FALSE(interval_index_overlaps(index, fid("a", 7, 9)));  // ends-on-first-line rule
    EXPECT_TRUE(interval_index_overlaps(index, fid("a", 1, 7)));
}

TEST(IntervalIndex, ListStaysSortedAndLongRangesStillCollide) {
    IntervalIndex index;
    interval_index_insert(index, fid("a", 30, 40));
    interval_index_insert(index, fid("a", 10, 50));
    interval_index_insert(index, fid("a", 10, 20));
    // Ranges are ordered by start, then by end, whatever the order of insertion.
    std::vector<IntervalIndex::Range> expected{{10, 20}, {10, 50}, {30, 40}};
    EXPECT_EQ(index.by_path.at("a").ranges, expected);
    EXPECT_TRUE(interval_index_overlaps(index, fid("a", 45, 60)));  // through [10, 50]
    EXPECT_FALSE(interval_index_overlaps(index, fid("a", 1, 5)));   // ends below every start
}

TEST(IntervalIndex, DuplicatePairsAreStoredAndRemovedOneAtATime) {
    IntervalIndex index;
    interval_index_insert(index, fid("a", 10, 20));
    interval_index_insert(index, fid("a", 10, 20));
    EXPECT_EQ(index.by_path.at("a").ranges.size(), 2u);
    EXPECT_TRUE(interval_index_overlaps(index, fid("a", 15, 25)));
    interval_index_remove(index, fid("a", 10, 20));
    EXPECT_EQ(index.by_path.at("a").ranges.size(), 1u);
    // Membership does not follow the range list here: one removal ends it, although a second copy
    // of the range is still stored.
    EXPECT_FALSE(interval_index_contains(index, fid("a", 10, 20)));
    interval_index_remove(index, fid("a", 3, 4));  // absent: nothing happens
    interval_index_remove(index, fid("zz", 3, 4));
    EXPECT_EQ(index.by_path.at("a").ranges.size(), 1u);
}

TEST(IntervalIndex, ContainsAndCovers) {
    IntervalIndex index;
    EXPECT_FALSE(interval_index_contains(index, fid("a", 1, 2)));
    interval_index_insert(index, fid("a", 10, 20));
    EXPECT_TRUE(interval_index_contains(index, fid(std::string("a"), 10, 20)));
    // Covering needs both ends inside the stored range, bounds included, so 9-15 and 15-21 each
    // fail by one line.
    EXPECT_TRUE(interval_index_covers(index, fid("a", 12, 15)));
    EXPECT_TRUE(interval_index_covers(index, fid("a", 10, 15)));   // shares the first line
    EXPECT_TRUE(interval_index_covers(index, fid("a", 15, 20)));   // shares the last line
    EXPECT_TRUE(interval_index_covers(index, fid("a", 10, 20)));   // identical lines count as covered
    EXPECT_FALSE(interval_index_covers(index, fid("a", 9, 15)));
    EXPECT_FALSE(interval_index_covers(index, fid("a", 15, 21)));
    EXPECT_FALSE(interval_index_covers(index, fid("b", 12, 15)));
}

}  // namespace
}  // namespace interval_test
}  // namespace quarvel
