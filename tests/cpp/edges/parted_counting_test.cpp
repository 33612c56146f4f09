#include "edges/parted_counting.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace quarvel::edges {
namespace parted_counting_test {
namespace {

TEST(PartedCounting, FilingByThePlacesIsAStableSortByKey) {
    // Keys of a list split into parts (empty ones too, with 5 items in 8 parts), keys 4 and 8 in no part:
    // filing each part's items at its places gives the list stably sorted by key, and the starts are the
    // keys' running totals.
    std::mt19937 rng(7);
    for (const auto& [parts, size] : {std::pair<size_t, size_t>{1, 200}, {2, 200}, {3, 200}, {8, 200}, {8, 5}}) {
        const size_t keys = 9;
        std::vector<uint32_t> list(size);
        for (uint32_t& k : list) {
            k = static_cast<uint32_t>(rng() % 7);
            if (k >= 4) ++k;
        }
        const auto cut = [&](size_t p) { return list.size() * p / parts; };
        std::vector<std::vector<uint32_t>> counts(parts, std::vector<uint32_t>(keys, 0));
        for (size_t p = 0; p < parts; ++p)
            for (size_t i = cut(p); i < cut(p + 1); ++i) ++counts[p][list[i]];
        const std::vector<uint64_t> starts = parted_first_places(counts, keys);

        std::vector<size_t> filed(list.size());
        for (size_t p = parts; p-- > 0;)  // the parts file in any order
            for (size_t i = cut(p); i < cut(p + 1); ++i) filed[starts[list[i]] + counts[p][list[i]]++] = i;
        std::vector<size_t> expected;
        for (uint32_t k = 0; k < keys; ++k) {
            EXPECT_EQ(starts[k], expected.size()) << "parts " << parts << " key " << k;
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i] == k) expected.push_back(i);
        }
        EXPECT_EQ(starts[keys], list.size());
        EXPECT_EQ(filed, expected) << "parts " << parts << " items " << size;
    }
}

}  // namespace
}  // namespace parted_counting_test
}  // namespace quarvel::edges
