// The diff-context road as one call, on small real repositories: the argument checks and their order, both
// roads, and selection made several times on one scored state.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/env_guard.hpp"
#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "pipeline/diff_context.hpp"
#include "support/plain_scorer.hpp"

namespace quarvel {
namespace diff_context_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using testing::PlainScoring;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

const char* kLib =
    "def parse(text):\n    parts = text.split(',')\n    return [p.strip() for p in parts]\n\n\n"
    "def render(items):\n    return ', '.join(items)\n";

struct Repo {
    TempDir d;
    std::string base, head;
    Repo() {
        init_repo(d.path());
        write_file(d.path() / "lib.py", kLib);
        write_file(d.path() / "app.py", "from lib import parse\n\n\ndef main(line):\n    return parse(line)\n");
        base = commit_all(d.path(), "Initial import");
        write_file(d.path() / "lib.py", std::string(kLib) + "\n\ndef count(items):\n    return len(items)\n");
        head = commit_all(d.path(), "Count items");
    }
    [[nodiscard]] DiffContextRequest request() const {
        DiffContextRequest r;
        r.root_dir = d.str();
        r.diff_range = base + ".." + head;
        r.timeout = 60;
        return r;
    }
};

V fragment_paths(const DiffContextResult& r) {
    V out;
    for (const auto& f : r.fragments) out.push_back(f.path);
    return out;
}

TEST(DiffContextTest, TauCheckComesFirstAndNamesTheValue) {
    PlainScoring scoring;
    TempDir not_a_repo;
    struct Case {
        double tau;
        const char* shown;  // nullptr: accepted
    };
    const Case cases[] = {
        {-0.5, "-0.5"},
        {-1.0, "-1"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {0.0, nullptr},
        {-0.0, nullptr},
        {2.5, nullptr},
    };
    for (const Case& c : cases) {
        DiffContextRequest r;
        r.root_dir = not_a_repo.str();
        r.tau = c.tau;
        auto out = build_diff_context(r);
        ASSERT_FALSE(out.ok());
        if (c.shown) {
            // Refused before the repository is looked at: an engine error, not the git one.
            EXPECT_FALSE(out.error().git.has_value()) << c.shown;
            EXPECT_EQ(out.error().message(), std::string("tau must be a finite value >= 0, got ") + c.shown);
        } else {
            ASSERT_TRUE(out.error().git.has_value()) << c.tau;
            EXPECT_EQ(out.error().git->kind(), git::GitErrorKind::NotARepo);
        }
    }
}

TEST(DiffContextTest, ScoredAndWholeFileRoads) {
    PlainScoring scoring;
    Repo repo;
    DiffContextRequest r = repo.request();
    auto scored = build_diff_context(r);
    ASSERT_TRUE(scored.ok()) << scored.error().message();
    EXPECT_EQ(scored->changed_files, V{"lib.py"});
    EXPECT_FALSE(scored->fragments.empty());
    EXPECT_TRUE(scored->provenance.has_value());
    EXPECT_TRUE(scored->latency.has_value());
    EXPECT_EQ(scored->commit_message, "Count items");

    // The whole-file road presents lib.py whole and takes no notice of alpha, tau or the budget.
    r.full = true;
    r.alpha = 7.0;
    r.tau = -1.0;
    r.budget_tokens = 1;
    auto full = build_diff_context(r);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(fragment_paths(full.value()), V(full->fragments.size(), "lib.py"));
    ASSERT_FALSE(full->fragments.empty());
    EXPECT_FALSE(full->provenance.has_value());
    EXPECT_FALSE(full->latency.has_value());

    // no_content on both roads.
    r.no_content = true;
    auto bare_full = build_diff_context(r);
    ASSERT_TRUE(bare_full.ok());
    for (const auto& f : bare_full->fragments) EXPECT_EQ(f.content, nullptr) << f.path;
    r.full = false;
    r.alpha = 0.6;
    r.tau.reset();
    r.budget_tokens.reset();
    auto bare = build_diff_context(r);
    ASSERT_TRUE(bare.ok());
    ASSERT_FALSE(bare->fragments.empty());
    for (const auto& f : bare->fragments) EXPECT_EQ(f.content, nullptr) << f.path;

    // The scored road checks alpha once the repository is open; a bad repository is reported first.
    r.alpha = 1.0;
    auto bad_alpha = build_diff_context(r);
    ASSERT_FALSE(bad_alpha.ok());
    EXPECT_EQ(bad_alpha.error().message(), "alpha must be in (0, 1), got 1");
    TempDir elsewhere;
    r.root_dir = elsewhere.str();
    for (bool full_road : {false, true}) {
        r.full = full_road;
        auto bad_repo = build_diff_context(r);
        ASSERT_FALSE(bad_repo.ok());
        ASSERT_TRUE(bad_repo.error().git.has_value()) << full_road;
        EXPECT_EQ(bad_repo.error().git->kind(), git::GitErrorKind::NotARepo);
    }
}

TEST(DiffContextTest, OneStateServesSeveralSelections) {
    PlainScoring scoring;
    Repo repo;
    auto state = compute_diff_scored_state(repo.d.str(), repo.base + ".." + repo.head, {}, 0.5, ScoringMode::Ego, 60);
    ASSERT_TRUE(state.ok()) << state.error().message();
    const size_t fragments_before = state->scored.fragments.size();
    DiffContextResult small = select_with_params(state.value(), 0, std::nullopt, false).value();
    DiffContextResult large = select_with_params(state.value(), 20000, 0.0, false).value();
    DiffContextResult again = select_with_params(state.value(), 0, std::nullopt, false).value();
    // A state selected again takes a tau the whole request refuses, as selection reads it (no early stop).
    for (const double tau : {-1.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        const auto taken = select_with_params(state.value(), 20000, tau, false);
        ASSERT_TRUE(taken.ok()) << tau;
        EXPECT_EQ(fragment_paths(taken.value()), fragment_paths(large)) << tau;
    }
    EXPECT_TRUE(small.fragments.empty());
    EXPECT_FALSE(large.fragments.empty());
    EXPECT_EQ(fragment_paths(again), fragment_paths(small));
    EXPECT_EQ(state->scored.fragments.size(), fragments_before);
    ASSERT_TRUE(large.provenance && large.provenance->selection);
    EXPECT_EQ(large.provenance->selection->budget_tokens, 20000u);

    // A state without candidates is assembled without a selection.
    ScoredState empty = state.value();
    empty.scored.outcome.candidates.clear();
    DiffContextResult none = select_with_params(empty, 20000, std::nullopt, false).value();
    EXPECT_TRUE(none.fragments.empty());
    ASSERT_TRUE(none.provenance.has_value());
    EXPECT_FALSE(none.provenance->selection.has_value());
}

// A scorer that keeps working until the request it is handed tells it to stop; it says when it has started.
class StallingScorer final : public Scorer {
public:
    explicit StallingScorer(std::shared_ptr<std::atomic<bool>> started) : started_(std::move(started)) {}
    ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet&,
                                  std::span<const git::Hunk>, const FragmentIdMap<double>*, ScoringGraph&&,
                                  const RequestPtr& run) const override {
        started_->store(true);
        for (uint64_t i = 0; poll_run(stop_of(run), i, 1, 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ScoringOutcome out;
        out.candidates.assign(fragments.begin(), fragments.end());
        std::sort(out.candidates.begin(), out.candidates.end(),
                  [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
        return out;
    }

private:
    std::shared_ptr<std::atomic<bool>> started_;
};

bool has_reason(const DiffContextResult& r, LimitReason reason) {
    return r.coverage && std::find(r.coverage->limit_reasons.begin(), r.coverage->limit_reasons.end(), reason) !=
                             r.coverage->limit_reasons.end();
}

TEST(DiffContextTest, DeadlineAndCancellationEndTheRequestWithAPartialResult) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    pipeline_detail::ScorerOverride stalling{
        [started](const ScoringOptions&) { return std::make_unique<StallingScorer>(started); }};
    Repo repo;
    DiffContextRequest r = repo.request();
    r.timeout = 1;
    const auto start = std::chrono::steady_clock::now();
    auto timed = build_diff_context(r);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(timed.ok()) << timed.error().message();
    EXPECT_TRUE(has_reason(timed.value(), LimitReason::Deadline));
    EXPECT_NE(timed->coverage->status, "complete");
    EXPECT_LT(secs, 1.0 + 20.0);  // the scorer would never end on its own; a wide margin for sanitizers

    // A cancellation from another thread ends it the same way, well before its own deadline.
    // The cancellation comes once the scorer runs (earlier, a git stage would end the request with an error).
    r.timeout = 3600;
    started->store(false);
    auto cancel = std::make_shared<CancelState>();
    std::thread canceller([cancel, started] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!started->load() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel->cancel();
    });
    auto cancelled = cancel_scope(cancel, [&] { return build_diff_context(r); });
    canceller.join();
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().message();
    EXPECT_TRUE(has_reason(cancelled.value(), LimitReason::Cancelled));
}

// Every git child of one request, as the command lines a stand-in for git in front of PATH wrote down.
TEST(DiffContextTest, ARequestAsksGitEachQuestionOnce) {
    PlainScoring scoring;
    Repo repo;
    TempDir bin;
    const std::string real_git = git::testing::sh(bin.path(), "command -v git");
    const fs::path calls = bin.path() / "calls";
    write_file(bin.path() / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\nexec '" +
                                       std::string(real_git.substr(0, real_git.find('\n'))) + "' \"$@\"\n");
    ASSERT_EQ(::chmod((bin.path() / "git").c_str(), 0755), 0);
    const char* old_path = std::getenv("PATH");
    const quarvel::testing::ScopedEnv path("PATH", bin.str() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    const uint64_t before = git::spawned_git_children();
    auto out = build_diff_context(repo.request());
    ASSERT_TRUE(out.ok());
    const uint64_t spawned = git::spawned_git_children() - before;

    std::ifstream in(calls);
    std::map<std::string, int> asked;
    uint64_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) ++asked[line];
    EXPECT_EQ(spawned, lines);
    int filter_queries = 0;
    for (const auto& [line, count] : asked) {
        if (line.find(" config -z --name-only --get-regexp ") != std::string::npos) filter_queries += count;
        // A check-ignore reads its question from standard input and a batch reader serves whatever is
        // asked of it: the same command line is not the same question there.
        if (line.find(" check-ignore ") != std::string::npos || line.find(" cat-file --batch") != std::string::npos)
            continue;
        EXPECT_EQ(count, 1) << line;
    }
    EXPECT_EQ(filter_queries, 1);
    // Each question once leaves about two dozen children for this two-commit repository.
    EXPECT_LE(spawned, 30u);
}

}  // namespace
}  // namespace diff_context_test
}  // namespace quarvel
