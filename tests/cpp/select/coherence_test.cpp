#include "select/coherence.hpp"

#include <gtest/gtest.h>

#include "support/graph_fixture.hpp"
#include "support/select_support.hpp"

namespace quarvel {
namespace coherence_test {
namespace {

using testing::FixtureEdge;
using testing::frag;
using testing::ranges_of;
using Ranges = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

// Fragments: 0 the selected caller, 1 a signature neighbour, 2 the full definition of the same name in
// another file, 3 a chunk neighbour without a symbol, 4 a neighbour over a structural edge, 5 an unselected
// fragment pointing at the caller, 6 a second neighbour whose name differs only in case.
struct World {
    std::vector<Fragment> fs{
        frag("a.py", 1, 10, 10, "main"),
        frag("b.py", 1, 3, 5, "Parse_Config", {}, FragmentKind::FunctionSignature),
        frag("c.py", 1, 30, 40, "parse_config"),
        frag("d.py", 1, 5, 5),
        frag("e.py", 1, 5, 5, "structural_only"),
        frag("f.py", 1, 5, 5, "points_in"),
        frag("g.py", 1, 5, 5, "PARSE_CONFIG"),
    };
    FragmentGraph graph = testing::graph_of(fs, {{0, 1, 1.0, EdgeCategory::Semantic},
                                                {0, 3, 1.0, EdgeCategory::Semantic},
                                                {0, 4, 1.0, EdgeCategory::Structural},
                                                {5, 0, 1.0, EdgeCategory::Semantic},
                                                {0, 6, 1.0, EdgeCategory::Semantic}});

    Ranges run(std::vector<Fragment> selected, const StringSet* admitted, uint32_t budget) {
        auto before = testing::images_of(fs);
        const size_t kept = selected.size();
        coherence_pass(selected, fs, &graph, admitted, budget);
        EXPECT_EQ(testing::images_of(fs), before);
        testing::expect_selection_invariants(selected, budget);
        auto all = ranges_of(selected);
        return Ranges(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
    }
};

TEST(SelectCoherence, SemanticNeighboursBringTheirNames) {
    World w;
    // One wanted name (the two neighbours differ in case only); the full definition is preferred to the
    // signature, though it lives in another file.
    EXPECT_EQ(w.run({w.fs[0]}, nullptr, 1000), (Ranges{{"c.py", 1, 30}}));
    // Nothing without a selection or a graph.
    EXPECT_TRUE(w.run({}, nullptr, 1000).empty());
    std::vector<Fragment> sel{w.fs[0]};
    coherence_pass(sel, w.fs, nullptr, nullptr, 1000);
    EXPECT_EQ(sel.size(), 1u);
}

TEST(SelectCoherence, BudgetAndAdmission) {
    World w;
    // The pick does not fit: the name gets nothing, the signature is not tried instead.
    EXPECT_TRUE(w.run({w.fs[0]}, nullptr, 40).empty());
    StringSet admitted{"b.py"};
    EXPECT_TRUE(w.run({w.fs[0]}, &admitted, 1000).empty());  // c.py is neither selected nor admitted
    StringSet with_c{"c.py"};
    EXPECT_EQ(w.run({w.fs[0]}, &with_c, 1000), (Ranges{{"c.py", 1, 30}}));
    // A pick in a file of the main selection passes the gate.
    StringSet none;
    EXPECT_EQ(w.run({w.fs[0], frag("c.py", 40, 50, 5)}, &none, 1000), (Ranges{{"c.py", 1, 30}}));
}

TEST(SelectCoherence, NoLinesTwice) {
    World w;
    // A selected fragment overlapping the pick's lines blocks it.
    EXPECT_TRUE(w.run({w.fs[0], frag("c.py", 25, 35, 5)}, nullptr, 1000).empty());
    // A selected pick is not added again; the next unselected full definition of the name comes instead.
    EXPECT_EQ(w.run({w.fs[0], w.fs[2]}, nullptr, 1000), (Ranges{{"g.py", 1, 5}}));
}

TEST(SelectCoherence, APieceOfABodyBringsItsDefinitionsHead) {
    // The selected caller reaches a piece of a long definition's body; the definition's signature is not a
    // candidate but is found among the scored state's fragments, and follows the piece when it fits.
    std::vector<Fragment> fs{frag("a.py", 1, 10, 10, "main"),
                             frag("x.py", 12, 30, 100, "long_fn[12]", {}, FragmentKind::Chunk),
                             frag("x.py", 10, 60, 600, "long_fn")};
    const std::vector<Fragment> state{frag("x.py", 10, 11, 30, "long_fn", {}, FragmentKind::FunctionSignature)};
    const FragmentGraph graph = testing::graph_of(fs, {{0, 1, 1.0, EdgeCategory::Semantic}});
    const HeadIndex heads(fs, state);
    struct Case {
        uint32_t budget;
        const HeadIndex* heads;
        std::vector<Fragment> selected;
        Ranges added;
    };
    const std::vector<Case> cases = {
        {1000, &heads, {fs[0]}, {{"x.py", 12, 30}, {"x.py", 10, 11}}},
        {135, &heads, {fs[0]}, {{"x.py", 12, 30}}},  // the head does not fit what the piece left
        {1000, nullptr, {fs[0]}, {{"x.py", 12, 30}}},
        {1000, &heads, {fs[0], frag("x.py", 1, 10, 20, "above")}, {{"x.py", 12, 30}}},  // the head is shown
    };
    for (const Case& c : cases) {
        std::vector<Fragment> selected = c.selected;
        const size_t kept = selected.size();
        coherence_pass(selected, fs, &graph, nullptr, c.budget, nullptr, c.heads);
        testing::expect_selection_invariants(selected, c.budget);
        const Ranges all = ranges_of(selected);
        EXPECT_EQ(Ranges(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end()), c.added) << "budget " << c.budget;
    }
}

TEST(SelectCoherence, OnlyEdgesLeavingTheSelection) {
    World w;
    EXPECT_EQ(w.run({w.fs[5]}, nullptr, 1000), (Ranges{{"a.py", 1, 10}}));  // f.py -> a.py
    EXPECT_TRUE(w.run({w.fs[1]}, nullptr, 1000).empty());  // a.py -> b.py enters the selection
    EXPECT_TRUE(w.run({w.fs[4]}, nullptr, 1000).empty());
}

}  // namespace
}  // namespace coherence_test
}  // namespace quarvel
