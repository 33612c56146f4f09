// File admission: the strong and weighted two-hop walks from the seeds, the switch, and the admitted
// files handed to selection.
#include <gtest/gtest.h>

#include "edges/admission.hpp"
#include "support/env_guard.hpp"

namespace quarvel::edges {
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
// hops, whatever order the records come in.
TEST(EdgeAdmission, WalksMatchBreadthFirstSearch) {
    ScopedEnv on("QUARVEL_FILE_ADMISSION", std::nullopt);
    constexpr uint32_t N = 24;
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&](uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state % bound);
    };
    for (int round = 0; round < 300; ++round) {
        AssembledEdges g;
        for (uint32_t i = 0; i < N; ++i) g.nodes.push_back(fragment_id_for(make_shared_string("f" + std::to_string(i) + ".py"), 1, 1));
        const uint32_t records = next(40);
        for (uint32_t k = 0; k < records; ++k)
            g.records.push_back(EdgeRecord{0.5, next(N), next(N), EdgeCategory::Semantic, next(2) == 0});
        const uint32_t seed = next(N);
        std::vector<std::vector<uint32_t>> adjacent(N);
        for (const EdgeRecord& r : g.records) {
            if (!r.strong) continue;
            adjacent[r.source].push_back(r.target);
            adjacent[r.target].push_back(r.source);
        }
        std::vector<int> distance(N, -1);
        distance[seed] = 0;
        std::vector<uint32_t> queue{seed};
        StringSet expected;
        for (size_t q = 0; q < queue.size(); ++q) {
            const uint32_t u = queue[q];
            expected.emplace(std::string(g.nodes[u].path_view()));
            if (distance[u] == 2) continue;
            for (const uint32_t v : adjacent[u]) {
                if (distance[v] >= 0) continue;
                distance[v] = distance[u] + 1;
                queue.push_back(v);
            }
        }
        const AdmissionSets sets = admit_files_by_edges(g, ScoreMap{{g.nodes[seed], 1.0}});
        ASSERT_EQ(names(*sets.strong_admitted), expected) << round;
    }
}

}  // namespace
}  // namespace quarvel::edges
