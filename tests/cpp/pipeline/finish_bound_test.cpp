// The finish of a stopped request: scoring after a deadline or a cancellation takes a bounded number of
// fragments, the change's own first, and names the files it left out; the diff summary reads the change
// within the change-size limits and only a bounded part of it after a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "git/change_class.hpp"
#include "support/graph_fixture.hpp"
#include "util/knobs.hpp"
#include "util/limits_report.hpp"
#include "util/repo_path.hpp"
#include "pipeline/finish_bound.hpp"
#include "pipeline/score_stage.hpp"
#include "support/plain_scorer.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace finish_bound_test {
namespace {

enum class RunState { Live, Deadline, Cancelled };

// A run that goes on, or one that has stopped for the given reason (its first check tripped).
RequestPtr run_in(RunState state) {
    auto cancel = std::make_shared<CancelState>();
    std::optional<uint64_t> allowance;
    if (state == RunState::Deadline) allowance = 0;
    if (state == RunState::Cancelled) cancel->cancel();
    auto run = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, allowance,
                                            std::move(cancel));
    (void)stop_check(run->stop);
    return run;
}

std::string file_path(size_t i) { return "/repo/src/m" + std::to_string(10000 + i) + ".py"; }

// `files` files of two fragments each (lines 1-5 and 6-10); the last `changed` files have a hunk in their
// second fragment, which makes it a core fragment.
struct Change {
    std::vector<Fragment> fragments;
    std::vector<git::Hunk> hunks;
};

Change change_of(size_t files, size_t changed) {
    Change c;
    for (size_t i = 0; i < files; ++i) {
        const std::string path = file_path(i);
        c.fragments.push_back(testing::make_fragment(path, 1, 5, FragmentKind::Chunk));
        c.fragments.push_back(testing::make_fragment(path, 6, 10, FragmentKind::Chunk));
        if (i + changed >= files)
            c.hunks.push_back(git::Hunk{c.fragments.back().id.path, 7, 1, 7, 1});
    }
    return c;
}

TEST(FinishBound, ScoringAfterAStopTakesABoundedSetOfFragments) {
    struct Case {
        const char* name;
        RunState state;
        size_t files;
        size_t changed;
        size_t finished;     // fragments scored
        size_t core;         // core fragments among them
        LimitReason reason;  // named for the files left out
    };
    const size_t cap = FINISH_CANDIDATES_AFTER_STOP;
    const Case cases[] = {
        {"live run scores everything", RunState::Live, 1500, 1200, 3000, 1200, LimitReason::Deadline},
        {"stopped run, more changed fragments than the bound", RunState::Deadline, 1500, 1200, cap, cap,
         LimitReason::Deadline},
        {"stopped run, the change first then the rest in order", RunState::Deadline, 1500, 100, cap, 100,
         LimitReason::Deadline},
        {"cancelled run", RunState::Cancelled, 1500, 1200, cap, cap, LimitReason::Cancelled},
        {"stopped run within the bound", RunState::Deadline, 400, 400, 800, 400, LimitReason::Deadline},
    };
    const testing::PlainScoring plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Change change = change_of(c.files, c.changed);
        const RequestPtr run = run_in(c.state);
        auto scored = score_fragments(std::move(change.fragments), change.hunks, "", scoring_options(ScoringMode::Ego),
                                      "/repo", run);
        ASSERT_TRUE(scored.ok());
        EXPECT_EQ(scored->fragments.size(), c.finished);
        EXPECT_EQ(scored->scoring.candidates.size(), c.finished);
        EXPECT_EQ(scored->core.size(), c.core);
        // The change's own fragments come first: every changed file of a run cut short keeps its changed
        // fragment while the bound has room for it.
        size_t changed_kept = 0;
        for (const Fragment& f : scored->fragments) changed_kept += scored->core.contains(f.id);
        EXPECT_EQ(changed_kept, std::min(c.changed, c.finished));
        const auto limited = limited_files_snapshot(run->stop);
        if (c.finished == 2 * c.files) {
            EXPECT_TRUE(limited.empty());
        } else {
            ASSERT_FALSE(limited.empty());
            EXPECT_LE(limited.size(), 20u);
            for (const auto& [path, reason] : limited) {
                EXPECT_EQ(reason, c.reason);
                EXPECT_TRUE(path.starts_with("src/m")) << path;
            }
            EXPECT_TRUE(run->stop.has_reason(c.reason));
        }
    }
}

// The fragments a stopped request's finish leaves out (tens of thousands in a large change) are freed on the
// pool's release thread, not on the request's own.
TEST(FinishBound, TheFragmentsTheFinishLeavesOutAreFreedOffTheRequestsThread) {
    struct TrackedText {
        std::string text = "x = 1\n";
        std::atomic<std::thread::id>* freed_on;
        ~TrackedText() { freed_on->store(std::this_thread::get_id()); }
    };
    std::atomic<std::thread::id> freed_on{};
    Change change = change_of(FINISH_CANDIDATES_AFTER_STOP, 1);
    // The last file's first fragment: neither core nor among the first others the bound keeps.
    Fragment& left_out = change.fragments[change.fragments.size() - 2];
    {
        auto tracked = std::make_shared<TrackedText>();
        tracked->freed_on = &freed_on;
        left_out.content = SharedString(tracked, &tracked->text);
    }
    FragmentIdSet core;
    core.insert(change.fragments.back().id);
    const RequestPtr run = run_in(RunState::Deadline);
    EXPECT_EQ(bound_finish_after_stop(change.fragments, core, "/repo", run->stop), FINISH_CANDIDATES_AFTER_STOP);
    ASSERT_EQ(change.fragments.size(), FINISH_CANDIDATES_AFTER_STOP);
    EXPECT_TRUE(core.contains(change.fragments.back().id));
    pool::wait_for_releases();
    EXPECT_NE(freed_on.load(), std::thread::id{}) << "the fragment left out was not freed";
    EXPECT_NE(freed_on.load(), std::this_thread::get_id()) << "the fragment left out was freed on the request's thread";
}

// A scorer that is cancelled while it scores (the stop lands in the middle of the pass) and counts what it
// is handed.
class StoppedWhileScoring final : public Scorer {
public:
    explicit StoppedWhileScoring(std::vector<size_t>& handed) : handed_(handed) {}
    ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                  std::span<const git::Hunk> hunks, const FragmentIdMap<double>* counts,
                                  ScoringGraph&& graph, const RequestPtr& run) const override {
        handed_.push_back(fragments.size());
        run->stop.cancel_state()->cancel();
        return testing::PlainScorer{}.compute_scores(fragments, core, hunks, counts, std::move(graph), run);
    }

private:
    std::vector<size_t>& handed_;
};

// A stop that lands while a large pass is scored bounds what follows as one before the scoring does: the
// pass is scored again over the bounded set, the change's own fragments first.
TEST(FinishBound, AStopDuringTheScoringBoundsTheFinish) {
    const size_t cap = FINISH_CANDIDATES_AFTER_STOP;
    for (const size_t files : {size_t{400}, size_t{1500}}) {
        SCOPED_TRACE(files);
        std::vector<size_t> handed;
        const pipeline_detail::ScorerOverride scorer(
            [&handed](const ScoringOptions&) { return std::make_unique<StoppedWhileScoring>(handed); });
        Change change = change_of(files, 100);
        const RequestPtr run = run_in(RunState::Live);
        auto scored = score_fragments(std::move(change.fragments), change.hunks, "", scoring_options(ScoringMode::Ego),
                                      "/repo", run);
        ASSERT_TRUE(scored.ok());
        if (2 * files <= cap) {
            // Within the bound: scored once, whole.
            EXPECT_EQ(handed, std::vector<size_t>{2 * files});
            EXPECT_EQ(scored->fragments.size(), 2 * files);
            continue;
        }
        EXPECT_EQ(handed, (std::vector<size_t>{2 * files, cap}));
        EXPECT_EQ(scored->fragments.size(), cap);
        EXPECT_EQ(scored->scoring.candidates.size(), cap);
        EXPECT_EQ(scored->core.size(), 100u);
        for (const FragmentId& id : scored->core) EXPECT_EQ(scored->scoring.scores.at(id), 1.0);
        EXPECT_TRUE(run->stop.has_reason(LimitReason::Cancelled));
        const auto limited = limited_files_snapshot(run->stop);
        ASSERT_FALSE(limited.empty());
        for (const auto& [path, reason] : limited) EXPECT_EQ(reason, LimitReason::Cancelled);
    }
}

TEST(FinishBound, AStoppedRunKeepsABoundedPartOfTheChange) {
    struct Case {
        const char* name;
        RunState state;
        size_t changed;  // changed files, each with a fragment and a hunk
        size_t kept;     // changed files kept
        LimitReason reason;
    };
    const size_t cap = FINISH_CHANGED_FILES_AFTER_STOP;
    const Case cases[] = {
        {"live run keeps the whole change", RunState::Live, cap + 500, cap + 500, LimitReason::Deadline},
        {"stopped run within the bound", RunState::Deadline, cap, cap, LimitReason::Deadline},
        {"stopped run keeps the first changed files", RunState::Deadline, cap * 20, cap, LimitReason::Deadline},
        {"cancelled run", RunState::Cancelled, cap + 1, cap, LimitReason::Cancelled},
    };
    for (const Case& c : cases) {
        for (const bool on_pool : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (on_pool ? ", freed on the pool" : ""));
            std::vector<AbsPath> changed;
            std::vector<git::Hunk> hunks;
            std::vector<Fragment> fragments;
            for (size_t i = 0; i < c.changed; ++i) {
                changed.emplace_back(file_path(i));
                fragments.push_back(testing::make_fragment(file_path(i), 1, 5, FragmentKind::Chunk));
                hunks.push_back(git::Hunk{fragments.back().id.path, 2, 1, 2, 1});
            }
            // A discovered file is no changed file: it stays.
            fragments.push_back(testing::make_fragment("/repo/lib/found.py", 1, 5, FragmentKind::Chunk));
            const RequestPtr run = run_in(c.state);
            pool::TaskGroup releases;
            EXPECT_EQ(on_pool ? bound_change_after_stop(changed, hunks, fragments, "/repo", run->stop, releases)
                              : bound_change_after_stop(changed, hunks, fragments, "/repo", run->stop),
                      c.changed - c.kept);
            releases.wait();
            ASSERT_EQ(changed.size(), c.kept);
            ASSERT_EQ(hunks.size(), c.kept);
            ASSERT_EQ(fragments.size(), c.kept + 1);
            for (size_t i = 0; i < c.kept; ++i) {
                EXPECT_EQ(changed[i].bytes(), file_path(i));
                EXPECT_EQ(*hunks[i].path, file_path(i));
                EXPECT_EQ(fragments[i].path(), file_path(i));
            }
            EXPECT_EQ(fragments.back().path(), "/repo/lib/found.py");
            const auto limited = limited_files_snapshot(run->stop);
            EXPECT_EQ(limited.size(), std::min(c.changed - c.kept, MAX_LIMITED_FILES));
            for (const auto& [path, reason] : limited) EXPECT_EQ(reason, c.reason);
            if (c.kept < c.changed) {
                EXPECT_TRUE(run->stop.has_reason(c.reason));
                EXPECT_NE(std::find(limited.begin(), limited.end(), std::pair{std::string("src/m") +
                                                                                  std::to_string(10000 + c.kept) + ".py",
                                                                              c.reason}),
                          limited.end());
            }
        }
    }
}

TEST(FinishBound, TheFinishCutsTheChangeThenTheFragmentsInOneStep) {
    // More changed files than the change bound, each of two fragments with a changed line in its second:
    // the change keeps its first files, then the fragments their bounded set, the changed ones first.
    const size_t files = FINISH_CHANGED_FILES_AFTER_STOP + 300;
    const testing::PlainScoring plain;
    for (const RunState state : {RunState::Live, RunState::Deadline}) {
        SCOPED_TRACE(state == RunState::Live ? "live run" : "stopped run");
        Change change = change_of(files, files);
        std::vector<AbsPath> changed;
        for (size_t i = 0; i < files; ++i) changed.emplace_back(file_path(i));
        const RequestPtr run = run_in(state);
        auto scored = score_fragments(std::move(change.fragments), change.hunks, "", scoring_options(ScoringMode::Ego),
                                      "/repo", run, {.changed_files = &changed});
        ASSERT_TRUE(scored.ok());
        if (state == RunState::Live) {
            EXPECT_EQ(changed.size(), files);
            EXPECT_EQ(scored->fragments.size(), 2 * files);
            EXPECT_EQ(scored->core.size(), files);
            continue;
        }
        EXPECT_EQ(changed.size(), FINISH_CHANGED_FILES_AFTER_STOP);
        EXPECT_EQ(change.hunks.size(), FINISH_CHANGED_FILES_AFTER_STOP);
        // Every changed fragment of the files kept comes first, each file's own.
        ASSERT_EQ(scored->fragments.size(), FINISH_CANDIDATES_AFTER_STOP);
        EXPECT_EQ(scored->core.size(), FINISH_CANDIDATES_AFTER_STOP);
        for (const Fragment& f : scored->fragments) {
            EXPECT_TRUE(scored->core.contains(f.id));
            EXPECT_LT(std::string(f.path()), file_path(FINISH_CHANGED_FILES_AFTER_STOP));
        }
        // The files the change left out are named with the stop's reason.
        const auto limited = limited_files_snapshot(run->stop);
        EXPECT_NE(std::find(limited.begin(), limited.end(),
                            std::pair{std::string("src/m") + std::to_string(10000 + FINISH_CHANGED_FILES_AFTER_STOP) +
                                          ".py",
                                      LimitReason::Deadline}),
                  limited.end());
    }
}

// A diff of the named files, each adding `lines` lines of `width` bytes ("+" and the line end included).
std::string diff_of(const std::vector<std::string>& names, size_t lines, size_t width) {
    std::string out;
    for (const std::string& name : names) {
        out += "diff --git a/" + name + " b/" + name + "\nindex 1111111..2222222 100644\n--- a/" + name +
               "\n+++ b/" + name + "\n@@ -1,0 +1," + std::to_string(lines) + " @@\n";
        for (size_t i = 0; i < lines; ++i) {
            std::string line = "+v" + std::to_string(i) + " = ";
            line.resize(width - 1, 'x');
            out += line + "\n";
        }
    }
    return out;
}

TEST(FinishBound, DiffSummaryWithinTheChangeSizeLimits) {
    // Within the limits the summary is the whole diff's.
    {
        const std::string diff = diff_of({"a.py", "b.py"}, 3, 20);
        const RequestPtr run = run_in(RunState::Live);
        const std::vector<ChangeRun> runs = summarize_bounded_diff_changes(run->stop, diff);
        const std::vector<ChangeRun> whole = summarize_diff_changes(diff);
        ASSERT_EQ(runs.size(), whole.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].path, whole[i].path);
            EXPECT_EQ(runs[i].added_lines, whole[i].added_lines);
            EXPECT_FALSE(runs[i].cut_short);
        }
        EXPECT_TRUE(limited_files_snapshot(run->stop).empty());
    }
    // A file's part past the size a changed file is read to is cut at its last whole line, marked and named;
    // the next file is read whole.
    {
        const size_t width = 100;
        const size_t lines = fixed_limits().max_changed_file_bytes / width + 1000;
        std::string diff = diff_of({"big.py"}, lines, width) + diff_of({"small.py"}, 2, 20);
        const RequestPtr run = run_in(RunState::Live);
        const std::vector<ChangeRun> runs = summarize_bounded_diff_changes(run->stop, diff);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].path, "big.py");
        EXPECT_TRUE(runs[0].cut_short);
        EXPECT_LT(runs[0].added_lines.size(), lines);
        EXPECT_GT(runs[0].added_lines.size(), lines - 2000);
        for (const std::string& line : runs[0].added_lines) ASSERT_EQ(line.size(), width - 2);
        EXPECT_EQ(runs[1].path, "small.py");
        EXPECT_FALSE(runs[1].cut_short);
        EXPECT_EQ(runs[1].added_lines.size(), 2u);
        EXPECT_EQ(limited_files_snapshot(run->stop),
                  (std::vector<std::pair<std::string, LimitReason>>{{"big.py", LimitReason::FileTooLarge}}));
    }
    // After a stop only a bounded amount more is read; the files left out are named with the stop's reason.
    for (const RunState state : {RunState::Deadline, RunState::Cancelled}) {
        const size_t lines = SUMMARY_BYTES_AFTER_STOP / 100 * 6 / 10;  // about 0.6 of the allowance a file
        const std::string diff = diff_of({"one.py", "two.py", "three.py"}, lines, 100);
        const RequestPtr run = run_in(state);
        const std::vector<ChangeRun> runs = summarize_bounded_diff_changes(run->stop, diff);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].path, "one.py");
        EXPECT_EQ(runs[0].added_lines.size(), lines);
        const LimitReason reason = state == RunState::Deadline ? LimitReason::Deadline : LimitReason::Cancelled;
        EXPECT_EQ(limited_files_snapshot(run->stop),
                  (std::vector<std::pair<std::string, LimitReason>>{{"three.py", reason}, {"two.py", reason}}));
    }
    // Of many files left out after a stop, as many as a result lists are named.
    {
        std::vector<std::string> rest;
        for (int i = 0; i < 30; ++i) rest.push_back("rest" + std::to_string(i) + ".py");
        const std::string diff = diff_of({"first.py"}, SUMMARY_BYTES_AFTER_STOP / 100 * 95 / 100, 100) +
                                 diff_of(rest, SUMMARY_BYTES_AFTER_STOP / 100 * 6 / 100, 100);
        const RequestPtr run = run_in(RunState::Deadline);
        const std::vector<ChangeRun> runs = summarize_bounded_diff_changes(run->stop, diff);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].path, "first.py");
        EXPECT_EQ(limited_files_snapshot(run->stop).size(), 20u);
    }
}

}  // namespace
}  // namespace finish_bound_test
}  // namespace quarvel
