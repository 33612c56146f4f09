// The one shape of the process-wide caches: emptied whole by a store that finds it over its bound.
#include "util/bounded_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::util {
namespace {

TEST(BoundedCache, StoreOverTheBoundEmptiesItFirst) {
    BoundedCache<std::string> cache(2);
    EXPECT_EQ(cache.find(1), std::nullopt);
    cache.store(1, "a");
    cache.store(2, "b");
    cache.store(2, "B");  // replaces
    EXPECT_EQ(cache.size(), 2U);
    cache.store(3, "c");  // finds 2 entries: not over the bound
    EXPECT_EQ(cache.size(), 3U);
    EXPECT_EQ(cache.find(2), "B");
    cache.store(4, "d");  // finds 3: emptied, then stored
    EXPECT_EQ(cache.size(), 1U);
    EXPECT_EQ(cache.find(1), std::nullopt);
    EXPECT_EQ(cache.find(4), "d");
    cache.clear();
    EXPECT_EQ(cache.size(), 0U);
}

}  // namespace
}  // namespace quarvel::util
