/*
 * Checks how the limits that a request ran into become a report. Reasons are recorded on
 * ctx->stop, with or without a file path; limits_report then joins them with extra reasons from
 * the caller, asks an optional path filter about the files, and splits the outcome into
 * limit_reasons and capped. The status depends on what lands in limit_reasons, and the counters
 * are copied into resources. Further tests pin the JSON text, the cut of long file lists and how
 * often the filter is called.
 */
#include "util/limits_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

namespace quarvel {
namespace limits_report_test {
namespace {

// A request without resource limits, so that the reasons in a test are only those it records
// itself.
RequestPtr fresh() { return new_request(ResourceLimits::unlimited(), NO_LIMIT); }

using R = LimitReason;
using Files = std::vector<std::pair<std::string, LimitReason>>;

TEST(LimitsReport, ClassesAndStatus) {
    {
        auto ctx = fresh();
        // With nothing recorded and no extra reasons there is no report at all, rather than an
        // empty one.
        EXPECT_FALSE(limits_report(ctx->stop, ctx->counters, {}, {}).has_value());
    }
    {
        auto ctx = fresh();
        record_limit_reason(ctx->stop, R::EdgeLimit);
        auto rep = limits_report(ctx->stop, ctx->counters, {}, {});
        ASSERT_TRUE(rep.has_value());
        // A reason that only lands in capped leaves the status at "complete".
        EXPECT_EQ(rep->status, "complete");
        EXPECT_TRUE(rep->limit_reasons.empty());
        EXPECT_EQ(rep->capped, std::vector<R>{R::EdgeLimit});
        // The empty limit_reasons, limited_files and lossy_files are left out of the JSON, while
        // resources is written even when all its counters are zero.
        EXPECT_EQ(boost::json::serialize(limits_report_to_value(*rep)),
                  R"({"status":"complete","capped":["edge_limit"],"resources":{"source_bytes":0,"parsed_files":0,)"
                  R"("candidate_files":0,"edge_contributions":0,"final_edges":0}})");
    }
    // recorded goes through the stop state and extra is passed by the caller; both end up in the
    // same two lists. Deadline given both ways is reported once. An exceeded evidence budget alone
    // makes the result "degraded", the other entries of limit_reasons make it "partial", and an
    // empty limit_reasons means "complete".
    struct Case {
        std::vector<R> recorded, extra;
        const char* status;
        std::vector<R> limit_reasons, capped;
    } cases[] = {
        {{}, {R::EvidenceBudgetExceeded}, "degraded", {R::EvidenceBudgetExceeded}, {}},
        {{}, {R::SanitizationRedaction}, "partial", {R::SanitizationRedaction}, {}},
        {{R::Deadline, R::NeedLimit}, {R::Deadline}, "partial", {R::Deadline}, {R::NeedLimit}},
        {{R::DiffusionTruncated, R::CandidateLimit, R::EdgeContributionLimit},
         {R::SelectionBudgetExceeded},
         "partial",
         {R::CandidateLimit, R::EdgeContributionLimit, R::SelectionBudgetExceeded},
         {R::DiffusionTruncated}},
        // A per-file reason recorded without any file lands in capped.
        {{R::FileTooLarge, R::TotalByteLimit}, {}, "partial", {R::TotalByteLimit}, {R::FileTooLarge}},
        // A pattern stopped by its match limit at some position only says that a cap applied.
        {{R::PatternLimit}, {}, "complete", {}, {R::PatternLimit}},
    };
    for (const auto& c : cases) {
        auto ctx = fresh();
        for (auto r : c.recorded) record_limit_reason(ctx->stop, r);
        auto rep = limits_report(ctx->stop, ctx->counters, c.extra, {});
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(rep->status, c.status);
        EXPECT_EQ(rep->limit_reasons, c.limit_reasons);
        EXPECT_EQ(rep->capped, c.capped);
    }
}

TEST(LimitsReport, PerFileReasonsFollowTheFilter) {
    auto ctx = fresh();
    // The first two files lie outside src/, so the filter used below refuses them. A per-file
    // reason counts in limit_reasons only if some file that passes carries it; FragmentLimit and
    // NonUtf8Content therefore move to capped.
    record_file_limit(ctx->stop, R::FragmentLimit, "vendor/big.js");
    record_file_limit(ctx->stop, R::NonUtf8Content, "vendor/latin1.txt");
    record_file_limit(ctx->stop, R::FileTooLarge, "src/huge.py");
    // Recorded without a path, so the filter has no say over it.
    record_limit_reason(ctx->stop, R::Deadline);
    ctx->counters.set_candidate_files(7);
    auto only_src = [](std::string_view p) { return p.starts_with("src/"); };
    auto rep = limits_report(ctx->stop, ctx->counters, {}, only_src);
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->limit_reasons, (std::vector<R>{R::FileTooLarge, R::Deadline}));
    EXPECT_EQ(rep->capped, (std::vector<R>{R::FragmentLimit, R::NonUtf8Content}));
    EXPECT_EQ(rep->limited_files, (Files{{"src/huge.py", R::FileTooLarge}}));
    EXPECT_EQ(rep->lossy_files, std::vector<std::string>{"vendor/latin1.txt"});  // unfiltered
    EXPECT_EQ(rep->resources.candidate_files, 7u);
    EXPECT_EQ(boost::json::serialize(limits_report_to_value(*rep)),
              R"({"status":"partial","limit_reasons":["file_too_large","deadline"],)"
              R"("capped":["fragment_limit","non_utf8_content"],)"
              R"("limited_files":[{"path":"src/huge.py","reason":"file_too_large"}],)"
              R"("resources":{"source_bytes":0,"parsed_files":0,"candidate_files":7,"edge_contributions":0,)"
              R"("final_edges":0},"lossy_files":["vendor/latin1.txt"]})");

    // With every path accepted, the per-file reasons are carried by files.
    auto all = limits_summary(ctx->stop, {}, {});
    // The order is fixed and does not follow recording: FileTooLarge was recorded third and comes
    // first.
    EXPECT_EQ(all.limit_reasons, (std::vector<R>{R::FileTooLarge, R::FragmentLimit, R::NonUtf8Content, R::Deadline}));
    EXPECT_TRUE(all.capped.empty());
    EXPECT_EQ(all.limited_files, (Files{{"src/huge.py", R::FileTooLarge},
                                        {"vendor/big.js", R::FragmentLimit},
                                        {"vendor/latin1.txt", R::NonUtf8Content}}));
}

TEST(LimitsReport, LimitedFilesCappedAtTwentyLossyNot) {
    auto ctx = fresh();
    // Recorded from f24 down to f00, so the result shows that the files are sorted before the cut.
    // Twenty taken in recording order would have been f24 to f05.
    for (int i = 24; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        record_file_limit(ctx->stop, R::NonUtf8Content, name);
    }
    auto rep = limits_report(ctx->stop, ctx->counters, {}, {});
    ASSERT_TRUE(rep.has_value());
    ASSERT_EQ(rep->limited_files.size(), 20u);
    EXPECT_EQ(rep->limited_files.front().first, "f00.txt");
    EXPECT_EQ(rep->limited_files.back().first, "f19.txt");
    // lossy_files keeps all 25 names, because the limit of twenty applies to limited_files alone.
    EXPECT_EQ(rep->lossy_files.size(), 25u);
}

// The filter may read each file it is asked about: it is asked only what the summary needs (whether a reason
// is carried by a file, and the files a result names), each file once, and the summary is what asking every
// file gives.
TEST(LimitsReport, TheFilterIsAskedOnlyWhatTheSummaryNeeds) {
    auto ctx = fresh();
    // Three digits with leading zeros make the sorted order of the names the same as their numeric
    // order, on which the count of 58 below depends.
    const auto name = [](const char* stem, int i) {
        char text[16];
        std::snprintf(text, sizeof text, "%s%03d.py", stem, i);
        return std::string(text);
    };
    for (int i = 0; i < 500; ++i) record_file_limit(ctx->stop, R::FileTooLarge, name("big", i));
    for (int i = 0; i < 500; ++i) record_file_limit(ctx->stop, R::FragmentLimit, name("gen", i));
    record_limit_reason(ctx->stop, R::Deadline);
    // Every third file passes; no file of the second reason does.
    std::vector<std::string> asked;
    // Notes each path before deciding, so refused files are counted too. All "gen" names are
    // refused, which can only be known after asking about every one of them; that is why
    // FragmentLimit ends in capped.
    auto some = [&](std::string_view p) {
        asked.emplace_back(p);
        return p.starts_with("big") && std::stoi(std::string(p.substr(3))) % 3 == 0;
    };
    std::vector<std::pair<std::string, LimitReason>> expected;
    // The steps 0, 3, ... 57 give exactly twenty names, the most a result lists.
    for (int i = 0; i < 60 && expected.size() < MAX_LIMITED_FILES; i += 3)
        expected.emplace_back(name("big", i), R::FileTooLarge);
    const LimitsSummary s = limits_summary(ctx->stop, {}, some);
    EXPECT_EQ(s.limit_reasons, (std::vector<R>{R::FileTooLarge, R::Deadline}));
    EXPECT_EQ(s.capped, (std::vector<R>{R::FragmentLimit}));
    EXPECT_EQ(s.limited_files, expected);
    // The first twenty passing files are the first 58 of the list; the second reason asks each of its 500.
    std::sort(asked.begin(), asked.end());
    // In the sorted list a path asked twice would stand next to itself, so finding no equal
    // neighbours means that each file was asked once.
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end());
    // The twentieth passing file is big057, so the questions about the first reason stop after
    // big000 to big057, which is 58 files.
    EXPECT_EQ(asked.size(), 58u + 500u);
}

TEST(LimitsReport, JsonForms) {
    ResourceLimits l;
    std::string out;
    // Pins the default limits along with the key order; a changed default has to be changed in
    // this text as well.
    write_resource_limits(l, out);
    EXPECT_EQ(out,
              R"({"max_wall_secs":300,"max_source_bytes":268435456,"max_file_bytes":100000,)"
              R"("max_changed_file_bytes":5000000,"max_candidate_files":200000,"max_fragments_per_file":200,)"
              R"("max_edge_contributions":20000000,"max_out_edges_per_node":64,"max_needs":4000})");
    out.clear();
    write_resource_limits(ResourceLimits::unlimited(), out);
    // Unlimited is written as the full number 2^64 - 1, not as null and not by leaving the key
    // out.
    EXPECT_NE(out.find(R"("max_needs":18446744073709551615})"), std::string::npos);
    // The direct writer and the value tree must give the same text, so a field added to one has to
    // be added to the other at the same position.
    EXPECT_EQ(boost::json::serialize(resource_limits_to_value(ResourceLimits::unlimited())), out);
    out.clear();
    write_limit_reason(R::EdgeContributionLimit, out);
    EXPECT_EQ(out, "\"edge_contribution_limit\"");
}

}  // namespace
}  // namespace limits_report_test
}  // namespace quarvel
