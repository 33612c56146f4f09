#include "util/regex.hpp"
#include "util/sanitize.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using quarvel::merge_redactions;
using quarvel::redact_in_place;
using quarvel::Redactions;
using quarvel::sanitize_secrets;

namespace {

const std::string kAws = "AKIAIOSFODNN7EXAMPLE";                                 // 20 characters
const std::string kGhClassic = "ghp_" + std::string(36, 'a');                     // 40
const std::string kGhFine = "github_pat_" + std::string(22, 'B');                 // 33
const std::string kSlack = "xoxb-1234567890";                                     // prefix + 10
const std::string kStripe = "sk_live_" + std::string(16, '7');                    // prefix + 16
const std::string kGoogle = "AIza" + std::string(35, 'x');                        // 39
const std::string kJwt = "eyJhbGciOiJI.eyJzdWIiOiIx.abcdefgh";                    // 8+ per segment
const std::string kOpenAi = "sk-" + std::string(32, 'k');                         // prefix + 32
const std::string kOpenAiProj = "sk-proj-" + std::string(32, 'q');

std::string one(const std::string& text) { return sanitize_secrets(text).text; }

struct RuleCase {
    std::string text;
    std::string expected;  // the sanitized text
};

}  // namespace

TEST(Sanitize, EveryRuleReplacesItsShapeExactly) {
    const std::vector<RuleCase> cases = {
        {"key=" + kAws + ";", "key=[REDACTED:aws_access_key];"},
        {"t " + kGhClassic, "t [REDACTED:github_token]"},
        {"gho_" + std::string(40, 'Z'), "[REDACTED:github_token]"},
        {"ghs_" + std::string(36, '0') + " ghr_" + std::string(36, '1'), "[REDACTED:github_token] [REDACTED:github_token]"},
        {"ghu_" + std::string(36, 'u'), "[REDACTED:github_token]"},
        {kGhFine, "[REDACTED:github_token]"},
        {"github_pat_11AB_cd" + std::string(30, '_'), "[REDACTED:github_token]"},
        {kSlack, "[REDACTED:slack_token]"},
        {"xoxp-12-34-56-78-ab", "[REDACTED:slack_token]"},
        {"xoxa-aaaaaaaaaa xoxr-bbbbbbbbbb xoxs-cccccccccc", "[REDACTED:slack_token] [REDACTED:slack_token] [REDACTED:slack_token]"},
        {kStripe, "[REDACTED:stripe_key]"},
        {"rk_test_" + std::string(20, 'a'), "[REDACTED:stripe_key]"},
        {"\"" + kGoogle + "\"", "\"[REDACTED:google_api_key]\""},
        {"AIza" + std::string(30, '-') + "__a_b", "[REDACTED:google_api_key]"},
        {"Bearer " + kJwt, "Bearer [REDACTED:jwt]"},
        {kOpenAi, "[REDACTED:openai_key]"},
        {kOpenAiProj, "[REDACTED:openai_key]"},
        {"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\nafter",
         "[REDACTED:private_key]\nafter"},
        {"-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----",
         "[REDACTED:private_key]"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
         "[REDACTED:private_key]"},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nabc\n-----END EC PRIVATE KEY----- tail",
         "[REDACTED:private_key] tail"},
    };
    for (const auto& c : cases) {
        auto s = sanitize_secrets(c.text);
        EXPECT_EQ(s.text, c.expected) << c.text;
        EXPECT_GE(s.count, 1u) << c.text;
        EXPECT_EQ(s.categories.size(), 1u) << c.text;
    }
}

TEST(Sanitize, NearMissesAreLeftAlone) {
    const std::vector<std::string> cases = {
        "AKIA" + std::string(15, 'A'),                   // one short
        "ASIA" + std::string(16, 'A'),                   // temporary-credential prefix is not a long-term id
        "AKIA" + std::string(16, 'a'),                   // lower case
        "ghp_" + std::string(35, 'a'),                   // 35 < 36
        "ghx_" + std::string(40, 'a'),                   // unknown kind letter
        "GHP_" + std::string(40, 'a'),                   // prefix is case-sensitive
        "github_pat_" + std::string(21, 'a'),            // 21 < 22
        "xoxb-123456789",                                // 9 < 10
        "xoxc-1234567890",                               // unknown kind letter
        "sk_live_" + std::string(15, 'a'),               // 15 < 16
        "pk_live_" + std::string(30, 'a'),               // publishable keys are not secret
        "sk_prod_" + std::string(30, 'a'),               // unknown mode word
        "AIza" + std::string(34, 'x'),                   // 34
        "AIza" + std::string(36, 'x'),                   // 36 word characters: no boundary after 35
        "eyJhbGciOiJI.eyJzdWIiOiIx.abcdefg",             // last segment 7
        "eyJhbGciO.eyJzdWIiOiIx.abcdefgh",               // first segment 6 after eyJ
        "eyIhbGciOiJI.eyJzdWIiOiIx.abcdefgh",            // not the opening of {"<letter>
        "sk-" + std::string(31, 'k'),                    // 31 < 32
        "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
        "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----",
        "-----BEGIN private key-----\nabc",              // label must be capitals
        "----BEGIN PRIVATE KEY-----\nabc",               // four hyphens: still matches from the fifth? no: see below
    };
    for (size_t i = 0; i + 1 < cases.size(); ++i) {
        auto s = sanitize_secrets(cases[i]);
        EXPECT_EQ(s.text, cases[i]);
        EXPECT_EQ(s.count, 0u) << cases[i];
        EXPECT_TRUE(s.categories.empty()) << cases[i];
    }
    // Four hyphens then BEGIN is not an opening boundary at all.
    EXPECT_EQ(sanitize_secrets(cases.back()).count, 0u);
}

TEST(Sanitize, UnicodeWordBoundaries) {
    struct B {
        std::string text;
        bool replaced;
    };
    const std::vector<B> cases = {
        {"x" + kAws, false},               // ASCII letter before
        {"1" + kAws, false},               // digit before
        {"_" + kAws, false},               // underscore (connector punctuation) before
        {kAws + "1", false},               // 21 id characters: no boundary after 20
        {kAws + "_", false},
        {kAws + "-x", true},               // hyphen is not a word character
        {kAws + ".", true},
        {"(" + kAws + ")", true},
        {"\xC3\xA9" + kAws, false},        // é before: a Unicode letter
        {kAws + "\xC3\xA9", false},        // é after
        {"\xD9\xA3" + kAws, false},        // ARABIC-INDIC DIGIT THREE (decimal digit) before
        {kAws + "\xCC\x81", false},        // combining acute accent (a mark) after
        {"\xE2\x80\xBF" + kAws, false},    // undertie (connector punctuation) before
        {kAws + "\xE2\x80\x8D", false},    // zero-width joiner (join control) after
        {"\xC2\xB2" + kAws, true},         // superscript two is a number but not a decimal digit
        {"\xE2\x80\x94" + kAws + "\xE2\x80\x94", true},  // em dashes around
        {"\xE3\x80\x80" + kAws, true},     // ideographic space
    };
    for (const auto& c : cases) {
        auto s = sanitize_secrets(c.text);
        EXPECT_EQ(s.count, c.replaced ? 1u : 0u) << c.text;
    }
    // A token ending in a hyphen needs a word character after it for the boundary; otherwise the match
    // gives the hyphen back.
    EXPECT_EQ(one("xoxb-1234567890-- rest"), "[REDACTED:slack_token]-- rest");
    EXPECT_EQ(one("xoxb-1234567890-a rest"), "[REDACTED:slack_token] rest");
}

TEST(Sanitize, CategoryOrderFollowsTheTableAndCountsAdd) {
    std::string text = kJwt + "\nline two " + kAws + "\nline three " + "AKIAABCDEFGHIJKLMNOP\n";
    auto s = sanitize_secrets(text);
    EXPECT_EQ(s.count, 3u);
    ASSERT_EQ(s.categories.size(), 2u);
    EXPECT_EQ(s.categories[0], "aws_access_key");
    EXPECT_EQ(s.categories[1], "jwt");
    EXPECT_EQ(s.text, "[REDACTED:jwt]\nline two [REDACTED:aws_access_key]\nline three [REDACTED:aws_access_key]\n");
}

TEST(Sanitize, PrivateKeyBlocks) {
    // Unterminated: up to the end of the text.
    auto open = sanitize_secrets("pre\n-----BEGIN EC PRIVATE KEY-----\nabc\n" + kAws + "\nmore");
    EXPECT_EQ(open.text, "pre\n[REDACTED:private_key]");
    EXPECT_EQ(open.count, 1u);
    ASSERT_EQ(open.categories.size(), 1u);
    EXPECT_EQ(open.categories[0], "private_key");

    // Two blocks, the text between kept.
    std::string two = "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\nkeep me\n"
                      "-----BEGIN DSA PRIVATE KEY-----\nb\n-----END DSA PRIVATE KEY-----";
    auto t = sanitize_secrets(two);
    EXPECT_EQ(t.text, "[REDACTED:private_key]\nkeep me\n[REDACTED:private_key]");
    EXPECT_EQ(t.count, 2u);

    // A token inside a block is only part of the block.
    auto in = sanitize_secrets("-----BEGIN PRIVATE KEY-----\n" + kGhClassic + "\n" + kJwt +
                               "\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(in.text, "[REDACTED:private_key]\n");
    EXPECT_EQ(in.count, 1u);
    ASSERT_EQ(in.categories.size(), 1u);

    // A large unterminated block is still found (no step limit reached).
    std::string big = "-----BEGIN PRIVATE KEY-----\n" + std::string(4 << 20, 'A');
    EXPECT_EQ(sanitize_secrets(big).text, "[REDACTED:private_key]");
}

TEST(Sanitize, MarkersAreNeverMatchedAgain) {
    std::string text = "[REDACTED:jwt] [REDACTED:openai_key] [REDACTED:private_key] [REDACTED:github_token]";
    auto s = sanitize_secrets(text);
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.count, 0u);
    // Sanitizing twice gives the same text and nothing more.
    std::string secret = kOpenAiProj + " " + kStripe + " " + kGoogle;
    auto first = sanitize_secrets(secret);
    EXPECT_EQ(first.count, 3u);
    auto second = sanitize_secrets(first.text);
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(second.count, 0u);
}

TEST(Sanitize, EmptyAndCleanTexts) {
    auto e = sanitize_secrets("");
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.count, 0u);
    EXPECT_TRUE(e.categories.empty());

    std::string clean = "nothing to see here: sk_live_short AKIA ghp_x";
    const char* before = clean.data();
    Redactions r = redact_in_place(clean);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.categories.empty());
    EXPECT_EQ(clean.data(), before);  // untouched, not reallocated

    std::string dirty = "a " + kAws + " b";
    r = redact_in_place(dirty);
    EXPECT_EQ(dirty, "a [REDACTED:aws_access_key] b");
    EXPECT_EQ(r.count, 1u);
}

TEST(Sanitize, InvalidUtf8AroundATokenIsNonWord) {
    std::string text = "\xFF" + kAws + "\xFE";
    auto s = sanitize_secrets(text);
    EXPECT_EQ(s.text, "\xFF[REDACTED:aws_access_key]\xFE");
}

TEST(Sanitize, MergeRedactionsKeepsFirstSeenOrder) {
    Redactions acc;
    merge_redactions(acc, Redactions{2, {"jwt"}});
    merge_redactions(acc, Redactions{3, {"aws_access_key", "jwt"}});
    EXPECT_EQ(acc.count, 5u);
    ASSERT_EQ(acc.categories.size(), 2u);
    EXPECT_EQ(acc.categories[0], "jwt");
    EXPECT_EQ(acc.categories[1], "aws_access_key");
}

TEST(Sanitize, ManyThreadsAgreeWithOneThread) {
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i)
        texts.push_back("line " + std::to_string(i) + " " + (i % 3 ? kAws : kJwt) + " tail " + kSlack);
    std::vector<quarvel::SanitizedText> serial;
    for (const auto& t : texts) serial.push_back(sanitize_secrets(t));
    std::vector<quarvel::SanitizedText> parallel(texts.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            for (size_t i = k; i < texts.size(); i += 8) parallel[i] = sanitize_secrets(texts[i]);
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(parallel[i].text, serial[i].text);
        EXPECT_EQ(parallel[i].count, serial[i].count);
        EXPECT_EQ(parallel[i].categories, serial[i].categories);
    }
}

// The hand-written matchers against the patterns they implement, run by the regular-expression engine on
// many short texts made of the pieces that matter (prefixes, class characters, boundaries, non-ASCII and
// invalid bytes): the same replacements, counts and categories.
namespace {

std::vector<std::string> reference_patterns() {
    // Unicode word characters as the sanitizer defines them; \b and the lead are spelled with them.
    const std::string w = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
    const std::string b = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    const std::string lead = "(?<!" + w + ")";
    // The key block (opener, then anything up to the first closer or the end) is searched as an opener and
    // then a closer, so that bytes that are not UTF-8 inside a block cannot stop it.
    std::vector<std::string> out = {"-----BEGIN [A-Z ]*PRIVATE KEY-----", "-----END [A-Z ]*PRIVATE KEY-----"};
    for (const char* body : {"AKIA[A-Z0-9]{16}", "(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,})",
                             "xox[baprs]-[A-Za-z0-9-]{10,}", "[sr]k_(?:live|test)_[A-Za-z0-9]{16,}",
                             "AIza[A-Za-z0-9_-]{35}",
                             "eyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}",
                             "sk-(?:proj-)?[A-Za-z0-9_-]{32,}"})
        out.push_back(lead + body + b);
    return out;
}

quarvel::SanitizedText reference_sanitize(std::string text) {
    static const std::vector<std::string> patterns = reference_patterns();
    static std::vector<std::unique_ptr<quarvel::util::Regex>> compiled = [] {
        std::vector<std::unique_ptr<quarvel::util::Regex>> v;
        for (const auto& p : patterns) v.push_back(std::make_unique<quarvel::util::Regex>(p));
        return v;
    }();
    quarvel::SanitizedText out;
    for (size_t rule = 0; rule + 1 < compiled.size(); ++rule) {
        std::string next;
        size_t pos = 0, last = 0, n = 0;
        while (pos <= text.size()) {
            std::optional<quarvel::util::Span> m;
            if (rule == 0) {
                if (auto open = compiled[0]->find(text, pos)) {
                    auto close = compiled[1]->find(text, open->whole().end);
                    m = quarvel::util::Span{open->whole().begin, close ? close->whole().end : text.size()};
                }
            } else if (auto found = compiled[rule + 1]->find(text, pos)) {
                m = found->whole();
            }
            if (!m) break;
            next.append(text, last, m->begin - last);
            next.append("[REDACTED:" + std::string(quarvel::secret_rule_names()[rule]) + "]");
            last = pos = m->end;
            ++n;
        }
        if (n == 0) continue;
        next.append(text, last, std::string::npos);
        text = std::move(next);
        out.count += n;
        out.categories.emplace_back(quarvel::secret_rule_names()[rule]);
    }
    out.text = std::move(text);
    return out;
}

}  // namespace

TEST(Sanitize, MatchersAgreeWithTheirPatterns) {
    const std::vector<std::string> pieces = {
        "eyJ", "eyJhbGciOiJI", ".", "-", "_", "sk-", "proj-", "sk_live_", "rk_test_", "xoxb-", "xoxz-", "AKIA",
        "AIza", "ghp_", "github_pat_", "aaaaaaaa", "ZZZZZZZZ", "01234567", "abcdefghijklmnop", " ", "\n",
        "\xC3\xA9", "\xFF", "\xE2\x80\x8D", "-----BEGIN ", "-----END ", "RSA ", "PRIVATE KEY", "-----", "x",
    };
    std::mt19937 rng(20240611);
    for (int round = 0; round < 10000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            const std::string& p = pieces[rng() % pieces.size()];
            const int repeat = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % 6) : 1;
            for (int k = 0; k < repeat; ++k) text += p;
        }
        const auto expected = reference_sanitize(text);
        const auto got = sanitize_secrets(text);
        ASSERT_EQ(got.text, expected.text) << text;
        ASSERT_EQ(got.count, expected.count) << text;
        ASSERT_EQ(got.categories, expected.categories) << text;
    }
}
