// PCRE2-backed regular expressions: UTF + UCP (Unicode \w \d \s \b), JIT, match and depth limits.
// A Regex is compiled once and shared by threads; each thread keeps its own match data.
// A match attempt stopped by a limit counts as no match at that position: a search goes on at the next
// position (up to a few such positions per search), and the request running on the thread is told, so that
// its limits list the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {
class StopToken;
}

namespace quarvel::util {

// Bytes of a subject a polled scan searches between two looks at its run.
inline constexpr size_t REGEX_SCAN_POLL_BYTES = size_t{1} << 16;

struct Span {
    size_t begin = 0;
    size_t end = 0;
    [[nodiscard]] size_t size() const { return end - begin; }
};

// One match: group 0 is the whole match; an unset group is std::nullopt.
struct Match {
    std::vector<std::optional<Span>> groups;
    [[nodiscard]] Span whole() const { return *groups[0]; }
    [[nodiscard]] bool has(size_t i) const { return i < groups.size() && groups[i].has_value(); }
    [[nodiscard]] std::string_view str(std::string_view subject, size_t i = 0) const {
        if (!has(i)) return {};
        return subject.substr(groups[i]->begin, groups[i]->size());
    }
};

class Regex {
public:
    // Extra PCRE2 compile flags (e.g. PCRE2_CASELESS, PCRE2_MULTILINE) may be OR-ed in; the pattern's
    // own inline flags work too. `$` without (?m) means the very end (PCRE2_DOLLAR_ENDONLY is set).
    // Compilation failure of a built-in pattern is a programming error: the constructor aborts with
    // the pattern and PCRE2's message. Use try_compile for patterns that come from outside.
    explicit Regex(std::string_view pattern, uint32_t extra_flags = 0);
    static std::optional<Regex> try_compile(std::string_view pattern, uint32_t extra_flags = 0,
                                            std::string* error_out = nullptr);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // Subjects may hold invalid UTF-8: patterns are compiled with PCRE2_MATCH_INVALID_UTF, so invalid
    // byte sequences simply never match any part of a pattern and the rest of the text still does.
    // Offsets are byte offsets into the subject.
    [[nodiscard]] bool is_match(std::string_view subject, size_t start = 0) const;
    [[nodiscard]] std::optional<Match> find(std::string_view subject, size_t start = 0) const;
    // Anchored at `start` (the match must begin exactly there).
    [[nodiscard]] std::optional<Match> match_at(std::string_view subject, size_t start = 0) const;
    // Whole subject must match.
    [[nodiscard]] bool full_match(std::string_view subject) const;
    // Every non-overlapping match, left to right (an empty match advances by one character).
    [[nodiscard]] std::vector<Match> find_all(std::string_view subject) const;
    void for_each(std::string_view subject, const std::function<bool(const Match&)>& fn) const;
    // The same, the run polled each time the scan has gone REGEX_SCAN_POLL_BYTES further into the subject,
    // between matches and within a search for the next one: a scan of a long text ends soon after the run
    // says stop. False when the run ended it (none: never). The matches are those of the unpolled scan.
    bool for_each(std::string_view subject, const std::function<bool(const Match&)>& fn, StopToken* run) const;
    // Replaces every match with the text fn returns.
    [[nodiscard]] std::string replace_all(std::string_view subject,
                                          const std::function<std::string(const Match&)>& fn) const;
    [[nodiscard]] int group_index(std::string_view name) const;  // -1 when absent

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    explicit Regex(std::unique_ptr<Impl> impl);
    struct Attempt {
        std::optional<Match> match;
        bool limited = false;  // stopped by a limit
    };
    // One pcre2_match call; an unanchored one looks for a match starting at or before `last_start` only.
    Attempt attempt(std::string_view subject, size_t start, uint32_t options, size_t last_start = SIZE_MAX) const;
    // The first match at or after `start` (and starting at or before `last_start`), a position that runs
    // into a limit counting as no match there; `limited_left` is what the caller's scan still allows of
    // such positions.
    std::optional<Match> search(std::string_view subject, size_t start, int& limited_left,
                                size_t last_start = SIZE_MAX) const;
    std::optional<Match> run(std::string_view subject, size_t start, uint32_t options) const;
};

// The text with a backslash before every ASCII punctuation character, so that it matches literally inside
// a pattern.
[[nodiscard]] std::string regex_escape(std::string_view text);

}  // namespace quarvel::util
