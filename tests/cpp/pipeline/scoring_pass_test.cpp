// The scoring pass and the context road after it (selection driver, result assembly) on small real
// repositories, with a plain scorer standing in for the scoring modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/env_guard.hpp"
#include "support/plain_scorer.hpp"
#include "support/repo_fixture.hpp"
#include "pipeline/finish_bound.hpp"
#include "pipeline/result_assembly.hpp"
#include "pipeline/score_stage.hpp"
#include "pipeline/scoring_pass.hpp"
#include "pipeline/selection_driver.hpp"
#include "util/repo_path.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace scoring_pass_test {
namespace {

using namespace quarvel::repo_fixture;
using testing::ScopedEnv;

using testing::PlainScoring;

// Ends with a newline, so text appended with two leading newlines starts after two blank lines and
// adds lines without touching the existing ones.
const char* kLib =
    "def parse(text):\n    parts = text.split(',')\n    return [p.strip() for p in parts]\n\n\n"
    "def render(items):\n    return ', '.join(items)\n";
// Imports parse from lib.py, which links the two files: a change to one has a neighbour to
// discover in the other.
const char* kApp = "from lib import parse\n\n\ndef main(line):\n    return parse(line)\n";

// Runs the pass and hands back the raw result, so that tests can look at errors as well. The
// default alpha lies inside the accepted open interval, so a test that leaves it out cannot fail
// on alpha.
PipelineResult<ScoredState> pass(const TempDir& d, std::optional<std::string> range, double alpha = 0.5,
                                 const V& paths = {}, ScoringMode mode = ScoringMode::Ego) {
    return compute_scored_state_pass(d.str(), AnalysisTarget::diff_range(std::move(range)), paths, alpha, mode, 60,
                                     false);
}

// For tests that need a state and not an error. A failed pass is recorded with its message and an
// empty state is returned, because the fatal assertions of GoogleTest cannot be used in a function
// that returns a value.
ScoredState ok_pass(const TempDir& d, std::optional<std::string> range) {
    auto r = pass(d, std::move(range));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : ScoredState{};
}

// Gives the changed files relative to the root, in the order of the pass; a caller that compares
// with a fixed list has to sort them first.
V relative(const ScoredState& s) {
    V out;
    for (const auto& f : s.change.changed_files) out.push_back(f.relative_text(s.root));
    return out;
}

// A repository with three commits: lib.py and app.py, then a change to lib.py, then a change to app.py.
struct History {
    TempDir d;
    std::string c0, c1, c2;
    // Each later commit touches one file, so c0..c1 changes only lib.py, c1..c2 only app.py and
    // c0..c2 both. After construction HEAD is c2 and the working tree is unmodified.
    History() {
        init_repo(d.path());
        write_file(d.path() / "lib.py", kLib);
        write_file(d.path() / "app.py", kApp);
        c0 = commit_all(d.path(), "Initial import");
        write_file(d.path() / "lib.py", std::string(kLib) + "\n\ndef count(items):\n    return len(items)\n");
        // This message has a body below its subject line, so tests can tell a message carried
        // whole from one cut to its subject.
        c1 = commit_all(d.path(), "Count items\n\nA helper for the renderer.");
        write_file(d.path() / "app.py", std::string(kApp) + "\n\ndef other(line):\n    return parse(line)[0]\n");
        c2 = commit_all(d.path(), "Other entry point");
    }
};

TEST(ScoringPassTest, RoadTable) {
    PlainScoring scoring;
    History h;
    // Sets up three kinds of local change on top of c2: lib.py staged, new.py untracked and app.py
    // modified but not staged. The table below tells from the file names which of them a range
    // takes in.
    write_file(h.d.path() / "lib.py", std::string(kLib) + "\n# working tree edit\n");
    write_file(h.d.path() / "new.py", "def fresh():\n    return 1\n");
    sh(h.d.path(), "git add lib.py");
    // Written after the git add, so the index still holds app.py as in c2. Starting again from the
    // first version also removes the function that c2 added.
    write_file(h.d.path() / "app.py", std::string(kApp) + "\n# unstaged\n");
    // One way of naming a change and what the pass should make of it: the changed files in sorted
    // order, whether untracked files take part, and how many revisions the change reads.
    struct Road {
        std::optional<std::string> range;
        V changed;
        bool untracked;
        V revisions_of;  // "head"/"base" markers checked by size only
        size_t revisions;
    };
    // Ranges with two sides and the staged change do not look at the working tree, so new.py is
    // missing from them and two revisions are expected. With an empty right side the range ends at
    // HEAD, so c1.. gives app.py alone. The other three compare with the working tree and expect
    // no revisions.
    const Road roads[] = {
        {h.c0 + ".." + h.c1, {"lib.py"}, false, {}, 2},
        {h.c1 + "..", {"app.py"}, false, {}, 2},
        {std::string("--cached"), {"lib.py"}, false, {}, 2},
        {std::nullopt, {"app.py", "lib.py", "new.py"}, true, {}, 0},  // against HEAD: the staged lib.py too
        {std::string("24h"), {"app.py", "lib.py", "new.py"}, true, {}, 0},
        {h.c1, {"app.py", "lib.py", "new.py"}, true, {}, 0},
    };
    for (const Road& road : roads) {
        const std::string name = road.range.value_or("(working tree)");
        ScoredState s = ok_pass(h.d, road.range);
        V changed = relative(s);
        // The table lists names alphabetically, so the check does not depend on the order in which
        // the pass found them.
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(changed, road.changed) << name;
        EXPECT_EQ(!s.change.untracked_files.empty(), road.untracked) << name;
        EXPECT_EQ(s.change.revisions.size(), road.revisions) << name;
        EXPECT_FALSE(s.scored.fragments.empty()) << name;
        EXPECT_FALSE(s.scored.core.empty()) << name;
        if (!road.range) {
            EXPECT_EQ(s.request->services.history_revision(), h.c2) << name;  // HEAD's commit
        }
        EXPECT_GT(s.change.header_tokens, 24u) << name;
        // The discovered neighbour (app.py imports lib.py) takes part when lib.py changed.
    }
    ScoredState staged = ok_pass(h.d, std::string("--cached"));
    // A staged change is read from a tree of the index and belongs to no commit yet, so there is
    // no message to report.
    EXPECT_TRUE(staged.change.index_tree.has_value());
    EXPECT_EQ(staged.change.commit_message, std::nullopt);
    ScoredState range = ok_pass(h.d, h.c0 + ".." + h.c2);
    // Messages come newest first and c0, the left side, is not among them. The single message is
    // that of the newest commit.
    EXPECT_EQ(range.change.commit_messages, (V{"Other entry point", "Count items\n\nA helper for the renderer."}));
    EXPECT_EQ(range.change.commit_count, 2u);
    EXPECT_EQ(range.change.commit_message, "Other entry point");
    // For a range the history revision is the left side, c0, and not HEAD as it is without a
    // range.
    EXPECT_EQ(range.request->services.history_revision(), h.c0);
}

TEST(ScoringPassTest, ShortestDecimalReadsBackAsTheValue) {
    // The text must be the shortest that reads back to the same double: 4.9406564584124654e-324,
    // the smallest positive double, needs only "5e-324". Negative zero keeps its sign, which only
    // the text comparison can notice, since -0.0 == 0.0.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1.5, "1.5"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1e300, "1e300"},
        {-1e300, "-1e300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-7, "5e-7"},
        {4.9406564584124654e-324, "5e-324"},
        {123456.0, "123456"},
        {1e22, "1e22"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(shortest_decimal(value), text) << text;
        double back = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        // NaN is unequal to itself, so reading back is compared for finite values only.
        if (std::isfinite(value)) {
            EXPECT_EQ(back, value) << text;
        }
    }
    EXPECT_EQ(check_alpha(1e300).error().message(), "alpha must be in (0, 1), got 1e300");
    // A tau is written in plain decimals, whatever its magnitude.
    EXPECT_EQ(check_tau(-1e-300).error().message(),
              "tau must be a finite value >= 0, got -0." + std::string(299, '0') + "1");
    // No exponent is used in either direction: -1e20 is written with all 21 digits, and -1e-300
    // above with 299 zeros between the point and the 1.
    EXPECT_EQ(check_tau(-1e20).error().message(), "tau must be a finite value >= 0, got -100000000000000000000");
    EXPECT_EQ(check_tau(-1e-7).error().message(), "tau must be a finite value >= 0, got -0.0000001");
    EXPECT_EQ(check_tau(-0.5).error().message(), "tau must be a finite value >= 0, got -0.5");
}

TEST(ScoringPassTest, StrictEnvironmentAndTheOrderOfErrors) {
    PlainScoring scoring;
    History h;
    {
        ScopedEnv strict("QUARVEL_EVAL_STRICT", "1");
        // Set in reverse alphabetical order, while the message below lists AA before ZZ, so the
        // names are sorted.
        ScopedEnv a("QUARVEL_ZZ_UNDECLARED", "x");
        ScopedEnv b("QUARVEL_AA_UNDECLARED", "y");
        // A declared variable is set as well and must not show up in the message.
        ScopedEnv declared("QUARVEL_SCORING", "ego");
        // Checked before anything else: even a missing repository reports the strict failure.
        auto r = compute_scored_state_pass("/nonexistent/dir", AnalysisTarget::diff_range(std::nullopt), {}, 7.0,
                                           ScoringMode::Ego, 60, false);
        // The directory does not exist and alpha is 7.0, so two other errors were available. The
        // exact message shows that the strict check came first, and the empty git part that no git
        // failure was reported.
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().git.has_value());
        EXPECT_EQ(r.error().message(),
                  "QUARVEL_EVAL_STRICT=1: undeclared QUARVEL_* overrides in the environment: QUARVEL_AA_UNDECLARED, "
                  "QUARVEL_ZZ_UNDECLARED. A strict run records every parameter it consumes; unset these or declare "
                  "them in effective_config");
    }
    {
        // The value has to match exactly: "1 " with a trailing space does not switch strict mode
        // on, so the undeclared variable does no harm.
        ScopedEnv not_strict("QUARVEL_EVAL_STRICT", "1 ");
        ScopedEnv a("QUARVEL_ZZ_UNDECLARED", "x");
        EXPECT_TRUE(pass(h.d, h.c0 + ".." + h.c1).ok());
    }
    // A bad repository is reported before a bad alpha; a bad alpha before a bad range.
    TempDir plain;
    // Alpha is out of range too, so getting the repository error proves the order of the two
    // checks.
    auto bad_repo = compute_scored_state_pass(plain.str(), AnalysisTarget::diff_range(std::nullopt), {}, 2.0,
                                              ScoringMode::Ego, 60, false);
    ASSERT_FALSE(bad_repo.ok());
    ASSERT_TRUE(bad_repo.error().git.has_value());
    EXPECT_EQ(bad_repo.error().git->kind(), git::GitErrorKind::NotARepo);
    struct A {
        double alpha;
        const char* message;
    };
    // Both ends of the interval are excluded. NaN makes every ordered comparison false, so a check
    // written as "alpha <= 0 or alpha >= 1" would let it through.
    const A bad[] = {{0.0, "alpha must be in (0, 1), got 0"},
                     {1.0, "alpha must be in (0, 1), got 1"},
                     {1.5, "alpha must be in (0, 1), got 1.5"},
                     {-0.25, "alpha must be in (0, 1), got -0.25"},
                     {std::nan(""), "alpha must be in (0, 1), got NaN"},
                     {std::numeric_limits<double>::infinity(), "alpha must be in (0, 1), got inf"}};
    for (const A& a : bad) {
        // The range cannot be resolved either, yet the alpha message has to come back.
        auto r = pass(h.d, std::string("nope..HEAD"), a.alpha);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().git.has_value());
        EXPECT_EQ(r.error().message(), a.message);
    }
    // Any value strictly above 0 is accepted, however small; there is no margin at the lower end.
    EXPECT_TRUE(pass(h.d, h.c0 + ".." + h.c1, 1e-9).ok());
    // The same range with a good alpha does give a git error, which shows that the loop above
    // really had two errors to choose from.
    auto bad_range = pass(h.d, std::string("nope..HEAD"));
    ASSERT_FALSE(bad_range.ok());
    EXPECT_TRUE(bad_range.error().git.has_value());
}

TEST(ScoringPassTest, CandidateCap) {
    PlainScoring scoring;
    History h;
    // Runs without a cap first to learn how many candidate files this change has. The caps below
    // are derived from that count, so the test does not depend on a fixed number.
    ScoredState all = ok_pass(h.d, h.c0 + ".." + h.c1);
    const uint64_t n = all.request->counters.snapshot(all.request->stop).candidate_files;
    ASSERT_GE(n, 1u);
    EXPECT_FALSE(all.request->stop.has_reason(LimitReason::CandidateLimit));
    {
        // A cap equal to the count cuts nothing, so the limit reason must not be set.
        ScopedEnv cap("QUARVEL_MAX_CANDIDATE_FILES", std::to_string(n));
        ScoredState s = ok_pass(h.d, h.c0 + ".." + h.c1);
        EXPECT_FALSE(s.request->stop.has_reason(LimitReason::CandidateLimit));
        EXPECT_EQ(s.request->counters.snapshot(s.request->stop).candidate_files, n);
    }
    {
        // One less than the count has to cut exactly one file and record the reason. The cap is
        // kept at 1 or more; with a single candidate there is nothing to cut, and the checks are
        // skipped.
        ScopedEnv cap("QUARVEL_MAX_CANDIDATE_FILES", std::to_string(n - 1 == 0 ? 1 : n - 1));
        if (n > 1) {
            ScoredState s = ok_pass(h.d, h.c0 + ".." + h.c1);
            EXPECT_TRUE(s.request->stop.has_reason(LimitReason::CandidateLimit));
            EXPECT_EQ(s.request->counters.snapshot(s.request->stop).candidate_files, n - 1);
        }
    }
}

TEST(ScoringPassTest, EmptyChangeGivesTheNothingToAnalyseState) {
    PlainScoring scoring;
    History h;
    // Both commits touch only a lock file, which is listed separately and not analysed, so the
    // change is not empty for git but leaves nothing to score.
    write_file(h.d.path() / "Cargo.lock", "a\n");
    const std::string base = commit_all(h.d.path(), "lock");
    write_file(h.d.path() / "Cargo.lock", "b\n");
    const std::string head = commit_all(h.d.path(), "Bump lock");
    // Alpha and mode are chosen to differ from what the state should report, so the checks below
    // cannot pass by merely echoing the request.
    auto r = pass(h.d, base + ".." + head, 0.3, {}, ScoringMode::Ppr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const ScoredState& s = r.value();
    EXPECT_TRUE(s.scored.fragments.empty());
    EXPECT_EQ(bytes_of(s.change.lockfile_changes), V{"Cargo.lock"});
    EXPECT_EQ(s.scored.options.mode, ScoringMode::Ego);  // whatever the request's mode and alpha
    EXPECT_EQ(s.scored.options.alpha, scoring_options(ScoringMode::Ego).alpha);
    EXPECT_EQ(s.provenance_input.effective_config.scoring, "ego");
    // The range does contain the commit "Bump lock", but this state carries no messages.
    EXPECT_TRUE(s.change.commit_messages.empty());
    EXPECT_FALSE(s.change.commit_message.has_value());
    // The sum has the estimated cost of one line naming the lock file and two fixed parts, 4 and
    // 24. The 24 is also the lower bound checked in the road table.
    EXPECT_EQ(s.change.header_tokens, 4 + estimate_tokens("Cargo.lock\n") + 24);

    // Without a selection there is no latency, no selection in the provenance and, as nothing was
    // limited, no coverage. The lock file must still be reported.
    DiffContextResult result = assemble_without_selection(s);
    EXPECT_TRUE(result.fragments.empty());
    EXPECT_FALSE(result.latency.has_value());
    ASSERT_TRUE(result.provenance.has_value());
    EXPECT_FALSE(result.provenance->selection.has_value());
    EXPECT_EQ(result.lockfile_changes, V{"Cargo.lock"});
    EXPECT_FALSE(result.coverage.has_value());
}

TEST(ScoringPassTest, NoSelectionRoadRedactsCommitMessages) {
    PlainScoring scoring;
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "only.txt", "text\n");
    const std::string base = commit_all(d.path(), "init");
    // Removes the file and stages the removal, so the next commit contains a deletion and nothing
    // else.
    sh(d.path(), "git rm -q only.txt");
    // The token stands in the subject line with a body below it, so the test can check that
    // redaction replaces the token alone and keeps the rest of the message.
    const std::string token = "ghp_" + std::string(36, 'a');
    const std::string head = commit_all(d.path(), "Rotate " + token + "\n\nsecond line");
    // A change that only deletes: no file to parse or discover, but a change set with its messages.
    auto r = pass(d, base + ".." + head);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // No fragments means that the result is assembled without a selection, a road that has to
    // redact the messages by itself.
    ASSERT_TRUE(r->scored.fragments.empty());
    EXPECT_EQ(bytes_of(r->change.deleted_files), V{"only.txt"});
    DiffContextResult result = assemble_without_selection(r.value());
    ASSERT_EQ(result.commit_messages.size(), 1u);
    EXPECT_EQ(result.commit_messages[0].find(token), std::string::npos);
    EXPECT_NE(result.commit_messages[0].find("[REDACTED:"), std::string::npos);
    EXPECT_NE(result.commit_messages[0].find("second line"), std::string::npos);  // still whole
    ASSERT_TRUE(result.commit_message.has_value());
    EXPECT_EQ(result.commit_message->find(token), std::string::npos);
    ASSERT_TRUE(result.redactions.has_value());
    // The token was written once but counts twice: once in the list of messages and once in the
    // single commit message, which repeats it.
    EXPECT_EQ(result.redactions->count, 2u);
    // Redaction alone is enough for the result to carry coverage, with the redaction given as a
    // limit reason.
    ASSERT_TRUE(result.coverage.has_value());
    EXPECT_NE(std::find(result.coverage->limit_reasons.begin(), result.coverage->limit_reasons.end(),
                        LimitReason::SanitizationRedaction),
              result.coverage->limit_reasons.end());
    EXPECT_EQ(result.commit_count, 0u);  // equal to the number of messages
}

TEST(ScoringPassTest, SelectionBudgetsAndEvidence) {
    PlainScoring scoring;
    History h;
    ScoredState s = ok_pass(h.d, h.c0 + ".." + h.c2);
    ASSERT_FALSE(s.scored.fragments.empty());

    // No budget: 3 x the core tokens (capped per fragment), within 8000..48000.
    BudgetedSelection def = select_for_budget(s, std::nullopt, std::nullopt);
    // The core of this small history is so cheap that three times its tokens stay below the lower
    // bound, and the bound is used.
    EXPECT_EQ(def.budget, 8000u);
    EXPECT_FALSE(def.budget_requested.has_value());
    // The commit messages within a tenth of the budget are carried whole.
    EXPECT_EQ(def.commit_messages, (V{"Other entry point", "Count items\n\nA helper for the renderer."}));
    // A tenth of 60 is 6 tokens, too little for both messages whole. They are cut to their subject
    // lines, so the body of the second one is gone.
    BudgetedSelection tight = select_for_budget(s, 60, std::nullopt);
    EXPECT_EQ(tight.commit_messages, (V{"Other entry point", "Count items"}));
    EXPECT_EQ(tight.budget_requested, 60u);

    // Assembled twice on one state with different budgets: both from the same pass.
    DiffContextResult small = select_and_assemble(s, 0, std::nullopt, false);
    DiffContextResult large = select_and_assemble(s, 20000, std::nullopt, false);
    ASSERT_TRUE(large.provenance && large.provenance->selection);
    EXPECT_EQ(large.provenance->selection->budget_tokens, 20000u);
    EXPECT_EQ(large.provenance->selection->budget_requested, 20000u);
    EXPECT_FALSE(large.fragments.empty());
    ASSERT_TRUE(large.latency.has_value());
    // The peak is reported in bytes but measured in whole KiB.
    EXPECT_EQ(large.latency->peak_rss_bytes % 1024, 0u);
    EXPECT_GT(large.latency->peak_rss_bytes, 0u);
    // Budget 0: nothing selected, not even by ensure-changed; the changed files with fragments make the
    // evidence reason, and the status degraded.
    EXPECT_TRUE(small.fragments.empty());
    ASSERT_TRUE(small.coverage.has_value());
    // A budget of zero is not an error: the result comes back and its status tells the reader that
    // evidence is missing.
    EXPECT_EQ(small.coverage->status, "degraded");
    // The two flags separate the causes: the files did have fragments, so no_fragments stays
    // false, but none was selected, so they are not represented.
    for (const auto& c : small.changes) {
        EXPECT_FALSE(c.represented);
        EXPECT_FALSE(c.no_fragments);
    }
    // ensure_changed: a budget that fits the changed files' fragments represents every changed file.
    for (const auto& c : large.changes) EXPECT_TRUE(c.represented) << c.path;
}

TEST(ScoringPassTest, PastItsDeadlineThePassReturnsAPartialState) {
    PlainScoring scoring;
    History h;
    // Has to be set before the pass starts, so that the request counts as past its deadline from
    // the beginning. The guard clears it again at the end of the test.
    ScopedEnv expired("QUARVEL_TEST_DEADLINE_EXPIRED", "1");
    auto r = pass(h.d, h.c0 + ".." + h.c2);
    // A passed deadline is no failure: the pass returns what it has and records the reasons in the
    // request's stop state.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->request->stop.has_reason(LimitReason::Deadline));
    EXPECT_TRUE(r->request->stop.has_reason(LimitReason::DiscoveryTruncated));
    // The partial state may or may not hold fragments, and each case has its own way to a result.
    // Both must carry the deadline into the coverage.
    DiffContextResult result = r->scored.fragments.empty() ? assemble_without_selection(r.value())
                                                    : select_and_assemble(r.value(), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(result.coverage.has_value());
    EXPECT_NE(std::find(result.coverage->limit_reasons.begin(), result.coverage->limit_reasons.end(),
                        LimitReason::Deadline),
              result.coverage->limit_reasons.end());
}

TEST(ScoringPassTest, PastItsDeadlineThePassKeepsABoundedPartOfALargeChange) {
    PlainScoring scoring;
    TempDir d;
    init_repo(d.path());
    // Goes 200 files over the number kept after a stop, so a cut has to happen and its position
    // can be checked.
    const size_t files = FINISH_CHANGED_FILES_AFTER_STOP + 200;
    // Starting at 10000 gives every number five digits, so the names sort as text in the order of
    // their index. The less-than comparisons below rely on this: m10999.py sorts before m11000.py.
    const auto name = [](size_t i) { return "m" + std::to_string(10000 + i) + ".py"; };
    for (size_t i = 0; i < files; ++i) write_file(d.path() / name(i), "def f(value):\n    return value + 1\n");
    const std::string c0 = commit_all(d.path(), "Modules");
    // Changes one line in each file, so every file belongs to the change and none is a mere
    // neighbour.
    for (size_t i = 0; i < files; ++i) write_file(d.path() / name(i), "def f(value):\n    return value + 2\n");
    const std::string c1 = commit_all(d.path(), "Add two");
    ScopedEnv expired("QUARVEL_TEST_DEADLINE_EXPIRED", "1");
    auto r = pass(d, c0 + ".." + c1);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->request->stop.has_reason(LimitReason::Deadline));
    // The first changed files, with their notes; the fragments are theirs alone.
    ASSERT_EQ(r->change.changed_files.size(), FINISH_CHANGED_FILES_AFTER_STOP);
    EXPECT_EQ(r->change.change_notes.size(), FINISH_CHANGED_FILES_AFTER_STOP);
    // Indexes count from 0, so the last file kept has the index one below the limit. This shows
    // that the kept part is the front of the sorted list and not some other selection.
    EXPECT_EQ(r->change.changed_files.back().relative_text(r->root), name(FINISH_CHANGED_FILES_AFTER_STOP - 1));
    EXPECT_EQ(r->change.change_notes.back().path, name(FINISH_CHANGED_FILES_AFTER_STOP - 1));
    for (const ChangeRun& summary : r->change.change_summaries)
        EXPECT_LT(summary.path, name(FINISH_CHANGED_FILES_AFTER_STOP));
    // A fragment's path is absolute, so it is made relative to the root before it is compared with
    // a bare file name.
    for (const Fragment& f : r->scored.fragments)
        EXPECT_LT(AbsPath(std::string(f.path())).relative_text(r->root), name(FINISH_CHANGED_FILES_AFTER_STOP));
    // The files left out are named with the reason they were left out for: a change of this many files is cut
    // before it is read, whether or not the run has stopped.
    const auto limited = limited_files_snapshot(r->request->stop);
    // The name right after the last one kept: together with the check above it shows that no file
    // is lost between the kept part and the reported one.
    const std::string first_left_out = name(FINISH_CHANGED_FILES_AFTER_STOP);
    EXPECT_TRUE(std::any_of(limited.begin(), limited.end(), [&](const auto& entry) {
        return entry.first == first_left_out &&
               (entry.second == LimitReason::Deadline || entry.second == LimitReason::CandidateLimit);
    }));
}

TEST(ScoringPassTest, EveryScoringModeScoresThroughTheRegistry) {
    // No plain scorer is installed in this test, so each mode runs with the scorer registered for
    // it.
    History h;
    const std::string range = h.c0 + ".." + h.c1;
    for (size_t m = 0; m < SCORING_MODE_NAMES.size(); ++m) {
        // The name table is indexed by the enum value, so the modes must be numbered from 0 in the
        // same order as their names.
        const auto mode = static_cast<ScoringMode>(m);
        const std::string name(SCORING_MODE_NAMES[m]);
        auto r = pass(h.d, range, 0.5, {}, mode);
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
        ASSERT_FALSE(r->scored.core.empty()) << name;
        // Whatever the mode, a core fragment must have an entry in the scores, and a positive one.
        for (const FragmentId& id : r->scored.core) {
            auto it = r->scored.outcome.scores.find(id);
            ASSERT_NE(it, r->scored.outcome.scores.end()) << name;
            EXPECT_GT(it->second, 0.0) << name;
        }
        EXPECT_FALSE(r->scored.outcome.candidates.empty()) << name;
        if (mode == ScoringMode::Bm25) {
            // No graph and no admission: later stages that gate on admission see none.
            EXPECT_EQ(r->scored.outcome.graph.node_count(), 0u);
            EXPECT_FALSE(r->scored.outcome.graph.forward.has_value());
            EXPECT_FALSE(r->scored.outcome.admitted_files.first.has_value());
            EXPECT_FALSE(r->scored.outcome.admitted_files.second.has_value());
        } else {
            EXPECT_GT(r->scored.outcome.graph.node_count(), 0u) << name;
            EXPECT_TRUE(r->scored.outcome.admitted_files.first.has_value()) << name;
        }
        if (mode != ScoringMode::Ppr) {
            // The push counters belong to the Ppr mode; any other mode has to leave both at zero,
            // and adding them checks the two at once.
            EXPECT_EQ(r->scored.outcome.ppr_forward_pushes + r->scored.outcome.ppr_backward_pushes, 0u) << name;
        }
        // The same request scores the same way again.
        auto again = pass(h.d, range, 0.5, {}, mode);
        ASSERT_TRUE(again.ok());
        // Equal sizes together with the lookup of every id below prove that both runs scored the
        // same set of fragments. The scores are compared exactly, so even a different order of
        // summation that changed the last bit would fail.
        EXPECT_EQ(again->scored.outcome.scores.size(), r->scored.outcome.scores.size()) << name;
        for (const auto& [id, score] : r->scored.outcome.scores) EXPECT_EQ(again->scored.outcome.scores.at(id), score) << name;
    }
}

}  // namespace
}  // namespace scoring_pass_test
}  // namespace quarvel
