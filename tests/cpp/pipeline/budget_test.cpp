// Budget arithmetic of a selection: default budget, header tokens, commit-message allowance, tiers.
#include <gtest/gtest.h>

#include "support/path_test_support.hpp"

#include "pipeline/budget.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace budget_test {
namespace {

using namespace quarvel::test_paths;

using V = std::vector<std::string>;

// The id is built from path and line range, with the end fixed at start + 1, so fragments of one
// path need different starts to stay apart in a FragmentIdSet. The token count plays no part in
// the id.
Fragment frag(const std::string& path, uint32_t start, uint32_t tokens) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(path), start, start + 1);
    f.token_count = tokens;
    return f;
}

TEST(BudgetTest, DefaultBudget) {
    // Fragment c stays out of the core set below. Counted even at the 1500 cap it would give 3 x
    // (10 + 20 + 1500 + 1500) = 9090, above the floor, so the expected 8000 also shows that
    // fragments outside the core add nothing.
    std::vector<Fragment> fs = {frag("a", 1, 10), frag("a", 5, 20), frag("b", 1, 2000), frag("c", 1, 99999)};
    FragmentIdSet none;
    // With no core fragments the sum is 0 and the floor of 8000 applies, whether or not there are
    // fragments.
    EXPECT_EQ(default_budget(fs, none), 8000u);
    EXPECT_EQ(default_budget({}, none), 8000u);
    FragmentIdSet core{fs[0].id, fs[1].id, fs[2].id};
    EXPECT_EQ(default_budget(fs, core), 8000u);  // 3 x (10 + 20 + 1500) = 4590, raised
    std::vector<Fragment> big;
    FragmentIdSet big_core;
    for (uint32_t i = 0; i < 20; ++i) {
        // Starts 1, 11, 21 and so on give 20 distinct ids. Each fragment has at least 1500 tokens
        // and counts as 1500, so the raw result is 3 x 20 x 1500 = 90000, lowered to the ceiling
        // of 48000.
        big.push_back(frag("big", i * 10 + 1, 1500 + i));
        big_core.insert(big.back().id);
    }
    EXPECT_EQ(default_budget(big, big_core), 48000u);
    std::vector<Fragment> mid = {frag("m", 1, 1000), frag("m", 9, 1000), frag("m", 20, 1000)};
    FragmentIdSet mid_core{mid[0].id, mid[1].id, mid[2].id};
    // 3 x (1000 + 1000 + 1000) = 9000 lies between floor and ceiling and is returned unchanged.
    EXPECT_EQ(default_budget(mid, mid_core), 9000u);
}

TEST(BudgetTest, ChangeHeaderTokens) {
    const V none;
    const std::vector<git::RenamePair> no_renames;
    const std::vector<AbsPath> no_changes;
    const std::vector<RepoPath> no_paths;
    // A header with nothing to list still costs the fixed 24 tokens.
    EXPECT_EQ(change_header_tokens("/r", no_changes, no_paths, no_paths, no_paths, no_renames, std::nullopt), 24u);
    const std::vector<RepoPath> deleted = repo_paths({"src/gone.py"});
    // One non-empty section adds 4 tokens on top of the estimate of its text, here a single path
    // with its newline.
    EXPECT_EQ(change_header_tokens("/r", no_changes, deleted, no_paths, no_paths, no_renames, std::nullopt),
              4 + estimate_tokens("src/gone.py\n") + 24);
    const std::vector<AbsPath> changed = abs_paths({"/r/a.py", "/elsewhere/b.py"});
    const std::vector<git::RenamePair> renames{rename_pair("x.py", "y.py")};
    const std::vector<RepoPath> lock = repo_paths({"Cargo.lock"}), ignored = repo_paths({"gen.py"});
    // Six sections are filled: message, changed, deleted, lock, ignored and renames, hence 6 * 4.
    // A changed file under the root is counted by its relative path, one elsewhere by its absolute
    // path, and a rename puts both names on one line.
    EXPECT_EQ(change_header_tokens("/r", changed, deleted, lock, ignored, renames, std::string("Fix it")),
              6 * 4 +
                  estimate_tokens("Fix it\na.py\n/elsewhere/b.py\nsrc/gone.py\nCargo.lock\ngen.py\nx.py y.py\n") +
                  24);
}

TEST(BudgetTest, CommitMessageAllowance) {
    // The subject is the first line with the surrounding blanks and the '\r' of a CRLF ending
    // trimmed.
    EXPECT_EQ(commit_subject("  Subject \r\nbody"), "Subject");
    EXPECT_EQ(commit_subject(""), "");
    EXPECT_EQ(commit_subject("only"), "only");

    // Single-line messages keep their subjects and cost (subject + 1) each.
    const V single{"Fix a", "  Fix b  "};
    auto a = commit_message_allowance(single, std::nullopt, 0, 0, 1000);
    EXPECT_EQ(a.kept, (V{"Fix a", "Fix b"}));
    // The kept messages are estimated as one text joined by newlines, after trimming.
    EXPECT_EQ(a.header_cost, estimate_tokens("Fix a\nFix b"));
    EXPECT_EQ(a.selection_budget, 1000 - a.header_cost);

    // Whole messages while the running cost stays within budget / 10; after the first that does not fit,
    // none is carried whole.
    const std::string spaced_body = []{ std::string s; for (int i = 0; i < 60; ++i) s += "word "; return s; }();
    // The 60-word body of the second message overruns the allowance of 30. The third would be
    // short enough by itself, but it comes after the overrun and is cut to its subject too.
    const V multi{"First\n\nshort body", "Second\n\n" + spaced_body, "Third\n\nsmall"};
    auto b = commit_message_allowance(multi, std::string("First"), 10, 3, 300);  // allowance 30
    EXPECT_EQ(b.kept, (V{"First\n\nshort body", "Second", "Third"}));
    const uint32_t joined = estimate_tokens("First\n\nshort body\nSecond\nThird");
    // The separately passed subject is taken off the joined estimate, then the 10 header tokens
    // and 8 for each of the 3 counted items are added.
    EXPECT_EQ(b.header_cost, joined - estimate_tokens("First") + 10 + 3 * 8);
    auto c = commit_message_allowance(multi, std::nullopt, 0, 0, 100000);
    // The allowance is now 100000 / 10 = 10000, so all three stay whole; the second loses only the
    // space that ends its body.
    EXPECT_EQ(c.kept, (V{multi[0], multi[1].substr(0, multi[1].size() - 1), multi[2]}));  // trimmed

    // The header never drives the selection budget below 0; a budget of 0 stays 0.
    auto d = commit_message_allowance(single, std::nullopt, 5000, 10, 100);
    // The header alone comes to 5000 + 10 * 8 = 5080, far over the budget of 100, so nothing is
    // left for the selection.
    EXPECT_EQ(d.selection_budget, 0u);
    auto e = commit_message_allowance({}, std::nullopt, 0, 0, 0);
    EXPECT_EQ(e.selection_budget, 0u);
}

TEST(BudgetTest, ChangeTiers) {
    auto note = [](std::string path, ChangeClass c) { return ChangeNote{std::move(path), c}; };
    using namespace change_classes;
    const std::vector<AbsPath> files = abs_paths({"/r/tests/test_gen.py", "/r/conf/App.JSON", "/r/Makefile", "/r/src/a.py",
                                                  "/r/v.toml", "/r/README.md", "/r/tests/test_x.py", "/r/extra.py"});
    // Notes stand in the same order as the files and carry root-relative paths, while the
    // resulting tiers are keyed by absolute path. Keep both lists aligned when adding a case.
    const std::vector<ChangeNote> notes{
        note("tests/test_gen.py", kGeneratedHeader), note("conf/App.JSON", kMultiLine),
        note("Makefile", kMultiLine),                note("src/a.py", kMechanical),
        note("v.toml", kVersionEdits),               note("README.md", kSingleLine),
        note("tests/test_x.py", kMultiLine)};
    auto tiers = change_tiers(files, notes);
    EXPECT_EQ(tiers.size(), 7u);  // the file beyond the last note has no tier
    // The class of the change outweighs the kind of file: a generated test file gets 4, while the
    // hand-edited one under the same directory gets 1.
    EXPECT_EQ(tiers.at("/r/tests/test_gen.py"), 4);
    // The upper-case extension still marks a data file, so a multi-line edit gets 2 rather than
    // the 0 of the Makefile.
    EXPECT_EQ(tiers.at("/r/conf/App.JSON"), 2);
    EXPECT_EQ(tiers.at("/r/Makefile"), 0);
    EXPECT_EQ(tiers.at("/r/src/a.py"), 3);
    // Version edits put this file at 3, the same tier as a mechanical change to source code.
    EXPECT_EQ(tiers.at("/r/v.toml"), 3);
    EXPECT_EQ(tiers.at("/r/README.md"), 2);
    EXPECT_EQ(tiers.at("/r/tests/test_x.py"), 1);
    EXPECT_FALSE(tiers.contains("/r/extra.py"));
}

}  // namespace
}  // namespace budget_test
}  // namespace quarvel
