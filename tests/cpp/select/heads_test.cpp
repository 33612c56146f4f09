#include "select/heads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/select_support.hpp"

namespace quarvel {
namespace heads_test {
namespace {

using testing::frag;
using testing::ranges_of;
using Ranges = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

// A definition of x.py at lines `start` to `end` whose lines are "line N".
Fragment definition(uint32_t start, uint32_t end, const std::string& symbol, FragmentKind kind = FragmentKind::Function) {
    std::string text;
    for (uint32_t line = start; line <= end; ++line) text += "line " + std::to_string(line) + "\n";
    return testing::make_fragment({"x.py", start, end, 400, symbol, {symbol}, kind, text});
}

Fragment piece(uint32_t start, uint32_t end, uint32_t tokens, std::vector<std::string> identifiers = {"work"}) {
    return frag("x.py", start, end, tokens, "piece[" + std::to_string(start) + "]", std::move(identifiers),
                FragmentKind::Chunk);
}

TEST(SelectHeads, MendPieces) {
    // x.py: an outer function at 10-90 (signature 10-11) holding a nested one at 40-70 without a signature,
    // and a class at 100-140 whose signature runs to line 102; each definition has 400 tokens.
    const std::vector<Fragment> state{definition(10, 90, "outer"),
                                      frag("x.py", 10, 11, 15, "outer", {}, FragmentKind::FunctionSignature),
                                      definition(40, 70, "inner"),
                                      definition(100, 140, "Shape", FragmentKind::Class),
                                      frag("x.py", 100, 102, 15, "Shape", {}, FragmentKind::ClassSignature),
                                      piece(20, 30, 30),
                                      testing::make_fragment({"x.py", 150, 160, 50, "small", {"small"},
                                                              FragmentKind::Function, "def small():\n"}),
                                      frag("x.py", 150, 150, 10, "small", {}, FragmentKind::FunctionSignature)};
    const Fragment core_piece = piece(50, 60, 30);
    struct Case {
        const char* name;
        std::vector<Fragment> selected;
        uint32_t budget;
        Ranges after;
    };
    const std::vector<Case> cases = {
        // Budgets of 200 and less hold no whole definition: the head comes.
        {"the signature comes", {piece(20, 30, 30)}, 200, {{"x.py", 20, 30}, {"x.py", 10, 11}}},
        {"one head for two pieces", {piece(75, 80, 30), piece(20, 30, 30)}, 200,
         {{"x.py", 75, 80}, {"x.py", 20, 30}, {"x.py", 10, 11}}},
        {"the innermost definition's first line", {piece(50, 60, 30)}, 200, {{"x.py", 50, 60}, {"x.py", 40, 40}}},
        {"a signature running into the piece: the lines above it", {piece(102, 120, 30)}, 200,
         {{"x.py", 102, 120}, {"x.py", 100, 101}}},
        {"the first line is shown", {piece(20, 30, 30), frag("x.py", 1, 10, 20)}, 200,
         {{"x.py", 20, 30}, {"x.py", 1, 10}}},
        // Overlapping the signature is not showing the head: the line that names the definition must be there.
        {"a fragment on the signature's second line", {piece(20, 30, 30), frag("x.py", 11, 12, 20)}, 200,
         {{"x.py", 20, 30}, {"x.py", 11, 12}, {"x.py", 10, 10}}},
        {"no room: the piece goes", {piece(20, 30, 30), frag("y.py", 1, 5, 60)}, 100, {{"y.py", 1, 5}}},
        {"no room: the change's own piece stays", {core_piece}, 35, {{"x.py", 50, 60}}},
        // The first piece's head does not fit; dropping it frees room for the next one's.
        {"freed room serves the next head", {piece(20, 30, 30), piece(105, 110, 30)}, 74,
         {{"x.py", 105, 110}, {"x.py", 100, 102}}},
        {"no piece", {frag("x.py", 10, 90, 400)}, 1000, {{"x.py", 10, 90}}},
        {"a piece that names nothing goes", {frag("y.py", 7, 7, 41, std::nullopt, {"return"}, FragmentKind::Chunk),
                                             frag("y.py", 1, 5, 60)}, 1000, {{"y.py", 1, 5}}},
        // Where the budget left holds the whole definition, it takes the place of its pieces and head.
        {"shown whole where it fits", {frag("y.py", 1, 5, 60), piece(20, 30, 30), piece(75, 80, 30)}, 460,
         {{"y.py", 1, 5}, {"x.py", 10, 90}}},
        // A definition shown through its signature alone, too.
        {"a signature shown whole where it fits", {frag("x.py", 100, 102, 15, "Shape", {}, FragmentKind::ClassSignature),
                                                   frag("y.py", 1, 5, 60)}, 500, {{"x.py", 100, 140}, {"y.py", 1, 5}}},
        // The piece's head does not fit: the tokens the piece frees show a definition whole that its
        // signature alone stood for.
        {"what a dropped piece frees is spent again",
         {frag("x.py", 150, 150, 10, "small", {}, FragmentKind::FunctionSignature), piece(20, 30, 30)}, 50,
         {{"x.py", 150, 160}}},
        {"a signature stays where its definition does not fit",
         {frag("x.py", 100, 102, 15, "Shape", {}, FragmentKind::ClassSignature), frag("y.py", 1, 5, 60)}, 400,
         {{"x.py", 100, 102}, {"y.py", 1, 5}}},
        {"the outer definition holds the inner one", {piece(45, 60, 30), piece(20, 30, 30)}, 1000,
         {{"x.py", 10, 90}}},
        {"not over another fragment's lines", {piece(20, 30, 30), frag("x.py", 85, 95, 20)}, 1000,
         {{"x.py", 20, 30}, {"x.py", 85, 95}, {"x.py", 10, 11}}},
        {"not over a fragment starting on its last line", {piece(20, 30, 30), frag("x.py", 90, 95, 20)}, 1000,
         {{"x.py", 20, 30}, {"x.py", 90, 95}, {"x.py", 10, 11}}},
        // A fragment that ends on the definition's first line is no repeat of its lines (as selections reckon).
        {"beside a fragment ending on its first line", {piece(20, 30, 30), frag("x.py", 1, 10, 20)}, 1000,
         {{"x.py", 10, 90}, {"x.py", 1, 10}}},
        {"beside another file's fragment at its lines", {piece(20, 30, 30), frag("y.py", 10, 90, 20)}, 1000,
         {{"x.py", 10, 90}, {"y.py", 10, 90}}},
        {"the change's own piece is not replaced", {core_piece}, 1000, {{"x.py", 50, 60}, {"x.py", 40, 40}}},
        // An excerpt of the change is a piece of its definition's body: it comes with the head, is never
        // replaced by the whole definition, and stays when no head fits.
        {"a change excerpt comes with its head", {frag("x.py", 22, 28, 30, "outer", {"work"}, FragmentKind::Excerpt)},
         1000, {{"x.py", 22, 28}, {"x.py", 10, 11}}},
        {"a change excerpt stays without room", {frag("x.py", 22, 28, 30, "outer", {"work"}, FragmentKind::Excerpt)},
         35, {{"x.py", 22, 28}}},
    };
    const HeadIndex heads(std::vector<Fragment>{}, state);
    const FragmentIdSet core{core_piece.id};
    for (const Case& c : cases) {
        std::vector<Fragment> selected = c.selected;
        mend_pieces(selected, heads, core, c.budget);
        EXPECT_EQ(ranges_of(selected), c.after) << c.name;
        testing::expect_selection_invariants(selected, c.budget);
    }
    // A made head is the definition's text at its lines, counted as every fragment is.
    std::vector<Fragment> selected{piece(50, 60, 30)};
    mend_pieces(selected, heads, {}, 200);
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[1].content_view(), "line 40");
    EXPECT_EQ(selected[1].symbol, std::optional<std::string>("inner"));
    EXPECT_EQ(selected[1].kind, FragmentKind::FunctionSignature);
    EXPECT_GT(selected[1].token_count, 40u);
}

TEST(SelectHeads, ABareJumpNamesNothing) {
    // A piece that is one jump with at most a plain name says nothing on its own; a call, an access, a
    // second name or a number says something.
    const std::pair<const char*, bool> cases[] = {
        {"    return pid;", true},        {"        return pid;\n    }", true}, {"break", true},
        {"raise err", true},              {"return", true},                    {"    return compute(pid);", false},
        {"    return self.pid", false},   {"    return a + b;", false},          {"    return 42;", false},
        {"    total = pid;", false},      {"returned_value;", false},
    };
    for (const auto& [text, nothing] : cases) {
        const Fragment f =
            testing::make_fragment({"a.c", 7, 8, 12, std::nullopt, {"return", "pid"}, FragmentKind::Chunk, text});
        EXPECT_EQ(names_nothing(f), nothing) << text;
    }
}

TEST(SelectHeads, NamesNothing) {
    struct Case {
        std::vector<std::string> identifiers;
        FragmentKind kind;
        bool nothing;
    };
    const Case cases[] = {
        {{}, FragmentKind::Chunk, true},                      // a lone `}`
        {{"return"}, FragmentKind::Chunk, true},              // `return x;`
        {{"else", "break", "end"}, FragmentKind::Chunk, true},
        {{"return", "compute"}, FragmentKind::Chunk, false},  // `return compute(x);`
        {{}, FragmentKind::Function, false},                  // only pieces are judged
        {{}, FragmentKind::FunctionSignature, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names_nothing(frag("a.py", 1, 1, 41, std::nullopt, c.identifiers, c.kind)), c.nothing)
            << c.identifiers.size() << " " << static_cast<int>(c.kind);
    }
}

}  // namespace
}  // namespace heads_test
}  // namespace quarvel
