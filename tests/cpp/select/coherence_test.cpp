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
    // The pick does not fit: the name's signature, which does, is offered instead.
    EXPECT_EQ(w.run({w.fs[0]}, nullptr, 40), (Ranges{{"b.py", 1, 3}}));
    EXPECT_TRUE(w.run({w.fs[0]}, nullptr, 14).empty());
    {
        // Not while the signature's own definition fits what is left.
        const std::vector<Fragment> state{frag("b.py", 1, 10, 20)};
        const HeadIndex heads(w.fs, state);
        std::vector<Fragment> selected{w.fs[0]};
        coherence_pass(selected, w.fs, &w.graph, nullptr, 40, nullptr, &heads);
        EXPECT_EQ(selected.size(), 1u);
    }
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
    // A selected fragment overlapping the pick's lines blocks it: the name's signature comes instead.
    EXPECT_EQ(w.run({w.fs[0], frag("c.py", 25, 35, 5)}, nullptr, 1000), (Ranges{{"b.py", 1, 3}}));
    // A selected pick is not added again; the next unselected full definition of the name comes instead.
    EXPECT_EQ(w.run({w.fs[0], w.fs[2]}, nullptr, 1000), (Ranges{{"g.py", 1, 5}}));
}

// The text of a long definition at lines 10 to 60 of x.py.
std::string long_fn_text() {
    std::string text = "def long_fn(a,\n           b):\n";
    for (int line = 12; line <= 60; ++line) text += "    w" + std::to_string(line) + "(a)\n";
    return text;
}

TEST(SelectCoherence, APieceOfABodyComesWithItsDefinitionsHead) {
    // The selected caller reaches a piece of a long definition's body. The piece is added only together
    // with a fragment that holds the definition's first line: the signature from the scored state, else the
    // definition's first lines (up to the signature's last, never into the piece), when the two fit.
    const Fragment long_fn = testing::make_fragment(
        {"x.py", 10, 60, 600, "long_fn", {"w1", "w2"}, FragmentKind::Function, long_fn_text()});
    const Fragment piece = frag("x.py", 12, 30, 100, "long_fn[12]", {"w1"}, FragmentKind::Chunk);
    const Fragment signature = frag("x.py", 10, 11, 30, "long_fn", {}, FragmentKind::FunctionSignature);
    const Fragment into_piece = frag("x.py", 10, 12, 30, "long_fn", {}, FragmentKind::FunctionSignature);
    struct Case {
        const char* name;
        uint32_t budget;
        std::vector<Fragment> state;  // the scored state's fragments beyond the candidates
        std::vector<Fragment> selected;
        Ranges added;
    };
    const std::vector<Case> cases = {
        {"the signature", 1000, {signature}, {}, {{"x.py", 12, 30}, {"x.py", 10, 11}}},
        {"no room for the head", 135, {signature}, {}, {}},
        {"the head is shown", 1000, {signature}, {frag("x.py", 1, 10, 20, "above")}, {{"x.py", 12, 30}}},
        // No signature fragment: the definition's first line is its head.
        {"no signature", 1000, {}, {}, {{"x.py", 12, 30}, {"x.py", 10, 10}}},
        // A signature that runs into the piece: the lines above the piece stand in for it.
        {"signature into the piece", 1000, {into_piece}, {}, {{"x.py", 12, 30}, {"x.py", 10, 11}}},
    };
    for (const Case& c : cases) {
        std::vector<Fragment> fs{frag("a.py", 1, 10, 10, "main"), piece, long_fn};
        const FragmentGraph graph = testing::graph_of(fs, {{0, 1, 1.0, EdgeCategory::Semantic}});
        const HeadIndex heads(fs, c.state);
        std::vector<Fragment> selected{fs[0]};
        selected.insert(selected.end(), c.selected.begin(), c.selected.end());
        const size_t kept = selected.size();
        coherence_pass(selected, fs, &graph, nullptr, c.budget, nullptr, &heads);
        testing::expect_selection_invariants(selected, c.budget);
        const Ranges all = ranges_of(selected);
        EXPECT_EQ(Ranges(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end()), c.added) << c.name;
        for (size_t i = kept; i < selected.size(); ++i) {
            if (selected[i].start_line() == 10 && selected[i].id != signature.id) {
                EXPECT_EQ(selected[i].content_view(), selected[i].end_line() == 10
                                                          ? "def long_fn(a,"
                                                          : "def long_fn(a,\n           b):")
                    << c.name;
            }
        }
    }
    // Without a head index the piece comes alone.
    std::vector<Fragment> fs{frag("a.py", 1, 10, 10, "main"), piece, long_fn};
    const FragmentGraph graph = testing::graph_of(fs, {{0, 1, 1.0, EdgeCategory::Semantic}});
    std::vector<Fragment> selected{fs[0]};
    coherence_pass(selected, fs, &graph, nullptr, 1000);
    EXPECT_EQ(ranges_of(selected), (Ranges{{"a.py", 1, 10}, {"x.py", 12, 30}}));
}

TEST(SelectCoherence, APieceThatNamesNothingIsNeverAdded) {
    // The caller reaches two pieces of another file; the one whose words are all keywords is not added.
    std::vector<Fragment> fs{frag("a.py", 1, 10, 10, "main"),
                             frag("y.py", 40, 40, 45, "tail[40]", {"return"}, FragmentKind::Chunk),
                             frag("y.py", 50, 51, 45, "calls[50]", {"return", "compute"}, FragmentKind::Chunk)};
    const FragmentGraph graph =
        testing::graph_of(fs, {{0, 1, 1.0, EdgeCategory::Semantic}, {0, 2, 1.0, EdgeCategory::Semantic}});
    std::vector<Fragment> selected{fs[0]};
    coherence_pass(selected, fs, &graph, nullptr, 1000);
    EXPECT_EQ(ranges_of(selected), (Ranges{{"a.py", 1, 10}, {"y.py", 50, 51}}));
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
