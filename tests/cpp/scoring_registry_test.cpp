/*
 * Checks that the registry has one entry for each mode name in the order of the mode values, and
 * that make_scorer builds the BM25 scorer but returns null for a mode past the last.
 */
#include "scoring/registry.hpp"

#include <gtest/gtest.h>

#include "scoring/bm25.hpp"

namespace quarvel {
namespace {

TEST(ScorerRegistry, OneEntryPerModeInValueOrder) {
    const auto registry = scorer_registry();
    ASSERT_EQ(registry.size(), SCORING_MODE_NAMES.size());
    for (size_t i = 0; i < registry.size(); ++i) EXPECT_EQ(static_cast<size_t>(registry[i].mode), i);
    ScoringOptions options = scoring_options(ScoringMode::Bm25);
    const std::unique_ptr<Scorer> bm25 = make_scorer(options);
    EXPECT_NE(dynamic_cast<const Bm25Scorer*>(bm25.get()), nullptr);
    options.mode = static_cast<ScoringMode>(SCORING_MODE_NAMES.size());
    EXPECT_EQ(make_scorer(options), nullptr);
}

}  // namespace
}  // namespace quarvel
