/*
 * Checks how a request's limits are read from the environment, how its stop token turns deadlines,
 * cancels and edge totals into recorded reasons, and how answers are shared within one request.
 * Tests build a request with new_request, drive its token through run_is_live or poll_run, and
 * compare reasons_snapshot with the expected reasons. Environment guards stand before the call
 * that reads the limits or builds the request, since a later change would come too late for it.
 * The token keeps two states apart: a stop that is due, which stop_due reports without side
 * effects, and a stop that a check has taken, which is recorded and lasts.
 */
#include "util/request_services.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/env_guard.hpp"

namespace quarvel {
namespace resource_test {
namespace {

using testing::ScopedEnv;

// The other limits keep their defaults, so the wall time alone decides the deadline. Zero seconds
// gives a deadline that is due at once.
ResourceLimits limits_with_wall(uint64_t secs) {
    ResourceLimits l;
    l.max_wall_secs = secs;
    return l;
}

TEST(ResourceLimitsRead, EnvironmentAndTestHooks) {
    // Two of these values are taken: "+42" is read as 42 and "7" as 7. The others fall back to the
    // defaults checked below: zero gives 200000, a number above the largest 64-bit value gives
    // 20000000, and a leading space gives 64.
    ScopedEnv a("QUARVEL_MAX_SOURCE_BYTES", "+42");
    ScopedEnv b("QUARVEL_MAX_CANDIDATE_FILES", "0");
    ScopedEnv c("QUARVEL_MAX_EDGE_CONTRIBUTIONS", "99999999999999999999");
    ScopedEnv d("QUARVEL_MAX_EDGES_PER_NODE", " 10");
    ScopedEnv e("QUARVEL_MAX_NEEDS", "7");
    // Unset here, because a value of "1" from the surrounding environment would turn the 300
    // seconds into 0.
    ScopedEnv f("QUARVEL_TEST_DEADLINE_EXPIRED", std::nullopt);
    auto l = read_resource_limits(300);
    EXPECT_EQ(l.max_wall_secs, 300u);
    EXPECT_EQ(l.max_source_bytes, 42u);
    EXPECT_EQ(l.max_candidate_files, 200000u);
    EXPECT_EQ(l.max_edge_contributions, 20000000u);
    EXPECT_EQ(l.max_out_edges_per_node, 64u);
    EXPECT_EQ(l.max_needs, 7u);
    EXPECT_EQ(l.max_file_bytes, 100000u);
    EXPECT_EQ(l.max_changed_file_bytes, 5000000u);
    EXPECT_EQ(l.max_fragments_per_file, fixed_limits().max_fragments_per_file);

    // The hook takes the exact text "1"; near spellings must leave the wall time as it was passed
    // in.
    for (const char* v : {"true", "01", " 1", "1 "}) {
        ScopedEnv g("QUARVEL_TEST_DEADLINE_EXPIRED", v);
        EXPECT_EQ(read_resource_limits(300).max_wall_secs, 300u) << v;
    }
    ScopedEnv g("QUARVEL_TEST_DEADLINE_EXPIRED", "1");
    auto expired = read_resource_limits(300);
    EXPECT_EQ(expired.max_wall_secs, 0u);
    // The second argument is still 300, so it is the zero in the limits that makes the first
    // liveness check fail.
    auto ctx = new_request(expired, 300);
    EXPECT_FALSE(run_is_live(ctx->stop));
    EXPECT_EQ(ctx->stop.reasons_snapshot(), std::vector<LimitReason>{LimitReason::Deadline});
}

TEST(ResourceLimitsRead, FixedLimitsAndNames) {
    const auto& f = fixed_limits();
    EXPECT_EQ(f.generated_fragment_cap, 5u);
    EXPECT_EQ(f.generated_fragment_max_lines, 30u);
    EXPECT_EQ(f.large_graph_threshold, 2000u);
    EXPECT_EQ(f.structural_group_limit, 3u);
    EXPECT_EQ(f.fragment_token_overhead, 40u);
    EXPECT_EQ(limit_reason_name(LimitReason::FileTooLarge), "file_too_large");
    EXPECT_EQ(limit_reason_name(LimitReason::EdgeContributionLimit), "edge_contribution_limit");
    EXPECT_EQ(limit_reason_name(LimitReason::SanitizationRedaction), "sanitization_redaction");
    // Round trip over the table: the name at index i must map back to the enumerator with value i.
    // A reason inserted in the enum but not at the same place in the name table breaks this.
    for (size_t i = 0; i < LIMIT_REASON_COUNT; ++i)
        EXPECT_EQ(limit_reason_from_name(LIMIT_REASON_NAMES[i]), static_cast<LimitReason>(i));
    auto u = ResourceLimits::unlimited();
    for (auto v : resource_limit_values(u)) EXPECT_EQ(v, NO_LIMIT);
}

TEST(ResourceRequest, DeadlinesAndPollAllowance) {
    {
        // An allowance of 3 lets three checks pass and fails the fourth. The wall deadline is an
        // hour away, so the allowance alone causes the stop, yet it is recorded as an ordinary
        // Deadline.
        ScopedEnv a("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "3");
        auto ctx = new_request(limits_with_wall(3600), 3600);
        ASSERT_TRUE(ctx->stop.deadline().has_value());
        ASSERT_TRUE(ctx->stop.child_deadline().has_value());
        EXPECT_TRUE(run_is_live(ctx->stop));
        EXPECT_TRUE(run_is_live(ctx->stop));
        EXPECT_TRUE(run_is_live(ctx->stop));
        EXPECT_FALSE(run_is_live(ctx->stop));
        EXPECT_TRUE(ctx->stop.stopped());
        EXPECT_EQ(ctx->stop.reasons_snapshot(), std::vector<LimitReason>{LimitReason::Deadline});
    }
    {
        ScopedEnv a("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "0");
        auto ctx = new_request(limits_with_wall(3600), 3600);
        EXPECT_FALSE(run_is_live(ctx->stop));
    }
    {
        // No compute deadline: the allowance is never read.
        ScopedEnv a("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "0");
        auto ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
        EXPECT_FALSE(ctx->stop.deadline().has_value());
        EXPECT_FALSE(ctx->stop.child_deadline().has_value());
        EXPECT_FALSE(ctx->stop.has_poll_allowance());
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(run_is_live(ctx->stop));
    }
    {
        // Deadlines that would overflow the clock count as none.
        auto ctx = new_request(limits_with_wall(NO_LIMIT - 1), NO_LIMIT - 1);
        // NO_LIMIT - 1 is not the no-limit value itself, so this goes through the overflow case
        // and not the plain case above.
        EXPECT_FALSE(ctx->stop.deadline().has_value());
        EXPECT_FALSE(ctx->stop.child_deadline().has_value());
        EXPECT_TRUE(run_is_live(ctx->stop));
    }
}

TEST(ResourcePoll, StrideDeadlineAndStickyStop) {
    // With no allowance set, the wall time of zero is the sole cause of a stop here.
    ScopedEnv a("QUARVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt);
    auto ctx = new_request(limits_with_wall(0), 60);  // deadline is already due
    EXPECT_TRUE(poll_run(static_cast<StopToken*>(nullptr), 5, 4, 0));  // no token: never stops
    {
        // The second argument is the caller's running count and the third the stride: 5 is not a
        // multiple of 4, so the overdue deadline goes unnoticed, while 8 below is a multiple and
        // triggers the check.
        EXPECT_TRUE(poll_run(ctx->stop, 5, 4, 0));  // not due: nothing is read
        EXPECT_FALSE(ctx->stop.stopped());
        EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());
        // The stop is due, and asking so records nothing.
        EXPECT_TRUE(ctx->stop.stop_due());
        EXPECT_FALSE(ctx->stop.stopped());
        EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());
        EXPECT_FALSE(poll_run(ctx->stop, 8, 4, 0));  // due: the deadline trips
        EXPECT_TRUE(ctx->stop.stopped());
        // Sticky: later checks stop at once and record nothing new, even a cancellation.
        ctx->stop.cancel_state()->cancel();
        EXPECT_FALSE(poll_run(ctx->stop, 0, 1, 0));
        EXPECT_FALSE(run_is_live(ctx->stop));
        EXPECT_EQ(ctx->stop.reasons_snapshot(), std::vector<LimitReason>{LimitReason::Deadline});
    }
    // A count of 0 is due at any stride, so here a null token passes even where a real one would
    // be checked.
    EXPECT_TRUE(poll_run(static_cast<StopToken*>(nullptr), 0, 1, 0));
}

TEST(ResourcePoll, EdgeContributionLimit) {
    ResourceLimits l = ResourceLimits::unlimited();
    l.max_edge_contributions = 10;
    auto ctx = new_request(l, NO_LIMIT);
    // Running totals against a limit of 10: 6 passes, 6 + 5 = 11 is refused, adding 0 passes
    // again, and 11 + 1 = 12 is refused. Refused amounts still count, hence the total of 12. Going
    // over refuses the contribution but does not stop the run, and two refusals leave one reason.
    EXPECT_TRUE(poll_run(ctx->stop, 0, 256, 6));
    EXPECT_FALSE(poll_run(ctx->stop, 0, 256, 5));
    EXPECT_TRUE(poll_run(ctx->stop, 0, 256, 0));
    EXPECT_FALSE(poll_run(ctx->stop, 0, 256, 1));
    EXPECT_FALSE(ctx->stop.stopped());
    EXPECT_TRUE(run_is_live(ctx->stop));
    EXPECT_EQ(ctx->stop.reasons_snapshot(), std::vector<LimitReason>{LimitReason::EdgeContributionLimit});
    EXPECT_EQ(ctx->stop.edge_contributions(), 12u);
    auto counters = ctx->counters.snapshot(ctx->stop);
    EXPECT_EQ(counters.edge_contributions, 12u);  // the atomic total, though the counter block was never written
    EXPECT_EQ(counters.source_bytes, 0u);
}

TEST(ResourceRequest, GuardedRecords) {
    auto ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    // The repeated pair of b.py and FragmentLimit is kept once, and the snapshot is ordered by
    // path and then by reason, not by time of recording. Recording a file limit also adds its
    // reason to the run's reasons.
    record_file_limit(ctx->stop, LimitReason::FragmentLimit, "b.py");
    record_file_limit(ctx->stop, LimitReason::FileTooLarge, "b.py");
    record_file_limit(ctx->stop, LimitReason::FragmentLimit, "b.py");
    record_file_limit(ctx->stop, LimitReason::NonUtf8Content, "a.py");
    record_limit_reason(ctx->stop, LimitReason::EdgeLimit);
    using P = std::pair<std::string, LimitReason>;
    EXPECT_EQ(limited_files_snapshot(ctx->stop), (std::vector<P>{{"a.py", LimitReason::NonUtf8Content},
                                                            {"b.py", LimitReason::FileTooLarge},
                                                            {"b.py", LimitReason::FragmentLimit}}));
    EXPECT_EQ(ctx->stop.reasons_snapshot(),
              (std::vector<LimitReason>{LimitReason::FileTooLarge, LimitReason::FragmentLimit,
                                        LimitReason::NonUtf8Content, LimitReason::EdgeLimit}));
    ctx->counters.set_candidate_files(12);
    // Parse counters add up across calls, 100 + 50 = 150 and 2 + 1 = 3. They live on the stop
    // token, which is why the snapshot of the counters takes the token too.
    ctx->stop.add_parse_counters(100, 2);
    ctx->stop.add_parse_counters(50, 1);
    ctx->counters.set_final_edges(9);
    EXPECT_EQ(ctx->counters.snapshot(ctx->stop), (ResourceCounters{150, 3, 12, 0, 9}));
    // Withheld paths are counted by distinct path, so the second "x" adds nothing.
    ctx->counters.record_withheld_paths({"x", "y", "x"});
    EXPECT_EQ(ctx->counters.withheld_path_count(), 2u);
    EXPECT_FALSE(ctx->services.history_revision().has_value());
    ctx->services.set_history_revision("abc123");
    EXPECT_EQ(ctx->services.history_revision(), "abc123");
    EXPECT_EQ(ctx->services.source(), nullptr);
}

TEST(ResourceCancel, ScopeObservedAcrossThreads) {
    auto token = std::make_shared<CancelState>();
    // A request built inside the scope shares the given cancel state and keeps it after the scope
    // ends; one built outside gets a state of its own, so the cancel below must not reach it.
    RequestPtr inside = cancel_scope(token, [] {
        EXPECT_NE(current_cancel_state(), nullptr);
        return new_request(ResourceLimits::unlimited(), NO_LIMIT);
    });
    EXPECT_EQ(current_cancel_state(), nullptr);
    auto after = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    EXPECT_EQ(inside->stop.cancel_state(), token);
    EXPECT_NE(after->stop.cancel_state(), token);

    // Restored when the callable throws.
    EXPECT_THROW(cancel_scope(token, []() -> int { throw std::logic_error("x"); }), std::logic_error);
    EXPECT_EQ(current_cancel_state(), nullptr);

    EXPECT_FALSE(inside->stop.stop_due());
    std::thread([&] { token->cancel(); }).join();
    // A cancel nothing has checked yet is due, and asking so records nothing.
    EXPECT_TRUE(inside->stop.stop_due());
    EXPECT_FALSE(inside->stop.stopped());
    EXPECT_FALSE(after->stop.stop_due());
    // A plain bool is enough, since the worker is joined before the value is read.
    bool worker_saw_stop = false;
    std::thread([&] {
        worker_saw_stop = !poll_run(inside->stop, 0, 4096, 0);
    }).join();
    EXPECT_TRUE(worker_saw_stop);
    EXPECT_TRUE(inside->stop.stopped());
    EXPECT_EQ(inside->stop.reasons_snapshot(), std::vector<LimitReason>{LimitReason::Cancelled});
    EXPECT_TRUE(run_is_live(after->stop));
}

TEST(ResourceCancel, ConcurrentPollsConsumeAllowanceOnce) {
    // Four threads make 4 * 400 = 1600 polls, and stride 1 makes every one due. Exactly 1000 may
    // pass: a unit of the allowance taken by two threads at once would raise the count.
    ScopedEnv a("QUARVEL_TEST_DEADLINE_AFTER_POLLS", "1000");
    auto ctx = new_request(limits_with_wall(3600), 3600);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i)
                if (poll_run(ctx->stop, static_cast<uint64_t>(i), 1, 0)) passed.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1000);
    EXPECT_TRUE(ctx->stop.stopped());
}

// The tests compare only the text, so the other fields stay zero and empty.
RememberedAnswerPtr answer_of(std::string text) {
    return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, std::move(text), {}});
}

TEST(RequestAnswers, EachQuestionIsAskedOncePerRequest) {
    auto ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    int asked = 0;
    // The number in the text tells which call produced an answer: seeing "answer 1" twice proves
    // the second request for "q" did not run the callable.
    auto ask = [&] {
        ++asked;
        return answer_of("answer " + std::to_string(asked));
    };
    EXPECT_EQ(ctx->services.answer_once("q", ask)->out, "answer 1");
    EXPECT_EQ(ctx->services.answer_once("q", ask)->out, "answer 1");
    EXPECT_EQ(ctx->services.answer_once("other", ask)->out, "answer 2");
    EXPECT_EQ(asked, 2);
    // No answer (git could not answer) is not kept: the next asker asks again.
    EXPECT_EQ(ctx->services.answer_once("failing", [] { return RememberedAnswerPtr(); }), nullptr);
    EXPECT_EQ(ctx->services.answer_once("failing", ask)->out, "answer 3");
    // A question that throws leaves nothing behind.
    EXPECT_THROW(ctx->services.answer_once("throws", []() -> RememberedAnswerPtr { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(ctx->services.answer_once("throws", ask)->out, "answer 4");
    // Another request asks for itself.
    auto next = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    // The shared counter goes on to 5, so an answer carried over from the first request would show
    // up as "answer 1".
    EXPECT_EQ(next->services.answer_once("q", ask)->out, "answer 5");
}

TEST(RequestAnswers, ASecondAskerWaitsForTheFirstAnswer) {
    auto ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    std::atomic<int> asked{0};
    std::atomic<bool> second_started{false};
    RememberedAnswerPtr first, second;
    std::thread a([&] {
        first = ctx->services.answer_once("q", [&] {
            // The count tells the main thread that the first asker is inside its callable. The
            // second thread starts only after that, so the order of the askers is fixed.
            ++asked;
            while (!second_started.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second asker is waiting now
            return answer_of("first");
        });
    });
    while (asked.load() == 0) std::this_thread::yield();
    std::thread b([&] {
        // Set just before the call, so the first asker's pause gives this thread time to enter
        // answer_once. If it came later still, it would find the kept answer and the checks below
        // would hold as well.
        second_started = true;
        second = ctx->services.answer_once("q", [&] {
            ++asked;
            return answer_of("second");
        });
    });
    a.join();
    b.join();
    EXPECT_EQ(asked.load(), 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->out, "first");
}

}  // namespace
}  // namespace resource_test
}  // namespace quarvel
