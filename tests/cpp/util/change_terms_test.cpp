// The identifiers of a change's diff text: each file's part within the changed-file size, all parts within
// the source-byte limit, cuts that never split an identifier, and a scan that stops with the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/change_terms.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace change_terms_test {
namespace {

std::string file_part(const std::string& name, const std::string& body) {
    return "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n" + body;
}

TEST(ChangeTerms, PartsFollowTheFilesAndTheLimits) {
    const std::string a = file_part("a.py", "+alpha_one = 1\n");
    const std::string b = file_part("b.py", "+beta_two = 2\n+beta_three = 3\n");
    const std::string text = "preamble\n" + a + b;
    // No limit reached: the text before the first header, then one part per file.
    EXPECT_EQ(change_text_parts(text, 1000, 1000), (std::vector<std::string_view>{"preamble\n", a, b}));
    // A part longer than a file's share is cut before the identifier the share ends in.
    const std::vector<std::string_view> cut = change_text_parts(text, a.find("alpha_one") + 4, 1000);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[1], a.substr(0, a.find("alpha_one") - 1));
    // All parts together stop at the total.
    const std::vector<std::string_view> total = change_text_parts(text, 1000, 9 + a.size() + 5);
    ASSERT_EQ(total.size(), 3u);
    EXPECT_EQ(total[2], b.substr(0, 5));
    EXPECT_TRUE(change_text_parts("", 10, 10).empty());
}

TEST(ChangeTerms, IdentifiersOfTheBoundedText) {
    const std::string text = file_part("a.py", "+alpha_one = Beta_Two\n") + file_part("b.py", "-gamma\n");
    // A run under the default limits that never stops.
    Request run(ResourceLimits{}, StopBounds{}, nullptr);
    EXPECT_EQ(change_identifier_set(text, 3, run.stop), identifier_set(text, 3));
    EXPECT_EQ(change_identifier_tokens(text, 3, run.stop), identifier_tokens(text, 3));

    // A file changed by more than a changed file is read to adds its first part only: a scan of many
    // megabytes of distinct names neither runs away nor fills memory.
    std::string huge = "+";
    size_t names = 0;  // every one distinct
    for (; huge.size() < 3 * fixed_limits().max_changed_file_bytes; ++names) {
        huge += "name_" + std::to_string(huge.size()) + " ";
    }
    const std::string big = file_part("big.py", huge + "\n") + file_part("c.py", "+after_big = 1\n");
    const IdentifierSet ids = change_identifier_set(big, 3, run.stop);
    EXPECT_TRUE(ids.contains("after_big"));
    EXPECT_LT(ids.size(), names / 2);
}

TEST(ChangeTerms, StoppedRunScansNothingMore) {
    const std::string text = file_part("a.py", "+alpha_one = 1\n");
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    ctx->stop.cancel_state()->cancel();
    EXPECT_TRUE(change_identifier_set(text, 3, ctx->stop).empty());
    EXPECT_TRUE(change_identifier_tokens(text, 3, ctx->stop).empty());
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Cancelled));

    // The run that is passed decides.
    RequestPtr live = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    EXPECT_EQ(change_identifier_set(text, 3, live->stop), identifier_set(text, 3));
    EXPECT_TRUE(live->stop.reasons_snapshot().empty());
}

}  // namespace
}  // namespace change_terms_test
}  // namespace quarvel
