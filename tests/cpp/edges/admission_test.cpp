// File admission: the strong and weighted two-hop walks from the seeds, the switch, and the admitted
// files handed to selection.
#include <gtest/gtest.h>

#include "edges/admission.hpp"
#include "support/env_guard.hpp"
#include "support/random_text.hpp"

namespace quarvel::edges {
namespace admission_test {
namespace {

using quarvel::testing::ScopedEnv;

// Nodes a.py .. f.py (indices 0..5), and edges between them.
AssembledEdges graph(std::vector<EdgeRecord> records) {
    AssembledEdges g;
    for (char c = 'a'; c <= 'f'; ++c) {
        g.nodes.push_back(fragment_id_for(make_shared_string(std::string(1, c) + ".py"), 1, 1));
    }
    for (uint32_t i = 0; i < g.nodes.size(); ++i) g.node_index.emplace(g.nodes[i], i);
    g.records = std::move(records);
    return g;
}

StringSet names(const FragmentIdSet& ids) {
    StringSet out;
    for (const FragmentId& id : ids) out.emplace(std::string(id.path_view()));
    return out;
}

TEST(EdgeAdmission, Walks) {
    ScopedEnv on("QUARVEL_FILE_ADMISSION", std::nullopt);
    // a -> b strong; c -> b strong (direction does not matter); c -> d strong (three hops from a).
    // a -> e weighted (0.5, config) but not strong; e -> f similarity (never weighted).
    const AssembledEdges g = graph({{0.6, 0, 1, EdgeCategory::Semantic, true},
                                    {0.6, 2, 1, EdgeCategory::TestEdge, true},
                                    {0.6, 2, 3, EdgeCategory::Semantic, true},
                                    {0.5, 0, 4, EdgeCategory::Config, false},
                                    {0.9, 4, 5, EdgeCategory::Similarity, false}});
    ScoreMap seeds{{g.nodes[0], 1.0}, {fragment_id_for(make_shared_string("zz.py"), 1, 1), 1.0}};
    const AdmissionSets sets = admit_files_by_edges(g, seeds);
    ASSERT_TRUE(sets.strong_admitted && sets.weighted_admitted);
    EXPECT_EQ(names(*sets.strong_admitted), (StringSet{"a.py", "b.py", "c.py"}));
    EXPECT_EQ(names(*sets.weighted_admitted), (StringSet{"a.py", "b.py", "c.py", "e.py"}));
    const AdmittedFiles files = admitted_files(sets);
    ASSERT_TRUE(files.first && files.second);
    StringSet strong_files;
    for (const SharedString& p : *files.first) strong_files.emplace(*p);
    EXPECT_EQ(strong_files, (StringSet{"a.py", "b.py", "c.py"}));
    EXPECT_EQ(files.second->size(), 4u);
}

// The walks follow the run they are handed: a run that goes on admits as without one, a stopped run gives the
// walks up and admits nothing by them (as when they are switched off).
TEST(EdgeAdmission, WalksFollowTheRun) {
    ScopedEnv on("QUARVEL_FILE_ADMISSION", std::nullopt);
    const AssembledEdges g = graph({{0.6, 0, 1, EdgeCategory::Semantic, true}, {0.6, 1, 2, EdgeCategory::Semantic, true}});
    const ScoreMap seeds{{g.nodes[0], 1.0}};
    StopToken live(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, std::make_shared<CancelState>());
    const AdmissionSets went_on = admit_files_by_edges(g, seeds, &live);
    ASSERT_TRUE(went_on.strong_admitted.has_value());
    EXPECT_EQ(names(*went_on.strong_admitted), (StringSet{"a.py", "b.py", "c.py"}));

    auto cancel = std::make_shared<CancelState>();
    cancel->cancel();
    StopToken stopped(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, cancel);
    const AdmissionSets given_up = admit_files_by_edges(g, seeds, &stopped);
    EXPECT_FALSE(given_up.strong_admitted.has_value());
    EXPECT_FALSE(given_up.weighted_admitted.has_value());
}

TEST(EdgeAdmission, WeightedWalkThresholdAndCategories) {
    ScopedEnv on("QUARVEL_FILE_ADMISSION", "1");
    const AssembledEdges g = graph({{0.05, 0, 1, EdgeCategory::Semantic, false},
                                    {0.04, 0, 2, EdgeCategory::Semantic, true},
                                    {0.9, 0, 3, EdgeCategory::Structural, true},
                                    {0.9, 0, 4, EdgeCategory::Sibling, false},
                                    {0.06, 0, 5, EdgeCategory::ConfigGeneric, false}});
    const AdmissionSets sets = admit_files_by_edges(g, ScoreMap{{g.nodes[0], 0.0}});
    EXPECT_EQ(names(*sets.strong_admitted), (StringSet{"a.py", "c.py", "d.py"}));
    EXPECT_EQ(names(*sets.weighted_admitted), (StringSet{"a.py", "f.py"}));
}

TEST(EdgeAdmission, SwitchAndEmptySeeds) {
    const AssembledEdges g = graph({{0.6, 0, 1, EdgeCategory::Semantic, true}});
    for (const char* v : {"00", "false", "1", ""}) {
        ScopedEnv env("QUARVEL_FILE_ADMISSION", v);
        const AdmissionSets sets = admit_files_by_edges(g, ScoreMap{});
        ASSERT_TRUE(sets.strong_admitted && sets.weighted_admitted) << v;
        EXPECT_TRUE(sets.strong_admitted->empty());
        const AdmittedFiles files = admitted_files(sets);
        ASSERT_TRUE(files.second);
        EXPECT_TRUE(files.second->empty());
    }
    ScopedEnv off("QUARVEL_FILE_ADMISSION", "0");
    const AdmissionSets sets = admit_files_by_edges(g, ScoreMap{{g.nodes[0], 1.0}});
    EXPECT_FALSE(sets.strong_admitted);
    EXPECT_FALSE(sets.weighted_admitted);
    EXPECT_FALSE(admitted_files(sets).first);
    // A seed with no edges is still admitted.
    ScopedEnv on("QUARVEL_FILE_ADMISSION", std::nullopt);
    EXPECT_EQ(names(*admit_files_by_edges(g, ScoreMap{{g.nodes[5], 1.0}}).weighted_admitted), StringSet{"f.py"});
}

// Random record lists against a plain breadth-first walk over neighbour lists: the same fragments within two
// hops, for both walks and whatever order the records come in; the last rounds have records enough to be
// read in several parallel parts, and several seeds.
TEST(EdgeAdmission, WalksMatchBreadthFirstSearch) {
    ScopedEnv on("QUARVEL_FILE_ADMISSION", std::nullopt);
    test_random::XorShift rng(0x9E3779B97F4A7C15ULL);
    const auto next = [&](uint32_t bound) { return rng.below(bound); };
    const auto within_two_hops = [](const AssembledEdges& g, const std::vector<uint32_t>& seeds, auto keep) {
        std::vector<std::vector<uint32_t>> adjacent(g.nodes.size());
        for (const EdgeRecord& r : g.records) {
            if (!keep(r)) continue;
            adjacent[r.source].push_back(r.target);
            adjacent[r.target].push_back(r.source);
        }
        std::vector<int> distance(g.nodes.size(), -1);
        std::vector<uint32_t> queue;
        for (const uint32_t s : seeds) {
            if (distance[s] == 0) continue;
            distance[s] = 0;
            queue.push_back(s);
        }
        StringSet reached;
        for (size_t q = 0; q < queue.size(); ++q) {
            const uint32_t u = queue[q];
            reached.emplace(std::string(g.nodes[u].path_view()));
            if (distance[u] == 2) continue;
            for (const uint32_t v : adjacent[u]) {
                if (distance[v] >= 0) continue;
                distance[v] = distance[u] + 1;
                queue.push_back(v);
            }
        }
        return reached;
    };
    const EdgeCategory categories[] = {EdgeCategory::Semantic, EdgeCategory::Structural, EdgeCategory::TestEdge,
                                       EdgeCategory::Similarity};
    for (int round = 0; round < 303; ++round) {
        const bool large = round >= 300;
        // Large rounds: records over two chunks of the parallel pass and a partial third.
        const uint32_t n = large ? 100000 : 24;
        AssembledEdges g;
        for (uint32_t i = 0; i < n; ++i) g.nodes.push_back(fragment_id_for(make_shared_string("f" + std::to_string(i) + ".py"), 1, 1));
        const uint32_t records = large ? 150000 + next(40000) : next(40);
        for (uint32_t k = 0; k < records; ++k) {
            const double weight = next(4) == 0 ? ADMISSION_MIN_WEIGHT : 0.5;
            g.records.push_back(EdgeRecord{weight, next(n), next(n), categories[next(4)], next(2) == 0});
        }
        std::vector<uint32_t> seeds;
        ScoreMap seed_weights;
        for (uint32_t k = large ? 40 : 1; k > 0; --k) {
            seeds.push_back(next(n));
            seed_weights.emplace(g.nodes[seeds.back()], 1.0);
        }
        const AdmissionSets sets = admit_files_by_edges(g, seed_weights);
        ASSERT_EQ(names(*sets.strong_admitted), within_two_hops(g, seeds, [](const EdgeRecord& r) { return r.strong; }))
            << round;
        const auto weighted = [](const EdgeRecord& r) {
            return r.weight > ADMISSION_MIN_WEIGHT &&
                   (r.category == EdgeCategory::Semantic || r.category == EdgeCategory::TestEdge);
        };
        ASSERT_EQ(names(*sets.weighted_admitted), within_two_hops(g, seeds, weighted)) << round;
    }
}

}  // namespace
}  // namespace admission_test
}  // namespace quarvel::edges
