/*
 * Checks how a scoring mode becomes a scorer and where the settings come from. scoring_options
 * gathers the options for a mode, make_scorer turns them into the scorer registered for it, and
 * made() does both and checks the type. Graph depth, BM25 count and objective are read from the
 * environment at each call, whereas the PageRank alpha and the token safety factor keep the value
 * of their first use in the process. The order of reading and setting variables therefore matters
 * in these tests.
 */
#include "scoring/registry.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "scoring/bm25.hpp"
#include "scoring/ego.hpp"
#include "scoring/fusion.hpp"
#include "scoring/pit.hpp"
#include "scoring/ppr.hpp"
#include "scoring/candidate_filter.hpp"
#include "scoring/pagerank.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace registry_test {
namespace {

using testing::ScopedEnv;

// Builds the scorer for a mode and returns it as T, or null if it has another type or was not
// made. keep owns the scorer, so the pointer is valid only until keep is assigned again.
template <class T>
const T* made(ScoringMode mode, std::unique_ptr<Scorer>& keep) {
    keep = make_scorer(scoring_options(mode));
    return dynamic_cast<const T*>(keep.get());
}

TEST(ScorerRegistry, EveryModeMakesItsScorerWithItsState) {
    const auto registry = scorer_registry();
    ASSERT_EQ(registry.size(), SCORING_MODE_NAMES.size());
    for (size_t i = 0; i < registry.size(); ++i) {
        // The position of an entry has to equal the numeric value of its mode; a mode added in the
        // middle of the enum needs its entry at the same place.
        EXPECT_EQ(static_cast<size_t>(registry[i].mode), i);
        EXPECT_NE(registry[i].make, nullptr) << SCORING_MODE_NAMES[i];
    }

    // Set before any scorer is made, because the depth reaches a scorer through the options it is
    // created from.
    testing::ScopedEnv depth("QUARVEL_OP_GRAPH_DEPTH", "3");
    std::unique_ptr<Scorer> keep;
    const auto* ppr = made<PprScorer>(ScoringMode::Ppr, keep);
    ASSERT_NE(ppr, nullptr);
    EXPECT_EQ(ppr->alpha(), scoring_options(ScoringMode::Ppr).alpha);
    // Assigning keep again destroys the previous scorer, so ppr must not be used from here on.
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
    // One past the last mode has no entry, and make_scorer answers with null.
    outside.mode = static_cast<ScoringMode>(SCORING_MODE_NAMES.size());
    EXPECT_EQ(make_scorer(outside), nullptr);
}

TEST(KnobsPerRequest, ScoringOptions) {
    // Removes the variable for the whole test, so a value set outside cannot turn boltzmann on.
    ScopedEnv objective("QUARVEL_OBJECTIVE", std::nullopt);
    {
        ScopedEnv d("QUARVEL_OP_GRAPH_DEPTH", "+3");
        ScopedEnv k("QUARVEL_BM25_DISCOVERY_TOP_K", "4");
        auto ego = scoring_options(ScoringMode::Ego);
        EXPECT_EQ(ego.graph_depth, 3u);
        EXPECT_EQ(ego.bm25_top_k, 4u);
        EXPECT_FALSE(ego.boltzmann);
        EXPECT_EQ(ego.mode, ScoringMode::Ego);
        EXPECT_EQ(ego.alpha, ppr_params().alpha);
        auto ppr = scoring_options(ScoringMode::Ppr);
        // The depth variable has no effect on this mode, which stays at 1 although 3 is set.
        EXPECT_EQ(ppr.graph_depth, 1u);
        EXPECT_EQ(ppr.bm25_top_k, 4u);
        auto bm25 = scoring_options(ScoringMode::Bm25);
        EXPECT_EQ(bm25.graph_depth, 1u);
        // The BM25 mode ignores the discovery count too and gets 0.
        EXPECT_EQ(bm25.bm25_top_k, 0u);
    }
    // The whole text has to be a number without a minus sign: "3x" is not read as 3 but gives the
    // default of 2.
    for (const char* bad : {"-1", "3x"}) {
        ScopedEnv d("QUARVEL_OP_GRAPH_DEPTH", bad);
        EXPECT_EQ(scoring_options(ScoringMode::Rrf).graph_depth, 2u) << bad;
    }
    {
        // Zero is a valid depth and is not replaced by the default.
        ScopedEnv d("QUARVEL_OP_GRAPH_DEPTH", "0");
        EXPECT_EQ(scoring_options(ScoringMode::Pit).graph_depth, 0u);
    }
    struct Obj {
        const char* text;
        bool boltzmann;
    } objectives[] = {{"Boltzmann", true},          {"BOLTZMANN_MODULAR", true}, {"modular_boltzmann", true},
                      {"boltzmann-modular", false}, {" boltzmann", false},       {"submodular", false}};
    // Case is ignored, but the spelling has to match exactly: a hyphen for the underscore or a
    // leading space leaves boltzmann off.
    for (const auto& o : objectives) {
        ScopedEnv e("QUARVEL_OBJECTIVE", o.text);
        EXPECT_EQ(scoring_options(ScoringMode::Ego).boltzmann, o.boltzmann) << o.text;
    }
    EXPECT_EQ(scoring_mode_from_name("bm25"), ScoringMode::Bm25);
    // Mode names, unlike objectives, are matched with their case.
    EXPECT_FALSE(scoring_mode_from_name("PPR").has_value());
    EXPECT_EQ(scoring_mode_name(ScoringMode::Pit), "pit");
}

TEST(KnobsProcessWide, ReadOnceAndFixedFields) {
    // Whatever the first use saw, a later change of the environment has no effect.
    double alpha = ppr_params().alpha;
    {
        // Alpha was read above, before this is set; otherwise the first use could fall in this
        // scope and fix 0.123 for the rest of the process.
        ScopedEnv e("QUARVEL_OP_PPR_ALPHA", "0.123");
        EXPECT_EQ(ppr_params().alpha, alpha);
        EXPECT_EQ(scoring_options(ScoringMode::Ppr).alpha, alpha);
    }
    // Only the bounds are checked, since the value depends on the environment the process started
    // with.
    EXPECT_GE(alpha, 0.0001);
    EXPECT_LE(alpha, 0.9999);
    const auto& p = ppr_params();
    EXPECT_EQ(p.default_seed_weight, 0.1);
    EXPECT_EQ(p.push_budget_per_node, 100u);
    EXPECT_EQ(p.max_pushes, 2000000u);
    EXPECT_EQ(p.epsilon, 0.0001);
    const auto& f = filtering_params();
    EXPECT_EQ(f.proximity_scale, 0.04);
    EXPECT_EQ(f.min_semantic_links, 2u);
    EXPECT_EQ(f.max_neighbour_fragments, 30u);
    double factor = token_safety_factor();
    EXPECT_GE(factor, 1.0);
    // Set only after the first read of the factor, for the same reason as with alpha.
    ScopedEnv e("QUARVEL_TOKEN_SAFETY_FACTOR", "5");
    EXPECT_EQ(token_safety_factor(), factor);
}

}  // namespace
}  // namespace registry_test
}  // namespace quarvel
