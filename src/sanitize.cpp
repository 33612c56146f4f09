#include "sanitize.hpp"

#include "util/regex.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <oneapi/tbb/collaborative_call_once.h>
#include <optional>

namespace quarvel {
namespace {

using util::Regex;
using util::Span;

constexpr std::array<std::string_view, 8> kRuleNames = {
    "private_key", "aws_access_key", "github_token", "slack_token",
    "stripe_key",  "google_api_key", "jwt",          "openai_key",
};

// The Unicode word characters of regular expressions (UTS #18 \w): alphabetic characters, marks,
// decimal digits, connector punctuation and the two joining controls, as a PCRE2 class taken from ICU.
std::string unicode_word_class() {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"), status);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "quarvel: cannot build the Unicode word set: %s\n", u_errorName(status));
        std::abort();
    }
    std::string cls = "[";
    char buf[40];
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        auto lo = static_cast<unsigned>(set.getRangeStart(i));
        auto hi = static_cast<unsigned>(set.getRangeEnd(i));
        if (lo == hi)
            std::snprintf(buf, sizeof buf, "\\x{%X}", lo);
        else
            std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", lo, hi);
        cls += buf;
    }
    cls += "]";
    return cls;
}

struct RuleSet {
    // private_key is matched as: the leftmost opening boundary, then the first closing boundary after
    // it, or the end of the text when none follows (the lazy "anything up to the first closing
    // boundary, else the end" of the rule). Doing it with two searches keeps an unterminated block in
    // a large text from running into the matcher's step limit.
    Regex key_open;
    Regex key_close;
    // Rules 2 to 8, in table order.
    std::vector<Regex> tokens;

    static RuleSet build() {
        const std::string w = unicode_word_class();
        // A Unicode word boundary: a word character on exactly one side (text ends count as non-word).
        const std::string b = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
        // Before a prefix that starts with a word character, the boundary is "no word character before".
        const std::string lead = "(?<!" + w + ")";
        RuleSet r{Regex("-----BEGIN [A-Z ]*PRIVATE KEY-----"), Regex("-----END [A-Z ]*PRIVATE KEY-----"), {}};
        const std::array<std::string, 7> bodies = {
            // AWS long-term access-key id: AKIA + 16 upper-case letters or digits.
            "AKIA[A-Z0-9]{16}",
            // GitHub classic tokens (ghp_, gho_, ghu_, ghs_, ghr_) or fine-grained PATs (github_pat_).
            "(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,})",
            // Slack tokens: xoxb-, xoxa-, xoxp-, xoxr-, xoxs-.
            "xox[baprs]-[A-Za-z0-9-]{10,}",
            // Stripe secret and restricted keys, live or test mode.
            "[sr]k_(?:live|test)_[A-Za-z0-9]{16,}",
            // Google API key: AIza + 35 characters.
            "AIza[A-Za-z0-9_-]{35}",
            // Compact JWT: header and claims start with "eyJ" (base64url of `{"` and a letter).
            "eyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}",
            // OpenAI API key, optionally with the project marker.
            "sk-(?:proj-)?[A-Za-z0-9_-]{32,}",
        };
        r.tokens.reserve(bodies.size());
        for (const auto& body : bodies) r.tokens.emplace_back(lead + body + b);
        return r;
    }

    // The leftmost match of rule `rule` (0-based table index) at or after `pos`.
    [[nodiscard]] std::optional<Span> find(size_t rule, std::string_view text, size_t pos) const {
        if (rule == 0) {
            auto open = key_open.find(text, pos);
            if (!open) return std::nullopt;
            Span s = open->whole();
            auto close = key_close.find(text, s.end);
            s.end = close ? close->whole().end : text.size();
            return s;
        }
        auto m = tokens[rule - 1].find(text, pos);
        if (!m) return std::nullopt;
        return m->whole();
    }

    [[nodiscard]] bool matches(size_t rule, std::string_view text) const {
        if (rule == 0) return key_open.is_match(text);
        return tokens[rule - 1].is_match(text);
    }
};

const RuleSet& rules() {
    // Pool workers may wait here; a waiting worker helps instead of blocking.
    static tbb::collaborative_once_flag once;
    static std::unique_ptr<RuleSet> set;
    tbb::collaborative_call_once(once, [] { set = std::make_unique<RuleSet>(RuleSet::build()); });
    return *set;
}

// Every non-overlapping match of one rule, left to right.
std::vector<Span> all_matches(const RuleSet& r, size_t rule, std::string_view text) {
    std::vector<Span> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto m = r.find(rule, text, pos);
        if (!m) break;
        if (m->end == m->begin) {  // cannot happen with these rules; never loop on an empty match
            ++pos;
            continue;
        }
        out.push_back(*m);
        pos = m->end;
    }
    return out;
}

}  // namespace

std::span<const std::string_view> secret_rule_names() { return kRuleNames; }

SanitizedText sanitize_secrets(std::string_view text) {
    const RuleSet& r = rules();
    SanitizedText out;
    out.text.assign(text);
    for (size_t rule = 0; rule < kRuleNames.size(); ++rule) {
        std::vector<Span> spans = all_matches(r, rule, out.text);
        if (spans.empty()) continue;
        out.count += spans.size();
        out.categories.emplace_back(kRuleNames[rule]);
        std::string marker = "[REDACTED:";
        marker.append(kRuleNames[rule]);
        marker.push_back(']');
        std::string next;
        next.reserve(out.text.size());
        size_t last = 0;
        for (const Span& s : spans) {
            next.append(out.text, last, s.begin - last);
            next.append(marker);
            last = s.end;
        }
        next.append(out.text, last, std::string::npos);
        out.text = std::move(next);
    }
    return out;
}

Redactions redact_in_place(std::string& text) {
    const RuleSet& r = rules();
    bool any = false;
    for (size_t rule = 0; rule < kRuleNames.size() && !any; ++rule) any = r.matches(rule, text);
    if (!any) return {};
    SanitizedText s = sanitize_secrets(text);
    text = std::move(s.text);
    return Redactions{s.count, std::move(s.categories)};
}

void merge_redactions(Redactions& accumulator, Redactions other) {
    accumulator.count += other.count;
    for (auto& name : other.categories) {
        bool seen = false;
        for (const auto& have : accumulator.categories) {
            if (have == name) {
                seen = true;
                break;
            }
        }
        if (!seen) accumulator.categories.push_back(std::move(name));
    }
}

}  // namespace quarvel
