#include "scoring/candidate_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "support/graph_fixture.hpp"

namespace quarvel {
namespace candidate_filter_test {
namespace {

using testing::FixtureEdge;
using testing::make_fragment;

std::vector<std::string> paths_of(const std::vector<Fragment>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) {
        std::string p(f.path());
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
}

struct ExclusionCase {
    const char* name;
    std::string changed_path;
    std::string far_path;
    std::vector<FixtureEdge> edges;  // 0: changed fragment, 1 and 2: far fragments, 3: another unchanged file
    bool far_kept;
};

TEST(CandidateFilterTest, WeakGenericConfigurationLinks) {
    const auto G = EdgeCategory::ConfigGeneric;
    const std::vector<ExclusionCase> cases = {
        {"one generic link excludes a code file", "/repo/conf/app.yaml", "/repo/src/billing.py", {{0, 1, 0.3, G}}, false},
        {"the link may point either way", "/repo/conf/app.yaml", "/repo/src/billing.py", {{1, 0, 0.3, G}}, false},
        {"two generic links keep it", "/repo/conf/app.yaml", "/repo/src/billing.py", {{0, 1, 0.3, G}, {0, 2, 0.3, G}}, true},
        {"a semantic link keeps it", "/repo/conf/app.yaml", "/repo/src/billing.py",
         {{0, 1, 0.3, G}, {2, 0, 0.3, EdgeCategory::Semantic}}, true},
        {"a config link keeps it", "/repo/conf/app.yaml", "/repo/src/billing.py",
         {{0, 1, 0.3, G}, {0, 2, 0.3, EdgeCategory::Config}}, true},
        {"a stem shared with a changed file keeps it", "/repo/conf/billing.yaml", "/repo/src/Billing.py",
         {{0, 1, 0.3, G}}, true},
        {"not a code file", "/repo/conf/app.yaml", "/repo/docs/billing.md", {{0, 1, 0.3, G}}, true},
        {"code extension in another case", "/repo/conf/app.yaml", "/repo/src/billing.PY", {{0, 1, 0.3, G}}, false},
        {"a name ending in a dot has no extension", "/repo/conf/app.yaml", "/repo/src/billing.", {{0, 1, 0.3, G}}, true},
        {"a dot-file named like a code extension is no code file", "/repo/conf/app.yaml", "/repo/src/.py",
         {{0, 1, 0.3, G}}, true},
        {"a dot in a directory name is no extension", "/repo/conf/app.yaml", "/repo/src.py/billing", {{0, 1, 0.3, G}},
         true},
        {"stems compare in full Unicode lower case", "/repo/conf/\xc3\x89tat.yaml", "/repo/src/\xc3\xa9tat.py",
         {{0, 1, 0.3, G}}, true},
        {"the stem ends at the last dot only", "/repo/conf/billing.yaml", "/repo/src/billing.test.py",
         {{0, 1, 0.3, G}}, false},
        {"other categories are ignored", "/repo/conf/app.yaml", "/repo/src/billing.py",
         {{0, 1, 0.3, EdgeCategory::Sibling}}, true},
        {"an edge between unchanged files is ignored", "/repo/conf/app.yaml", "/repo/src/billing.py",
         {{3, 1, 0.3, G}}, true},
    };
    for (const auto& c : cases) {
        std::vector<Fragment> frags = {make_fragment(c.changed_path, 1, 5), make_fragment(c.far_path, 1, 10),
                                       make_fragment(c.far_path, 20, 30), make_fragment("/repo/zz/other.py", 1, 9)};
        auto graph = testing::graph_of(frags, c.edges);
        FragmentIdSet core{frags[0].id};
        ScoreMap scores{{frags[1].id, 0.9}, {frags[2].id, 0.8}, {frags[3].id, 0.1}};
        auto out = filter_candidate_fragments(frags, core, scores, graph);
        std::vector<std::string> expected = {c.changed_path};
        if (c.far_kept) expected.push_back(c.far_path);
        expected.push_back("/repo/zz/other.py");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths_of(out), expected) << c.name;
    }
}

// The links of a file are tallied over the whole edge list, however far apart they lie in it: here 72,000
// edges between unchanged fragments (sorted between the two) separate the far file's first link from its
// second.
TEST(CandidateFilterTest, LinksFarApartInTheEdgeListCountTogether) {
    const auto G = EdgeCategory::ConfigGeneric;
    struct Case {
        const char* name;
        EdgeCategory second;  // the category of the far file's second link (the first is generic)
        bool second_present;
        bool far_kept;
    };
    const std::vector<Case> cases = {
        {"two generic links keep it", G, true, true},
        {"a semantic link keeps it", EdgeCategory::Semantic, true, true},
        {"one generic link excludes it", G, false, false},
    };
    constexpr uint32_t FILLERS = 1200;
    constexpr uint32_t FILLER_LINKS = 60;
    for (const auto& c : cases) {
        // 0: the changed file; 1, 2: the far file; then the fillers, whose path sorts between the two.
        std::vector<Fragment> frags = {make_fragment("/repo/conf/app.yaml", 1, 5),
                                       make_fragment("/repo/src/billing.py", 1, 10),
                                       make_fragment("/repo/src/billing.py", 20, 30)};
        for (uint32_t i = 0; i < FILLERS; ++i) frags.push_back(make_fragment("/repo/mm/filler.py", 10 * i + 1, 10 * i + 5));
        std::vector<FixtureEdge> edges = {{0, 1, 0.3, G}};
        if (c.second_present) edges.push_back({2, 0, 0.3, c.second});
        for (uint32_t i = 0; i < FILLERS; ++i) {
            for (uint32_t k = 1; k <= FILLER_LINKS; ++k)
                edges.push_back({3 + i, 3 + (i + k) % FILLERS, 0.3, EdgeCategory::Sibling});
        }
        auto graph = testing::graph_of(frags, edges);
        ASSERT_GT(graph.edges.size(), 70000u) << c.name;
        FragmentIdSet core{frags[0].id};
        ScoreMap scores{{frags[1].id, 0.9}, {frags[2].id, 0.8}, {frags[3].id, 0.1}};
        auto out = filter_candidate_fragments(frags, core, scores, graph);
        std::vector<std::string> expected = {"/repo/conf/app.yaml", "/repo/mm/filler.py"};
        if (c.far_kept) expected.push_back("/repo/src/billing.py");
        EXPECT_EQ(paths_of(out), expected) << c.name;
    }
}

TEST(CandidateFilterTest, EdgeBetweenTwoChangedFilesIsIgnored) {
    std::vector<Fragment> frags = {make_fragment("/repo/a.yaml", 1, 5), make_fragment("/repo/b.py", 1, 5)};
    auto graph = testing::graph_of(frags, {{0, 1, 0.3, EdgeCategory::ConfigGeneric}});
    FragmentIdSet core{frags[0].id, frags[1].id};
    auto out = filter_candidate_fragments(frags, core, {}, graph);
    EXPECT_EQ(out.size(), 2u);
}

TEST(CandidateFilterTest, UnscoredFragmentsAreDropped) {
    std::vector<Fragment> frags;
    for (uint32_t i = 0; i < 6; ++i) frags.push_back(make_fragment("/repo/x.py", 10 * i + 1, 10 * i + 5));
    ScoreMap scores{{frags[1].id, 0.5}, {frags[2].id, 0.0}, {frags[3].id, -1.0}, {frags[4].id, std::nan("")}};
    FragmentIdSet core{frags[5].id};  // core stays unscored
    auto out = retain_scored_fragments(std::vector<Fragment>(frags), core, scores);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, frags[1].id);
    EXPECT_EQ(out[1].id, frags[5].id);

    // Without a core set only positive scores remain, and no graph means nothing is excluded.
    auto graph = testing::graph_of({}, {});
    auto all = filter_candidate_fragments(frags, {}, scores, graph);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, frags[1].id);
}

TEST(CandidateFilterTest, PiecesNestedInACoreFragmentAreDropped) {
    const std::string a = "/repo/a.py";
    std::vector<Fragment> frags = {
        make_fragment(a, 1, 50, FragmentKind::Class),                 // core
        make_fragment(a, 10, 20, FragmentKind::Function),             // inside: dropped
        make_fragment(a, 10, 12, FragmentKind::MethodSignature),      // signature: stays
        make_fragment(a, 1, 20, FragmentKind::Function),              // shares the start: still inside
        make_fragment(a, 40, 60, FragmentKind::Function),             // crosses the end: stays
        make_fragment(a, 30, 35, FragmentKind::Function),             // core itself: stays
        make_fragment("/repo/b.py", 10, 20, FragmentKind::Function),  // other file: stays
    };
    FragmentIdSet core{frags[0].id, frags[5].id};
    ScoreMap scores;
    for (const auto& f : frags) scores[f.id] = 0.5;
    auto graph = testing::graph_of(frags, {});
    auto out = filter_candidate_fragments(frags, core, scores, graph);
    std::vector<std::pair<uint32_t, uint32_t>> lines;
    for (const auto& f : out) lines.emplace_back(f.start_line(), f.end_line());
    EXPECT_EQ(lines, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 50}, {10, 12}, {30, 35}, {40, 60}, {10, 20}}));
}

TEST(CandidateFilterTest, AtMostThirtyFragmentsPerUnchangedFile) {
    std::vector<Fragment> frags;
    ScoreMap scores;
    // 31 fragments of an unchanged file, listed backwards; the two lowest scores tie.
    for (uint32_t i = 31; i-- > 0;) {
        frags.push_back(make_fragment("/repo/n.py", 10 * i + 1, 10 * i + 5));
        scores[frags.back().id] = i < 2 ? 0.01 : 1.0 + i;
    }
    // 40 fragments of a changed file.
    FragmentIdSet core;
    for (uint32_t i = 0; i < 40; ++i) {
        frags.push_back(make_fragment("/repo/c.py", 10 * i + 1, 10 * i + 5));
        scores[frags.back().id] = 0.001;
    }
    core.insert(frags.back().id);
    auto out = top_fragments_per_path(std::vector<Fragment>(frags), core, scores);
    ASSERT_EQ(out.size(), 70u);
    // FragmentId order: the changed file first, then n.py by start line.
    EXPECT_EQ(out[0].path(), "/repo/c.py");
    EXPECT_EQ(out[40].path(), "/repo/n.py");
    // Of the two tied lowest, the one with the smaller start line stays.
    EXPECT_EQ(out[40].start_line(), 1u);
    EXPECT_EQ(out[41].start_line(), 21u);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(out[i - 1].id < out[i].id);

    // Without a core set the changed file is capped too.
    auto uncapped = top_fragments_per_path(std::vector<Fragment>(frags), {}, scores);
    EXPECT_EQ(uncapped.size(), 60u);
}

TEST(CandidateFilterTest, ADefinitionAndItsSignatureTakeOnePlaceOfTheCap) {
    // Each case: an unchanged file of more fragments than the cap, of other functions ranked first and then
    // definitions, each with its signature on its first line. A definition is never left out while its
    // signature is kept, nor its signature while it is; a pair takes one of the cap's places.
    struct Case {
        const char* name;
        uint32_t others;         // functions without a signature, ranked above every pair
        uint32_t pairs;          // definitions, each with its signature
        double definition_score;
        double signature_score;
        uint32_t kept_pairs;     // the pairs the cap keeps, whole
    };
    const std::vector<Case> cases = {
        {"signatures scored above their definitions", 0, 16, 1.0, 2.0, 16},
        {"equal scores, the last place to a pair", 29, 1, 1.0, 1.0, 1},
        {"equal scores, the last places to two pairs", 27, 2, 1.0, 1.0, 2},
        {"no place left for a pair", 30, 2, 1.0, 1.0, 0},
        {"places for the first pairs only", 0, 40, 1.0, 1.0, 30},
    };
    for (const Case& c : cases) {
        std::vector<Fragment> frags;
        ScoreMap scores;
        for (uint32_t i = 0; i < c.others; ++i) {
            frags.push_back(make_fragment("/repo/h.py", 1000 + 10 * i, 1000 + 10 * i + 5));
            scores[frags.back().id] = 5.0;
        }
        for (uint32_t i = 0; i < c.pairs; ++i) {
            frags.push_back(make_fragment("/repo/h.py", 7 * i + 1, 7 * i + 5));
            scores[frags.back().id] = c.definition_score;
            frags.push_back(make_fragment("/repo/h.py", 7 * i + 1, 7 * i + 1, FragmentKind::FunctionSignature, 3));
            scores[frags.back().id] = c.signature_score;
        }
        const auto out = top_fragments_per_path(std::vector<Fragment>(frags), {}, scores);
        std::multiset<uint32_t> definitions;
        std::multiset<uint32_t> signatures;
        for (const Fragment& f : out)
            if (f.start_line() < 1000) (is_signature_kind(f.kind) ? signatures : definitions).insert(f.start_line());
        EXPECT_EQ(definitions, signatures) << c.name;
        EXPECT_EQ(definitions.size(), c.kept_pairs) << c.name;
        for (uint32_t i = 0; i < c.kept_pairs; ++i)
            EXPECT_TRUE(definitions.contains(7 * i + 1)) << c.name << ", pair " << i;
        EXPECT_EQ(out.size(), std::min(c.others, 30u) + 2 * c.kept_pairs) << c.name;
    }
}

}  // namespace
}  // namespace candidate_filter_test
}  // namespace quarvel
