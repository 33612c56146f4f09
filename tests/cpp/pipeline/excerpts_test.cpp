// Change excerpts of large core fragments.
#include <gtest/gtest.h>

#include "pipeline/excerpts.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace excerpts_test {
namespace {

// Both ends are included and every line ends in a newline. Each line carries its own number, so
// comparing text also proves which lines were cut.
std::string numbered_lines(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t i = from; i <= to; ++i) s += "line" + std::to_string(i) + "\n";
    return s;
}

Fragment frag(uint32_t start, uint32_t end, std::string content, FragmentKind kind = FragmentKind::Function) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string("/r/a.py"), start, end);
    f.content = make_shared_string(std::move(content));
    f.kind = kind;
    f.symbol = "fn";
    return f;
}

// ns and nc are the start and count on the new side; os and oc are the old side, which matters
// here only for the pure removal.
git::Hunk hunk(uint32_t ns, uint32_t nc, uint32_t os = 0, uint32_t oc = 0) {
    return git::Hunk{make_shared_string("/r/a.py"), ns, nc, os, oc};
}

// An empty want means that no excerpt may be produced for the fragment.
struct Case {
    const char* name;
    Fragment f;
    std::vector<git::Hunk> hunks;
    std::optional<std::pair<uint32_t, uint32_t>> want;  // excerpt lines
    std::vector<std::pair<uint32_t, uint32_t>> signatures = {};  // signature fragments of the file
};

TEST(ExcerptsTest, WindowsAndRefusals) {
    const Case cases[] = {
        {"eleven lines", frag(1, 11, numbered_lines(1, 11)), {hunk(6, 1)}, std::nullopt},
        {"twelve lines, one change", frag(1, 12, numbered_lines(1, 12)), {hunk(6, 1)}, {{3, 9}}},
        {"window too wide", frag(1, 20, numbered_lines(1, 20)), {hunk(2, 5), hunk(15, 4)}, std::nullopt},
        {"removal at 0 counts as line 1", frag(1, 30, numbered_lines(1, 30)), {hunk(0, 0, 1, 2)}, {{1, 4}}},
        {"hunk outside", frag(10, 30, numbered_lines(10, 30)), {hunk(40, 2)}, std::nullopt},
        {"truncated content", frag(1, 40, numbered_lines(1, 20)), {hunk(19, 1)}, {{16, 20}}},
        {"window past the content", frag(1, 40, numbered_lines(1, 10)), {hunk(30, 1)}, std::nullopt},
        {"blank window", frag(1, 30, "x\n" + std::string(28, '\n') + "y\n"), {hunk(15, 1)}, std::nullopt},
        {"signature kinds", frag(1, 30, numbered_lines(1, 30), FragmentKind::FunctionSignature), {hunk(15, 1)},
         std::nullopt},
        // An excerpt never starts or ends inside a signature of the fragment: a change two lines into a
        // six-line parameter list, or deep in it, comes with the whole head from its first line.
        {"starts inside the signature", frag(1, 40, numbered_lines(1, 40)), {hunk(7, 1)}, {{1, 10}}, {{1, 6}}},
        {"change inside the signature", frag(1, 40, numbered_lines(1, 40)), {hunk(3, 1)}, {{1, 10}}, {{1, 10}}},
        {"a nested definition's signature", frag(1, 60, numbered_lines(1, 60)), {hunk(17, 1)}, {{14, 25}},
         {{1, 2}, {20, 25}}},
        {"nested signature starting above", frag(1, 60, numbered_lines(1, 60)), {hunk(30, 1)}, {{25, 33}},
         {{25, 28}}},
        {"signatures outside the window", frag(10, 60, numbered_lines(10, 60)), {hunk(30, 1)}, {{27, 33}},
         {{10, 12}, {40, 44}, {1, 28}}},
    };
    for (const Case& c : cases) {
        std::vector<Fragment> fs{c.f};
        FragmentIdSet core{c.f.id};
        std::vector<Fragment> signatures;
        for (const auto& [first, last] : c.signatures)
            signatures.push_back(frag(first, last, numbered_lines(first, last), FragmentKind::FunctionSignature));
        // Signatures travel in their own list, so the fragment under test is the only candidate
        // for an excerpt.
        auto ex = change_excerpts(fs, core, c.hunks, signatures);
        if (!c.want) {
            EXPECT_TRUE(ex.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(ex.size(), 1u) << c.name;
        // The result is keyed by the id of the fragment that was cut, not by the excerpt's own id.
        const Fragment& e = ex.at(c.f.id);
        EXPECT_EQ(e.start_line(), c.want->first) << c.name;
        EXPECT_EQ(e.end_line(), c.want->second) << c.name;
        EXPECT_EQ(e.kind, FragmentKind::Excerpt);
        EXPECT_EQ(e.symbol, "fn");
        EXPECT_EQ(e.path(), "/r/a.py");
        std::string want_text = numbered_lines(c.want->first, c.want->second);
        // An excerpt's text has no newline after its last line, so the helper's final one is
        // dropped before comparing.
        want_text.pop_back();
        EXPECT_EQ(e.content_view(), want_text) << c.name;
        // The count is the estimate for the cut text plus a fixed 40, not a share of the whole
        // fragment's count.
        EXPECT_EQ(e.token_count, estimate_tokens(want_text) + 40);
        EXPECT_TRUE(e.identifiers.contains("line" + std::to_string(c.want->first)));
    }
    // Not core, or nothing to cut from: nothing.
    std::vector<Fragment> fs{frag(1, 12, numbered_lines(1, 12))};
    // The same twelve lines and hunk gave an excerpt in the table, so only the empty core set can
    // account for the empty result.
    EXPECT_TRUE(change_excerpts(fs, {}, std::vector<git::Hunk>{hunk(6, 1)}).empty());
    EXPECT_TRUE(change_excerpts(fs, FragmentIdSet{fs[0].id}, {}).empty());
}

}  // namespace
}  // namespace excerpts_test
}  // namespace quarvel
