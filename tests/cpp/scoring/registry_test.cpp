#include "scoring/registry.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "scoring/bm25.hpp"
#include "scoring/ego.hpp"
#include "scoring/fusion.hpp"
#include "scoring/pit.hpp"
#include "scoring/ppr.hpp"

namespace quarvel {
namespace registry_test {
namespace {

template <class T>
const T* made(ScoringMode mode, std::unique_ptr<Scorer>& keep) {
    keep = make_scorer(scoring_options(mode));
    return dynamic_cast<const T*>(keep.get());
}

TEST(ScorerRegistry, EveryModeMakesItsScorerWithItsState) {
    const auto registry = scorer_registry();
    ASSERT_EQ(registry.size(), SCORING_MODE_NAMES.size());
    for (size_t i = 0; i < registry.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(registry[i].mode), i);
        EXPECT_NE(registry[i].make, nullptr) << SCORING_MODE_NAMES[i];
    }

    testing::ScopedEnv depth("QUARVEL_OP_GRAPH_DEPTH", "3");
    std::unique_ptr<Scorer> keep;
    const auto* ppr = made<PprScorer>(ScoringMode::Ppr, keep);
    ASSERT_NE(ppr, nullptr);
    EXPECT_EQ(ppr->alpha(), scoring_options(ScoringMode::Ppr).alpha);
    const auto* ego = made<EgoScorer>(ScoringMode::Ego, keep);
    ASSERT_NE(ego, nullptr);
    EXPECT_EQ(ego->graph_depth(), 3u);
    EXPECT_NE(made<Bm25Scorer>(ScoringMode::Bm25, keep), nullptr);
    // The fusion scorers run their ego component exactly as far as the "ego" mode walks.
    const auto* rrf = made<RrfScorer>(ScoringMode::Rrf, keep);
    ASSERT_NE(rrf, nullptr);
    EXPECT_EQ(rrf->graph_depth(), 3u);
    EXPECT_EQ(rrf->k(), rrf_k());
    const auto* pit = made<PitScorer>(ScoringMode::Pit, keep);
    ASSERT_NE(pit, nullptr);
    EXPECT_EQ(pit->graph_depth(), 3u);
    EXPECT_EQ(pit->params().agreement_top_k, pit_params().agreement_top_k);

    ScoringOptions outside = scoring_options(ScoringMode::Ego);
    outside.mode = static_cast<ScoringMode>(SCORING_MODE_NAMES.size());
    EXPECT_EQ(make_scorer(outside), nullptr);
}

}  // namespace
}  // namespace registry_test
}  // namespace quarvel
