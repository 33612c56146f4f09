// The one shape of the process-wide caches: emptied whole by a store that finds it over its bound of entries
// or of weight, and missing an entry asked for under another stamp than it was stored with.
#include "util/bounded_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvel::util {
namespace bounded_cache_test {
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

// Each case runs its steps on a fresh cache: a store (key, stamp, weight, value) or a lookup (key, stamp,
// the value it must find or none), then checks what the cache holds.
TEST(BoundedCache, WeightsAndStamps) {
    struct Step {
        bool store;
        uint64_t key;
        std::string_view stamp;
        uint64_t weight;
        std::optional<std::string> value;  // stored, or wanted from the lookup
    };
    auto put = [](uint64_t key, std::string_view stamp, uint64_t weight, std::string value) {
        return Step{true, key, stamp, weight, std::move(value)};
    };
    auto get = [](uint64_t key, std::string_view stamp, std::optional<std::string> want) {
        return Step{false, key, stamp, 0, std::move(want)};
    };
    struct Case {
        const char* name;
        size_t bound;
        uint64_t weight_bound;
        std::vector<Step> steps;
        size_t size;
        uint64_t weight;
    };
    const std::vector<Case> cases = {
        {"weights fill the bound exactly", 100, 10,
         {put(1, "", 4, "a"), put(2, "", 6, "b"), get(1, "", "a"), get(2, "", "b")}, 2, 10},
        {"a store past the weight bound empties first", 100, 10,
         {put(1, "", 4, "a"), put(2, "", 4, "b"), put(3, "", 4, "c"), get(1, "", {}), get(2, "", {}),
          get(3, "", "c")},
         1, 4},
        {"an entry heavier than the bound alone is not kept", 100, 10,
         {put(1, "", 4, "a"), put(2, "", 11, "b"), get(1, "", "a"), get(2, "", {})}, 1, 4},
        {"a replaced entry's weight counts once", 100, 10,
         {put(1, "", 6, "a"), put(1, "", 6, "A"), put(2, "", 4, "b"), get(1, "", "A"), get(2, "", "b")}, 2, 10},
        {"the entry bound holds beside the weights", 1, 100,
         {put(1, "", 1, "a"), put(2, "", 1, "b"), put(3, "", 1, "c"), get(1, "", {}), get(3, "", "c")}, 1, 1},
        {"a lookup under another stamp misses", 100, 10,
         {put(1, "s1", 0, "a"), get(1, "s2", {}), get(1, "", {}), get(1, "s1", "a")}, 1, 0},
        {"a store under a new stamp replaces the old", 100, 10,
         {put(1, "s1", 2, "a"), put(1, "s2", 3, "b"), get(1, "s1", {}), get(1, "s2", "b")}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedCache<std::string> cache(c.bound, c.weight_bound);
        for (const Step& s : c.steps) {
            if (s.store)
                cache.store(s.key, *s.value, {.stamp = s.stamp, .weight = s.weight});
            else
                EXPECT_EQ(cache.find(s.key, s.stamp), s.value) << "key " << s.key << " stamp " << s.stamp;
        }
        EXPECT_EQ(cache.size(), c.size);
        EXPECT_EQ(cache.weight(), c.weight);
    }
}

// An entry changed in place: merged under its stamp, started afresh under another, dropped on request; a
// visit reads it where it lies.
TEST(BoundedCache, UpdateInPlaceAndVisit) {
    BoundedCache<std::vector<int>, std::string> cache(8);
    auto append = [&](std::string_view stamp, int v) {
        cache.update("k", stamp, [&](std::vector<int>& kept) {
            kept.push_back(v);
            return true;
        });
    };
    append("s1", 1);
    append("s1", 2);
    EXPECT_EQ(cache.find("k", "s1"), (std::vector<int>{1, 2}));
    append("s2", 3);
    EXPECT_EQ(cache.find("k", "s1"), std::nullopt);
    size_t seen = 0;
    EXPECT_TRUE(cache.visit("k", "s2", [&](const std::vector<int>& kept) { seen = kept.size(); }));
    EXPECT_EQ(seen, 1U);
    EXPECT_FALSE(cache.visit("k", "s1", [&](const std::vector<int>&) { ADD_FAILURE(); }));
    cache.update("k", "s2", [](std::vector<int>&) { return false; });
    EXPECT_EQ(cache.size(), 0U);
    cache.update("k", "s3", [](std::vector<int>&) { return false; });  // nothing kept for a refused fresh one
    EXPECT_EQ(cache.size(), 0U);
    append("s3", 4);
    cache.erase("k");
    EXPECT_EQ(cache.find("k", "s3"), std::nullopt);
}

}  // namespace
}  // namespace bounded_cache_test
}  // namespace quarvel::util
