#include "util/regex.hpp"

#include <algorithm>
#include <memory>

#include "util/stop_token.hpp"

#include <gtest/gtest.h>

using quarvel::util::Regex;

TEST(Regex, UnicodeClassesAndLookahead) {
    Regex word(R"(\w+)");
    auto all = word.find_all("héllo wörld_1 ok");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].str("héllo wörld_1 ok"), "héllo");
    Regex la(R"(\s+(?!\S))");
    EXPECT_TRUE(la.is_match("a   "));
    Regex dollar(R"(abc$)");
    EXPECT_FALSE(dollar.is_match("abc\n"));  // `$` is the very end unless (?m)
    Regex mline(R"((?m)abc$)");
    EXPECT_TRUE(mline.is_match("abc\nx"));
}

TEST(Regex, InvalidUtf8NeverMatchesButRestDoes) {
    Regex word(R"(\w+)");
    std::string s = "ab\xff\xfe" "cd";
    auto all = word.find_all(s);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].str(s), "cd");
}

TEST(Regex, CatastrophicPatternStopsAsNoMatch) {
    Regex bad(R"((a+)+b)");
    std::string s(4000, 'a');
    EXPECT_FALSE(bad.is_match(s));
}

TEST(Regex, ReplaceAndGroups) {
    Regex r(R"((?<k>\w+)=(\d+)?)");
    std::string s = "a=1 b= c=3";
    EXPECT_EQ(r.replace_all(s, [&](const quarvel::util::Match& m) { return std::string(m.str(s, 1)); }), "a b c");
    auto m = r.find("b=");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has(2));
    EXPECT_EQ(r.group_index("k"), 1);
    EXPECT_FALSE(Regex::try_compile("(").has_value());
}

// A position whose attempt runs into the match limit is no match there only: the scan goes on past it, finds
// the later matches, and the request running on the thread learns of the limit.
TEST(Regex, LimitAtOnePositionSkipsOnlyThatPosition) {
    using namespace quarvel;
    auto state = std::make_shared<CancelState>();
    CancelStateGuard guard(state);
    StopToken token(ResourceLimits{}, StopBounds{}, state);
    EXPECT_FALSE(token.has_reason(LimitReason::PatternLimit));

    Regex bad(R"(x(a+)+b|\bc\d)");
    const std::string text = "c1 x" + std::string(40, 'a') + " c2 c3";
    const auto all = bad.find_all(text);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].str(text), "c2");
    EXPECT_EQ(all[2].str(text), "c3");
    ASSERT_TRUE(bad.find(text, 3).has_value());
    EXPECT_EQ(bad.find(text, 3)->str(text), "c2");
    EXPECT_GT(state->pattern_limits.load(), 0u);
    EXPECT_TRUE(token.has_reason(LimitReason::PatternLimit));
    const auto reasons = token.reasons_snapshot();
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), LimitReason::PatternLimit), reasons.end());
}

// A scan given a run asks it as it goes through a long text. Its matches are those of the plain scan, also
// where a match, a character of several bytes, a look-behind or a position that runs into the match limit
// lies across the end of a stretch between two polls; and a deadline that passes meanwhile ends the scan
// within a stretch, also where nothing matches (one search would otherwise go through the whole text).
TEST(Regex, APolledScanStopsWithinALongText) {
    using namespace quarvel;
    std::string text;
    for (size_t i = 0; text.size() < 6 * util::REGEX_SCAN_POLL_BYTES + 1000; ++i) {
        text += (i % 5 == 0 ? "\xC3\xA9t\xC3\xA9" : "word") + std::to_string(i * 7919 % 10007);
        text += i % 3 == 0 ? "  " : " \xC3\xA9 ";
        if (i % 20011 == 5000) text += "x" + std::string(40, 'a') + " ";
    }
    const auto same_matches = [&](const Regex& re) {
        StopToken live(ResourceLimits{}, StopBounds{}, std::make_shared<CancelState>());
        std::vector<std::pair<size_t, size_t>> plain, polled;
        re.for_each(text, [&](const util::Match& m) {
            plain.emplace_back(m.whole().begin, m.whole().end);
            return true;
        });
        EXPECT_TRUE(re.for_each(text, [&](const util::Match& m) {
            polled.emplace_back(m.whole().begin, m.whole().end);
            return true;
        }, &live));
        EXPECT_GT(plain.size(), 0u);
        EXPECT_EQ(plain, polled);
    };
    for (const char* pattern : {R"(\w+)", R"(\x{e9}+|(?<=\d) (?=\D))", R"(x(a+)+b|\d+ )", R"(\x{e9}*)"}) {
        SCOPED_TRACE(pattern);
        same_matches(Regex(pattern));
    }

    for (const char* pattern : {R"(\w+)", R"(zzz)"}) {
        SCOPED_TRACE(pattern);
        StopToken stopping(ResourceLimits{}, std::nullopt, std::nullopt, uint64_t{1}, std::make_shared<CancelState>());
        size_t found = 0;
        EXPECT_FALSE(Regex(pattern).for_each(text, [&](const util::Match&) { return ++found > 0; }, &stopping));
        EXPECT_LE(found, Regex(pattern).find_all(text).size() / 2);
        EXPECT_TRUE(stopping.has_reason(LimitReason::Deadline));
    }
}
