// Callers of removed definitions over a small real repository: one search for every removed name, the hit
// ladder (comments, declarations, other runtimes, same-named definitions) and calls versus references.
#include <gtest/gtest.h>

#include "support/git_test_support.hpp"
#include "impact/removed_callers.hpp"
#include "parsers/mod.hpp"
#include "support/test_request.hpp"

namespace quarvel::impact {
namespace removed_callers_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;

TEST(ImpactRemovedCallers, SearchesAndClassifiesHits) {
    TempDir dir;
    const auto& root = dir.path();
    init_repo(root);
    write_file(root / "lib/jobs.rb", "def keep_it\nend\n\ndef drop_job(x)\n  x\nend\n");
    write_file(root / "app/a.rb",
               "def run\n  drop_job(1)\nend\n"
               "# drop_job in a comment\n"
               "handler = drop_job\n");
    write_file(root / "app/b.rb", "x = drop_job.call\n");
    write_file(root / "app/own.rb", "def drop_job\n  2\nend\n");
    write_file(root / "tool/c.py", "drop_job()\n");
    const std::string base = commit_all(root, "base");
    write_file(root / "lib/jobs.rb", "def keep_it\nend\n");

    ScoredState state;
    state.root = root.string();
    state.request = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    ChangeRun run;
    run.path = "lib/jobs.rb";
    run.old_start = 3;
    run.removed_count = 4;
    run.new_start = 2;
    run.removed_lines = {"", "def drop_job(x)", "  x", "end"};
    state.change.change_summaries = {run};
    state.scored.fragments.push_back(parsers::make_fragment(std::make_shared<const std::string>((root / "app/a.rb").string()),
                                                     1, 3, "def run\n  drop_job(1)\nend\n", FragmentKind::Function,
                                                     std::string("run")));
    state.scored.fragments.push_back(parsers::make_fragment(std::make_shared<const std::string>((root / "app/own.rb").string()),
                                                     1, 3, "def drop_job\n  2\nend\n", FragmentKind::Function,
                                                     std::string("drop_job")));
    const ChangeIndex index = build_change_index(state.root, {}, state.change.change_summaries);
    ImportResolver resolver(state.root, test_requests::working_tree(), {}, {});
    const std::vector<RemovedEntry> entries = search_callers_by_name(state, {}, base, std::nullopt, index, resolver);
    ASSERT_EQ(entries.size(), 1u);
    const ChangedDefinition& d = entries[0].first;
    EXPECT_EQ(d.kind, "removed");
    EXPECT_EQ(d.symbol, "drop_job");
    EXPECT_EQ(d.lines, "4-6");
    EXPECT_FALSE(entries[0].second.has_value());
    std::vector<std::string> seen;
    for (const CallerEntry& c : d.callers)
        seen.push_back(c.path + " " + c.lines + " " + c.symbol.value_or("-") + " " + std::string(relation_word(c.relation)));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"app/a.rb 1-3 run call", "app/a.rb 5-5 - reference",
                                              "app/b.rb 1-1 - reference"}));
}

TEST(ImpactRemovedCallers, RelationAfterTheName) {
    EXPECT_EQ(relation_after(" (1)"), CallerRelation::Call);
    EXPECT_EQ(relation_after("?.(x)"), CallerRelation::Call);
    EXPECT_EQ(relation_after(".call"), CallerRelation::Reference);
    EXPECT_EQ(relation_after(";"), CallerRelation::Reference);
    EXPECT_EQ(relation_after(""), CallerRelation::Reference);
}

}  // namespace
}  // namespace removed_callers_test
}  // namespace quarvel::impact
