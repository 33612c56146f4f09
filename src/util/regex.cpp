#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "util/stop_token.hpp"
#include "util/thread_owned.hpp"

namespace quarvel::util {
namespace {

constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// Every pattern may be given a last start offset (a polled scan searches a stretch of the subject at a time).
constexpr uint32_t kBaseFlags =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF | PCRE2_USE_OFFSET_LIMIT;

struct MatchContext {
    pcre2_match_context* ctx = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    MatchContext() {
        ctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(ctx, kMatchLimit);
        pcre2_set_depth_limit(ctx, kDepthLimit);
        jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (jit_stack) pcre2_jit_stack_assign(ctx, nullptr, jit_stack);
    }
    ~MatchContext() {
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(ctx);
    }
    MatchContext(const MatchContext&) = delete;
    MatchContext& operator=(const MatchContext&) = delete;
};

// One match-data block per thread, grown to the largest pattern seen on that thread.
struct ThreadMatchData {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~ThreadMatchData() {
        if (data) pcre2_match_data_free(data);
    }
    pcre2_match_data* get(uint32_t needed) {
        if (needed > pairs) {
            if (data) pcre2_match_data_free(data);
            pairs = needed < 16 ? 16 : needed;
            data = pcre2_match_data_create(pairs, nullptr);
        }
        return data;
    }
};

MatchContext& thread_match_context() {
    thread_local ThreadOwned<MatchContext> ctx;
    return ctx.get();
}

ThreadMatchData& thread_match_data() {
    thread_local ThreadOwned<ThreadMatchData> md;
    return md.get();
}

size_t next_char_offset(std::string_view s, size_t pos) {
    if (pos >= s.size()) return pos + 1;
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    uint32_t groups = 0;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<Regex> Regex::try_compile(std::string_view pattern, uint32_t extra_flags, std::string* error_out) {
    int err = 0;
    PCRE2_SIZE err_off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     kBaseFlags | extra_flags, &err, &err_off, nullptr);
    if (!code) {
        if (error_out) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            *error_out = std::string(reinterpret_cast<char*>(buf)) + " at offset " + std::to_string(err_off);
        }
        return std::nullopt;
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if JIT is unavailable
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    uint32_t count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    impl->groups = count;
    return Regex(std::move(impl));
}

Regex::Regex(std::string_view pattern, uint32_t extra_flags) {
    std::string error;
    auto r = try_compile(pattern, extra_flags, &error);
    if (!r) {
        std::fprintf(stderr, "quarvel: invalid built-in pattern /%.*s/: %s\n", static_cast<int>(pattern.size()),
                     pattern.data(), error.c_str());
        std::abort();
    }
    impl_ = std::move(r->impl_);
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

namespace {

// At most this many positions of one search may end at a limit: past them the search gives up, so that a
// text where every position runs into the limit costs a bounded number of limits, not one per character.
constexpr int kMaxLimitedPositions = 8;

bool is_limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// Says the limit to the request running on this thread (its limits list it as capped).
void note_limit_hit() {
    if (CancelStatePtr state = current_cancel_state()) state->note_pattern_limit();
}

}  // namespace

Regex::Attempt Regex::attempt(std::string_view subject, size_t start, uint32_t options, size_t last_start) const {
    Attempt out;
    if (start > subject.size()) return out;
    pcre2_match_data* md = thread_match_data().get(impl_->groups + 1);
    pcre2_match_context* ctx = thread_match_context().ctx;
    pcre2_set_offset_limit(ctx, last_start >= subject.size() ? PCRE2_UNSET : last_start);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                         md, ctx);
    if (rc <= 0) {
        out.limited = is_limit_error(rc);
        if (out.limited) note_limit_hit();
        return out;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.groups.resize(impl_->groups + 1);
    for (uint32_t i = 0; i <= impl_->groups; ++i) {
        if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET) m.groups[i] = Span{ov[2 * i], ov[2 * i + 1]};
    }
    out.match = std::move(m);
    return out;
}

std::optional<Match> Regex::search(std::string_view subject, size_t start, int& limited_left,
                                   size_t last_start) const {
    size_t pos = start;
    while (pos <= subject.size() && pos <= last_start) {
        Attempt a = attempt(subject, pos, 0, last_start);
        if (!a.limited) return std::move(a.match);
        // Some position at or after `pos` ran into a limit. Find it by trying each position alone: the
        // earlier ones do not match (the search passed them), and the search goes on after the one that
        // ran into the limit, which counts as no match.
        for (;;) {
            Attempt at = attempt(subject, pos, PCRE2_ANCHORED);
            if (at.match) return std::move(at.match);
            const size_t next = next_char_offset(subject, pos);
            if (at.limited) {
                if (--limited_left < 0) return std::nullopt;
                pos = next;
                break;
            }
            pos = next;
            if (pos > subject.size()) return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<Match> Regex::run(std::string_view subject, size_t start, uint32_t options) const {
    if (options == 0) {
        int limited_left = kMaxLimitedPositions;
        return search(subject, start, limited_left);
    }
    return attempt(subject, start, options).match;
}

bool Regex::is_match(std::string_view subject, size_t start) const { return run(subject, start, 0).has_value(); }

std::optional<Match> Regex::find(std::string_view subject, size_t start) const { return run(subject, start, 0); }

std::optional<Match> Regex::match_at(std::string_view subject, size_t start) const {
    return run(subject, start, PCRE2_ANCHORED);
}

bool Regex::full_match(std::string_view subject) const {
    auto m = run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return m.has_value();
}

void Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& fn) const {
    (void)for_each(subject, fn, nullptr);
}

bool Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& fn, StopToken* run) const {
    int limited_left = kMaxLimitedPositions;
    size_t pos = 0;
    // The run is asked once the scan reaches `next_poll`; a search starts no match past it before that.
    size_t next_poll = run != nullptr ? REGEX_SCAN_POLL_BYTES : SIZE_MAX;
    while (pos <= subject.size()) {
        if (pos >= next_poll) {
            if (!poll_run(run, 0, 1)) return false;
            next_poll = pos + REGEX_SCAN_POLL_BYTES;
        }
        auto m = search(subject, pos, limited_left, next_poll);
        if (!m) {
            // No match starts before the poll, or the search gave up on its limits.
            if (next_poll >= subject.size() || limited_left < 0) break;
            pos = next_char_offset(subject, next_poll);
            continue;
        }
        Span w = m->whole();
        if (!fn(*m)) break;
        pos = (w.end == w.begin) ? next_char_offset(subject, w.end) : w.end;
    }
    return true;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    for_each(subject, [&](const Match& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

std::string Regex::replace_all(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    size_t last = 0;
    for_each(subject, [&](const Match& m) {
        Span w = m.whole();
        out.append(subject.substr(last, w.begin - last));
        out.append(fn(m));
        last = w.end;
        return true;
    });
    out.append(subject.substr(last));
    return out;
}


int Regex::group_index(std::string_view name) const {
    std::string n(name);
    int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
}


std::string regex_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool punct = (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
                           (b >= 0x7B && b <= 0x7E);
        if (punct && c != '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace quarvel::util
