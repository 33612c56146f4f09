// The graph stage of a scoring pass: built once before scoring, for the scorer that reads the graph only,
// and handed to it whole (graph, admission sets, the change's seeds, the stage's time).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/graph_stage.hpp"
#include "pipeline/score_stage.hpp"
#include "support/graph_fixture.hpp"

namespace quarvel {
namespace graph_stage_test {
namespace {

// What a scorer was handed.
struct Handed {
    size_t fragments = 0;
    size_t nodes = 0;
    bool admitted = false;
    ScoreMap seeds;
    double build_ms = -1.0;
};

class RecordingScorer final : public Scorer {
public:
    RecordingScorer(bool reads, std::shared_ptr<Handed> handed) : reads_(reads), handed_(std::move(handed)) {}
    bool reads_graph() const noexcept override { return reads_; }
    ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet&, std::span<const git::Hunk>,
                                  const FragmentIdMap<double>*, ScoringGraph&& graph,
                                  const RequestPtr&) const override {
        *handed_ = {.fragments = fragments.size(),
                    .nodes = graph.graph.node_count(),
                    .admitted = graph.admitted_files.first.has_value(),
                    .seeds = graph.seeds,
                    .build_ms = graph.build_ms};
        return {};
    }

private:
    bool reads_;
    std::shared_ptr<Handed> handed_;
};

TEST(GraphStage, BuiltOnlyForTheScorerThatReadsIt) {
    // Two files; the change touches a function of a.py, whose file's largest fragment is a chunk around it.
    const Fragment changed = testing::make_fragment("/repo/a.py", 1, 5, FragmentKind::Function);
    const Fragment whole = testing::make_fragment("/repo/a.py", 1, 40, FragmentKind::Chunk, 200);
    const Fragment other = testing::make_fragment("/repo/b.py", 1, 5, FragmentKind::Function);
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reads the graph" : "reads no graph");
        auto handed = std::make_shared<Handed>();
        const pipeline_detail::ScorerOverride scorer(
            [&](const ScoringOptions&) { return std::make_unique<RecordingScorer>(reads, handed); });
        std::vector<git::Hunk> hunks{git::Hunk{changed.id.path, 2, 1, 2, 1}};
        auto scored = score_fragments({changed, whole, other}, hunks, "", scoring_options(ScoringMode::Ego), "/repo",
                                      new_request(ResourceLimits{}, 3600));
        ASSERT_TRUE(scored.ok());
        ASSERT_GE(handed->fragments, 3u);
        if (!reads) {
            EXPECT_EQ(handed->nodes, 0u);
            EXPECT_FALSE(handed->admitted);
            EXPECT_TRUE(handed->seeds.empty());
            EXPECT_EQ(handed->build_ms, 0.0);
            continue;
        }
        // Every fragment scored is a node; the seeds are the change's, its file's largest fragment below 1.
        EXPECT_EQ(handed->nodes, handed->fragments);
        EXPECT_TRUE(handed->admitted);
        EXPECT_EQ(handed->seeds, change_seeds(scored->fragments, scored->core));
        ASSERT_TRUE(handed->seeds.contains(changed.id));
        EXPECT_EQ(handed->seeds.at(changed.id), 1.0);
        ASSERT_TRUE(handed->seeds.contains(whole.id));
        EXPECT_LT(handed->seeds.at(whole.id), 1.0);
        EXPECT_FALSE(handed->seeds.contains(other.id));
        EXPECT_GT(handed->build_ms, 0.0);
    }
}

}  // namespace
}  // namespace graph_stage_test
}  // namespace quarvel
