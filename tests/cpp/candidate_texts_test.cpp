// Candidate texts read before discovery.
#include <gtest/gtest.h>

#include "git_test_support.hpp"
#include "pipeline/candidate_texts.hpp"
#include "util/resource.hpp"

namespace quarvel {
namespace {

using git::testing::TempDir;
using git::testing::write_file;

TEST(CandidateTextsTest, CapsOrderAndBudget) {
    TempDir d;
    write_file(d.path() / "b/x.py", std::string(100, 'b'));
    write_file(d.path() / "a.py", std::string(100, 'a'));
    write_file(d.path() / "a/z.py", std::string(100, 'z'));
    write_file(d.path() / "big.py", std::string(100001, 'g'));
    write_file(d.path() / "edge.py", std::string(100000, 'e'));
    write_file(d.path() / "bad.py", "\xff\xfe");
    const std::string r = d.str() + "/";
    const std::vector<std::string> all = {r + "b/x.py", r + "a.py",   r + "big.py", r + "edge.py",
                                          r + "bad.py", r + "gone.py", r + "a/z.py"};
    auto texts = load_candidate_texts(all);
    EXPECT_EQ(texts.size(), 4u);  // not the over-large, invalid or missing ones
    EXPECT_TRUE(texts.contains(r + "edge.py"));
    EXPECT_FALSE(texts.contains(r + "big.py"));
    EXPECT_EQ(texts.at(r + "a.py"), std::string(100, 'a'));

    // Path order (a/z.py before a.py: "a" sorts before "a.py"); the file that passes the budget is still read.
    auto limited = pipeline_detail::load_candidate_texts(all, 150);
    EXPECT_EQ(limited.size(), 2u);
    EXPECT_TRUE(limited.contains(r + "a/z.py"));
    EXPECT_TRUE(limited.contains(r + "a.py"));
}

// A stopped request reads no further batch of candidate texts.
TEST(CandidateTextsTest, AStoppedRunReadsNoMoreTexts) {
    TempDir d;
    write_file(d.path() / "a.py", "a\n");
    const std::vector<std::string> all = {d.str() + "/a.py"};
    auto stopped = std::make_shared<RunContext>(ResourceLimits{}, std::nullopt, std::nullopt, uint64_t{0},
                                                std::make_shared<CancelState>());
    const RunContextGuard installed(stopped);
    EXPECT_TRUE(load_candidate_texts(all).empty());
    EXPECT_TRUE(stopped->has_reason(LimitReason::Deadline));
}

}  // namespace
}  // namespace quarvel
