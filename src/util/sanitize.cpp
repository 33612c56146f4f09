#include "sanitize.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "util/pool.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

constexpr std::array<std::string_view, 8> kRuleNames = {
    "private_key", "aws_access_key", "github_token", "slack_token",
    "stripe_key",  "google_api_key", "jwt",          "openai_key",
};

// The rules are matched by hand rather than by a backtracking engine: a token body is a run of one ASCII
// class, so the leftmost match at a start is decided by where that run ends, and a start whose attempt
// fails can skip the whole run (no later start inside it can succeed, see scan_rule). Every rule is then
// linear in the text, whatever the text holds. The patterns they implement, written for a leftmost-first
// engine with Unicode word boundaries \b (start and end of text count as non-word), are:
//   private_key     -----BEGIN [A-Z ]*PRIVATE KEY-----  then anything, as little as possible, up to and
//                   including -----END [A-Z ]*PRIVATE KEY-----, or to the end of the text
//   aws_access_key  \bAKIA[A-Z0-9]{16}\b
//   github_token    \b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,})\b
//   slack_token     \bxox[baprs]-[A-Za-z0-9-]{10,}\b
//   stripe_key      \b[sr]k_(?:live|test)_[A-Za-z0-9]{16,}\b
//   google_api_key  \bAIza[A-Za-z0-9_-]{35}\b
//   jwt             \beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b
//   openai_key      \bsk-(?:proj-)?[A-Za-z0-9_-]{32,}\b

// Unicode word characters of regular expressions (UTS #18 \w): alphabetic characters, marks, decimal
// digits, connector punctuation and the two joining controls.
const icu::UnicodeSet& word_set() {
    static pool::OnceCell once;
    static std::unique_ptr<icu::UnicodeSet> set;
    once.call([] {
        UErrorCode status = U_ZERO_ERROR;
        auto s = std::make_unique<icu::UnicodeSet>(
            icu::UnicodeString(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"), status);
        if (U_FAILURE(status)) {
            std::fprintf(stderr, "quarvel: cannot build the Unicode word set: %s\n", u_errorName(status));
            std::abort();
        }
        s->freeze();
        set = std::move(s);
    });
    return *set;
}

bool ascii_word(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Whether the character starting at `i` is a word character (the end of the text and invalid UTF-8 are not).
bool word_at(std::string_view t, size_t i) {
    if (i >= t.size()) return false;
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) return ascii_word(c);
    return word_set().contains(static_cast<UChar32>(next_char(t, i)));
}

// Whether the character ending just before `i` is a word character.
bool word_before(std::string_view t, size_t i) {
    if (i == 0) return false;
    auto c = static_cast<unsigned char>(t[i - 1]);
    if (c < 0x80) return ascii_word(c);
    return word_set().contains(static_cast<UChar32>(previous_char(t, i)));
}

bool boundary_at(std::string_view t, size_t i) { return word_before(t, i) != word_at(t, i); }

// The ASCII classes of token bodies.
enum Class : uint8_t { kUpperDigit, kAlnum, kAlnumUnderscore, kAlnumHyphen, kUrlSafe };

bool in_class(Class c, unsigned char b) {
    const bool digit = b >= '0' && b <= '9';
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    switch (c) {
        case kUpperDigit: return upper || digit;
        case kAlnum: return upper || lower || digit;
        case kAlnumUnderscore: return upper || lower || digit || b == '_';
        case kAlnumHyphen: return upper || lower || digit || b == '-';
        case kUrlSafe: return upper || lower || digit || b == '_' || b == '-';
    }
    return false;
}

// The end of the run of class characters from `from`, looking no further than `limit`.
size_t run_end(std::string_view t, size_t from, Class c, size_t limit = std::string_view::npos) {
    const size_t end = std::min(t.size(), limit);
    while (from < end && in_class(c, static_cast<unsigned char>(t[from]))) ++from;
    return from;
}

// The end of a body of `min`..`max` class characters starting at `from` and followed by a word boundary:
// the longest such body (greedy, giving characters back until the boundary holds). `run` receives the end
// of the class run (looked at no further than `max` characters, so a bounded body costs O(max)).
std::optional<size_t> body_end(std::string_view t, size_t from, Class c, size_t min, size_t max, size_t& run) {
    run = run_end(t, from, c, max == 0 ? std::string_view::npos : from + max);
    if (run - from < min) return std::nullopt;
    size_t j = std::min(run, max == 0 ? run : from + max);
    for (;; --j) {
        if (boundary_at(t, j)) return j;
        if (j == from + min) return std::nullopt;
    }
}

struct Span {
    size_t begin = 0;
    size_t end = 0;
};

bool at(std::string_view t, size_t p, std::string_view lit) { return t.substr(p, lit.size()) == lit; }
bool one_of(std::string_view t, size_t p, std::string_view set) {
    return p < t.size() && set.find(t[p]) != std::string_view::npos;
}

struct Attempt {
    std::optional<size_t> end;  // the match end when the rule matches at the start
    size_t skip = 0;            // after a failure: the next start worth trying (0: the next character)
};

// One token rule at a start where no word character precedes.
Attempt try_token(size_t rule, std::string_view t, size_t p) {
    Attempt a;
    size_t run = 0;
    auto body = [&](size_t from, Class c, size_t min, size_t max, bool skippable) {
        a.end = body_end(t, from, c, min, max, run);
        if (!a.end && skippable) a.skip = run;
    };
    switch (rule) {
        case 1:  // aws_access_key
            if (at(t, p, "AKIA")) body(p + 4, kUpperDigit, 16, 16, false);
            break;
        case 2:  // github_token
            if (at(t, p, "gh") && one_of(t, p + 2, "pousr") && at(t, p + 3, "_")) {
                body(p + 4, kAlnum, 36, 0, true);
            } else if (at(t, p, "github_pat_")) {
                body(p + 11, kAlnumUnderscore, 22, 0, true);
            }
            break;
        case 3:  // slack_token
            if (at(t, p, "xox") && one_of(t, p + 3, "baprs") && at(t, p + 4, "-")) body(p + 5, kAlnumHyphen, 10, 0, true);
            break;
        case 4:  // stripe_key
            if (one_of(t, p, "sr") && at(t, p + 1, "k_") && (at(t, p + 3, "live_") || at(t, p + 3, "test_")))
                body(p + 8, kAlnum, 16, 0, true);
            break;
        case 5:  // google_api_key
            if (at(t, p, "AIza")) body(p + 4, kUrlSafe, 35, 35, false);
            break;
        case 6: {  // jwt: the first two segments end where their runs end, at a dot
            if (!at(t, p, "eyJ")) break;
            size_t e1 = run_end(t, p + 3, kUrlSafe);
            a.skip = e1;
            if (e1 - (p + 3) < 8 || !at(t, e1, ".") || !at(t, e1 + 1, "eyJ")) break;
            size_t e2 = run_end(t, e1 + 4, kUrlSafe);
            if (e2 - (e1 + 4) < 8 || !at(t, e2, ".")) break;
            a.end = body_end(t, e2 + 1, kUrlSafe, 8, 0, run);
            break;
        }
        case 7:  // openai_key: with or without the project marker the body is the same run
            if (at(t, p, "sk-")) body(p + 3, kUrlSafe, 32, 0, true);
            break;
        default: break;
    }
    return a;
}

// The first bytes a rule's match can start with.
constexpr std::array<std::string_view, 8> kFirstBytes = {"-", "A", "g", "x", "sr", "A", "e", "s"};

// The leftmost match of a token rule at or after `pos`. A failed attempt at p whose body run ends at e
// skips to e: every start q in (p, e) sits in the same run, so its candidate ends are a subset of p's
// (and for the jwt rule its first segment is shorter and the rest identical).
std::optional<Span> scan_rule(size_t rule, std::string_view t, size_t pos, uint64_t& steps) {
    const std::string_view first = kFirstBytes[rule];
    size_t p = pos;
    while (p < t.size()) {
        size_t next = first.size() == 1 ? t.find(first[0], p) : t.find_first_of(first, p);
        if (next == std::string_view::npos) return std::nullopt;
        p = next;
        ++steps;
        if (word_before(t, p)) {
            ++p;
            continue;
        }
        Attempt a = try_token(rule, t, p);
        if (a.end) return Span{p, *a.end};
        p = a.skip > p ? a.skip : p + 1;
    }
    return std::nullopt;
}

// The leftmost private-key block at or after `pos`: an opening boundary, then the first closing boundary
// after it, or the end of the text when none follows.
std::optional<Span> scan_key(std::string_view t, size_t pos) {
    // "-----<word> [A-Z ]*PRIVATE KEY-----" starting at p: the class run ends where the label must end.
    auto boundary_end = [&](size_t p, std::string_view word) -> std::optional<size_t> {
        size_t from = p + 5 + word.size();
        size_t e = from;
        while (e < t.size() && ((t[e] >= 'A' && t[e] <= 'Z') || t[e] == ' ')) ++e;
        constexpr std::string_view kLabel = "PRIVATE KEY";
        if (e - from < kLabel.size() || t.substr(e - kLabel.size(), kLabel.size()) != kLabel) return std::nullopt;
        if (!at(t, e, "-----")) return std::nullopt;
        return e + 5;
    };
    size_t p = pos;
    for (;;) {
        p = t.find("-----BEGIN ", p);
        if (p == std::string_view::npos) return std::nullopt;
        auto open_end = boundary_end(p, "BEGIN ");
        if (!open_end) {
            ++p;
            continue;
        }
        size_t q = *open_end;
        for (;;) {
            q = t.find("-----END ", q);
            if (q == std::string_view::npos) return Span{p, t.size()};
            if (auto close_end = boundary_end(q, "END ")) return Span{p, *close_end};
            ++q;
        }
    }
}

std::optional<Span> find_rule(size_t rule, std::string_view t, size_t pos, uint64_t& steps) {
    if (rule == 0) return scan_key(t, pos);
    return scan_rule(rule, t, pos, steps);
}

// Sanitizes `text` rule after rule; none when keep_going answered false (checked before each rule and
// every 4096 steps of a rule's scan).
std::optional<SanitizedText> sanitize_until(std::string_view text, const std::function<bool()>* keep_going) {
    SanitizedText out;
    out.text.assign(text);
    uint64_t steps = 0, next_check = 4096;
    auto live = [&] {
        if (!keep_going) return true;
        if (steps < next_check) return true;
        next_check = steps + 4096;
        return (*keep_going)();
    };
    for (size_t rule = 0; rule < kRuleNames.size(); ++rule) {
        if (keep_going && !(*keep_going)()) return std::nullopt;
        std::vector<Span> spans;
        size_t pos = 0;
        while (pos <= out.text.size()) {
            auto m = find_rule(rule, out.text, pos, steps);
            if (!m) break;
            spans.push_back(*m);
            pos = m->end;
            ++steps;
            if (!live()) return std::nullopt;
        }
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

bool holds_secret(std::string_view text) {
    uint64_t steps = 0;
    for (size_t rule = 0; rule < kRuleNames.size(); ++rule)
        if (find_rule(rule, text, 0, steps)) return true;
    return false;
}

std::optional<Redactions> redact_until(std::string& text, const std::function<bool()>* keep_going) {
    if (!holds_secret(text)) return Redactions{};
    auto s = sanitize_until(text, keep_going);
    if (!s) return std::nullopt;
    text = std::move(s->text);
    return Redactions{s->count, std::move(s->categories)};
}

}  // namespace

std::span<const std::string_view> secret_rule_names() { return kRuleNames; }

SanitizedText sanitize_secrets(std::string_view text) { return *sanitize_until(text, nullptr); }

std::optional<SanitizedText> sanitize_if_secret(std::string_view text) {
    if (!holds_secret(text)) return std::nullopt;
    return sanitize_until(text, nullptr);
}

Redactions redact_in_place(std::string& text) { return *redact_until(text, nullptr); }

std::optional<Redactions> redact_in_place_until(std::string& text, const std::function<bool()>& keep_going) {
    return redact_until(text, &keep_going);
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
