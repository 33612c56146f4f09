#include "scoring/bm25.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/graph_fixture.hpp"

namespace quarvel {
namespace bm25_test {
namespace {

using testing::make_fragment;

Fragment text_fragment(const std::string& path, uint32_t line, const std::string& text) {
    Fragment f = make_fragment(path, line, line);
    f.content = make_shared_string(text);
    return f;
}

double score_of(const ScoringOutcome& o, const Fragment& f) {
    auto it = o.scores.find(f.id);
    return it == o.scores.end() ? -1.0 : it->second;
}

std::vector<FragmentId> candidate_ids(const ScoringOutcome& o) {
    std::vector<FragmentId> ids;
    for (const Fragment& f : o.candidates) ids.push_back(f.id);
    return ids;
}

TEST(Bm25Scorer, HandComputedScores) {
    // Query {alpha, beta, def, gamma, return}; four documents of 3, 2, 3 and 1 tokens (avgdl 2.25).
    const std::vector<Fragment> frags = {
        text_fragment("/r/core.py", 1, "def alpha(beta): return gamma"),
        text_fragment("/r/d1.py", 1, "alpha alpha beta"),
        text_fragment("/r/d2.py", 1, "beta delta"),
        text_fragment("/r/d3.py", 1, "epsilon zeta eta"),
        text_fragment("/r/d4.py", 1, "gamma"),
    };
    const FragmentIdSet core{frags[0].id};
    const ScoringOutcome o = score_bm25(frags, core);

    // Raw sums: d1 = idf(alpha) * 2.5 * 2 / (2 + 2.5 * (0.25 + 0.75 * 3 / 2.25)) + idf(beta) * ..., with
    // idf(alpha) = ln(1 + 3.5 / 1.5) and idf(beta) = ln 2.
    const double d1 = 1.5946968143158837;
    EXPECT_DOUBLE_EQ(score_of(o, frags[1]), 1.0);
    EXPECT_DOUBLE_EQ(score_of(o, frags[2]), 0.5264408966278066 / d1);
    EXPECT_DOUBLE_EQ(score_of(o, frags[4]), 1.224379123043325 / d1);
    EXPECT_DOUBLE_EQ(score_of(o, frags[0]), 1.0 / d1);
    EXPECT_FALSE(o.scores.contains(frags[3].id));  // shares no token: no entry, no candidate
    EXPECT_EQ(o.scores.size(), 4u);
    EXPECT_EQ(candidate_ids(o), (std::vector<FragmentId>{frags[0].id, frags[1].id, frags[2].id, frags[4].id}));

    // No graph and no admission, whatever the input.
    EXPECT_EQ(o.graph.node_count(), 0u);
    EXPECT_FALSE(o.graph.forward.has_value());
    EXPECT_FALSE(o.admitted_files.first.has_value());
    EXPECT_FALSE(o.admitted_files.second.has_value());
    EXPECT_EQ(o.graph_build_ms, 0.0);
    EXPECT_EQ(o.ppr_forward_pushes + o.ppr_backward_pushes, 0u);
    EXPECT_FALSE(o.ppr_truncated);
}

TEST(Bm25Scorer, SmallSumsKeepTheirValueAndRepeatsCountOnce) {
    // N = 4 documents of equal length, one holding the only query token: idf = ln(1 + 3.5 / 1.5), and
    // dl = avgdl gives idf * 2.5 / 3.5, below 1, so nothing is rescaled and the core stays at 1.
    const double expected = std::log1p(3.5 / 1.5) * 2.5 / 3.5;
    EXPECT_NEAR(std::log1p(3.5 / 1.5), 1.2040, 1e-4);
    for (const char* core_text : {"alpha", "alpha alpha alpha"}) {
        const std::vector<Fragment> frags = {
            text_fragment("/r/c.py", 1, core_text),     text_fragment("/r/a.py", 1, "alpha foo bar"),
            text_fragment("/r/b.py", 1, "zzz yyy xxx"), text_fragment("/r/c2.py", 1, "www vvv uuu"),
            text_fragment("/r/d.py", 1, "ttt sss rrr"),
        };
        const ScoringOutcome o = score_bm25(frags, {frags[0].id});
        EXPECT_DOUBLE_EQ(score_of(o, frags[1]), expected) << core_text;
        EXPECT_EQ(score_of(o, frags[0]), 1.0);
        EXPECT_EQ(o.scores.size(), 2u);
    }
}

TEST(Bm25Scorer, EmptyCoreAndAllCore) {
    const std::vector<Fragment> frags = {text_fragment("/r/a.py", 1, "alpha beta"),
                                         text_fragment("/r/b.py", 1, "alpha gamma")};
    const ScoringOutcome none = score_bm25(frags, {});
    EXPECT_TRUE(none.scores.empty());
    EXPECT_TRUE(none.candidates.empty());

    const ScoringOutcome all = score_bm25(frags, {frags[0].id, frags[1].id});
    EXPECT_EQ(all.scores.size(), 2u);
    for (const Fragment& f : frags) EXPECT_EQ(score_of(all, f), 1.0);
    EXPECT_EQ(all.candidates.size(), 2u);

    EXPECT_TRUE(score_bm25({}, {frags[0].id}).scores.empty());
}

TEST(Bm25Scorer, PerFileCapOnlyOutsideTheChangedFiles) {
    // 40 matching fragments in a file without core fragments: the 30 best are candidates, all keep their
    // scores; 40 in the core's own file are all candidates.
    std::vector<Fragment> frags = {text_fragment("/r/core.py", 1, "needle")};
    for (uint32_t i = 0; i < 40; ++i) {
        std::string text = "needle";
        for (uint32_t j = 0; j < i; ++j) text += " pad";  // longer documents score lower
        frags.push_back(text_fragment("/r/other.py", 10 + i, text));
        frags.push_back(text_fragment("/r/core.py", 100 + i, text));
    }
    const ScoringOutcome o = score_bm25(frags, {frags[0].id});
    EXPECT_EQ(o.scores.size(), 81u);
    size_t other = 0;
    size_t same = 0;
    for (const Fragment& f : o.candidates) {
        if (f.path() == "/r/other.py") {
            ++other;
            EXPECT_LT(f.start_line(), 40u) << "the 30 best of other.py are its first 30";
        } else {
            ++same;
        }
    }
    EXPECT_EQ(other, 30u);
    EXPECT_EQ(same, 41u);
    EXPECT_TRUE(std::is_sorted(o.candidates.begin(), o.candidates.end(),
                               [](const Fragment& a, const Fragment& b) { return a.id < b.id; }));
}

}  // namespace
}  // namespace bm25_test
}  // namespace quarvel
