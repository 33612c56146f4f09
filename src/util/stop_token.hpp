// The stop token a request passes down by reference to everything it runs: its resource limits, its
// deadlines (its own and its git children's), its cancellation, the limit reasons and limited files it
// records, the edge contributions the edge budget counts and the parse counters the source-byte limit
// reads, and the strided poll every long loop calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knobs.hpp"

namespace quarvel {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Seconds one git child may run when nothing says otherwise: the git children of a token made without a
// child time-out.
inline constexpr uint64_t DEFAULT_GIT_TIMEOUT_SECS = 60;

// ---------------------------------------------------------------------------------------------
// Limit reasons.

enum class LimitReason : uint8_t {
    FileTooLarge = 0,
    FragmentLimit = 1,
    NonUtf8Content = 2,
    TotalByteLimit = 3,
    CandidateLimit = 4,
    EdgeContributionLimit = 5,
    EdgeLimit = 6,
    NeedLimit = 7,
    DiscoveryTruncated = 8,
    DiffusionTruncated = 9,
    Deadline = 10,
    Cancelled = 11,
    ReadFailed = 12,
    EvidenceBudgetExceeded = 13,
    SelectionBudgetExceeded = 14,
    SanitizationRedaction = 15,
    PatternLimit = 16,
};

inline constexpr size_t LIMIT_REASON_COUNT = 17;

inline constexpr std::array<std::string_view, LIMIT_REASON_COUNT> LIMIT_REASON_NAMES = {
    "file_too_large",        "fragment_limit",      "non_utf8_content",         "total_byte_limit",
    "candidate_limit",       "edge_contribution_limit", "edge_limit",          "need_limit",
    "discovery_truncated",   "diffusion_truncated", "deadline",                 "cancelled",
    "read_failed",           "evidence_budget_exceeded", "selection_budget_exceeded",
    "sanitization_redaction", "pattern_limit",
};

[[nodiscard]] constexpr std::string_view limit_reason_name(LimitReason r) noexcept {
    auto i = static_cast<size_t>(r);
    return i < LIMIT_REASON_COUNT ? LIMIT_REASON_NAMES[i] : std::string_view{};
}
[[nodiscard]] std::optional<LimitReason> limit_reason_from_name(std::string_view name) noexcept;

// ---------------------------------------------------------------------------------------------
// Limits and counters.

// Seconds a request may run when it names no timeout (also the Python module's DEFAULT_TIMEOUT).
inline constexpr uint64_t DEFAULT_TIMEOUT_SECS = 300;

// The knobs of the limits, and the stop token's test hooks: a deadline that trips after this many stop
// checks, and "1" making the request's deadline already passed.
namespace knob {
inline constexpr Knob MAX_CANDIDATE_FILES = integer_knob("QUARVEL_MAX_CANDIDATE_FILES", KnobParse::Limit, 200000);
inline constexpr Knob MAX_EDGE_CONTRIBUTIONS =
    integer_knob("QUARVEL_MAX_EDGE_CONTRIBUTIONS", KnobParse::Limit, 20000000);
inline constexpr Knob MAX_EDGES_PER_NODE = integer_knob("QUARVEL_MAX_EDGES_PER_NODE", KnobParse::Limit, 64);
inline constexpr Knob MAX_FRAGMENTS = integer_knob("QUARVEL_MAX_FRAGMENTS", KnobParse::Limit, 200).read_once();
inline constexpr Knob MAX_NEEDS = integer_knob("QUARVEL_MAX_NEEDS", KnobParse::Limit, 4000);
inline constexpr Knob MAX_SOURCE_BYTES = integer_knob("QUARVEL_MAX_SOURCE_BYTES", KnobParse::Limit, 268435456);
inline constexpr Knob TEST_DEADLINE_AFTER_POLLS =
    text_knob("QUARVEL_TEST_DEADLINE_AFTER_POLLS", KnobParse::Count, "");
inline constexpr Knob TEST_DEADLINE_EXPIRED = text_knob("QUARVEL_TEST_DEADLINE_EXPIRED", KnobParse::Switch, "1");
}  // namespace knob

// Process-wide fixed limits, built once on first use.
struct FixedLimits {
    uint64_t max_file_bytes = 100000;
    uint64_t max_changed_file_bytes = 5000000;
    uint64_t max_fragments_per_file = knob::MAX_FRAGMENTS.integer;  // read once
    uint64_t generated_fragment_cap = 5;
    uint64_t generated_fragment_max_lines = 30;
    uint64_t large_graph_threshold = 2000;
    uint64_t structural_group_limit = 3;
    uint32_t fragment_token_overhead = 40;
};
[[nodiscard]] const FixedLimits& fixed_limits();

struct ResourceLimits {
    uint64_t max_wall_secs = DEFAULT_TIMEOUT_SECS;
    uint64_t max_source_bytes = knob::MAX_SOURCE_BYTES.integer;
    uint64_t max_file_bytes = FixedLimits{}.max_file_bytes;
    uint64_t max_changed_file_bytes = FixedLimits{}.max_changed_file_bytes;
    uint64_t max_candidate_files = knob::MAX_CANDIDATE_FILES.integer;
    uint64_t max_fragments_per_file = FixedLimits{}.max_fragments_per_file;
    uint64_t max_edge_contributions = knob::MAX_EDGE_CONTRIBUTIONS.integer;
    uint64_t max_out_edges_per_node = knob::MAX_EDGES_PER_NODE.integer;
    uint64_t max_needs = knob::MAX_NEEDS.integer;

    // Every limit lifted (all nine fields the largest value).
    [[nodiscard]] static ResourceLimits unlimited() noexcept {
        return ResourceLimits{NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT,
                              NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT};
    }
    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// Field names in field order (also the JSON key order).
inline constexpr std::array<std::string_view, 9> RESOURCE_LIMIT_FIELD_NAMES = {
    "max_wall_secs",       "max_source_bytes",       "max_file_bytes",
    "max_changed_file_bytes", "max_candidate_files", "max_fragments_per_file",
    "max_edge_contributions", "max_out_edges_per_node", "max_needs",
};
// The nine values in field order.
[[nodiscard]] std::array<uint64_t, 9> resource_limit_values(const ResourceLimits& limits) noexcept;


struct ResourceCounters {
    uint64_t source_bytes = 0;
    uint64_t parsed_files = 0;
    uint64_t candidate_files = 0;
    uint64_t edge_contributions = 0;
    uint64_t final_edges = 0;
    friend bool operator==(const ResourceCounters&, const ResourceCounters&) = default;
};

// ---------------------------------------------------------------------------------------------
// Cancellation.

struct CancelState {
    CancelState() = default;
    // A state that is cancelled also when `outer` is (a cancel of its own does not reach `outer`).
    explicit CancelState(std::shared_ptr<CancelState> outer) : outer_(std::move(outer)) {}

    std::atomic<bool> cancelled{false};
    // Match attempts of the engine's patterns stopped by a match limit on threads running under this state.
    std::atomic<uint64_t> pattern_limits{0};

    void cancel() noexcept { cancelled.store(true, std::memory_order_release); }
    [[nodiscard]] bool is_cancelled() const noexcept {
        return cancelled.load(std::memory_order_acquire) || (outer_ && outer_->is_cancelled());
    }
    void note_pattern_limit() noexcept { pattern_limits.fetch_add(1, std::memory_order_relaxed); }

private:
    const std::shared_ptr<CancelState> outer_;
};
using CancelStatePtr = std::shared_ptr<CancelState>;

// ---------------------------------------------------------------------------------------------
// The stop token.

// The fixed part of a token: its deadline, its git children's deadline, the poll allowance a test may set
// (none: no allowance), and the seconds each git child may run.
struct StopBounds {
    std::optional<Instant> deadline;
    std::optional<Instant> child_deadline;
    std::optional<uint64_t> poll_allowance;
    uint64_t git_timeout_secs = DEFAULT_GIT_TIMEOUT_SECS;
};

// The bounds of a token made now: the deadline from limits.max_wall_secs, the git-child deadline from
// child_timeout_secs (NO_LIMIT or an overflow gives none), and each git child may run child_timeout_secs
// (DEFAULT_GIT_TIMEOUT_SECS when that is NO_LIMIT).
[[nodiscard]] StopBounds stop_bounds(const ResourceLimits& limits, uint64_t child_timeout_secs);

// One request's token: made once by what starts the request, then passed by reference to every stage and
// every piece of work of the request (on any thread). Shared, never copied.
class StopToken {
public:
    // A token with no cancel state gets a fresh one.
    StopToken(const ResourceLimits& limits, std::optional<Instant> deadline, std::optional<Instant> child_deadline,
              std::optional<uint64_t> poll_allowance, CancelStatePtr cancel_state,
              uint64_t git_timeout_secs = DEFAULT_GIT_TIMEOUT_SECS);
    StopToken(const ResourceLimits& limits, const StopBounds& bounds, CancelStatePtr cancel_state)
        : StopToken(limits, bounds.deadline, bounds.child_deadline, bounds.poll_allowance, std::move(cancel_state),
                    bounds.git_timeout_secs) {}
    StopToken(const StopToken&) = delete;
    StopToken& operator=(const StopToken&) = delete;

    // Fixed at creation.
    [[nodiscard]] const ResourceLimits& limits() const noexcept { return limits_; }
    [[nodiscard]] const std::optional<Instant>& deadline() const noexcept { return deadline_; }
    [[nodiscard]] const std::optional<Instant>& child_deadline() const noexcept { return child_deadline_; }
    // Seconds any one git child of the request may run (on whichever thread it is started); the child is
    // also stopped at child_deadline(). A git time-out error reports this value.
    [[nodiscard]] uint64_t git_timeout_secs() const noexcept { return git_timeout_secs_; }
    [[nodiscard]] const CancelStatePtr& cancel_state() const noexcept { return cancel_state_; }
    [[nodiscard]] bool has_poll_allowance() const noexcept { return has_poll_allowance_; }

    // Lock-free state.
    [[nodiscard]] bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    [[nodiscard]] uint64_t edge_contributions() const noexcept {
        return edge_contributions_.load(std::memory_order_acquire);
    }
    // Adds to the total and returns the new total.
    uint64_t add_edge_contributions(uint64_t n) noexcept {
        return edge_contributions_.fetch_add(n, std::memory_order_acq_rel) + n;
    }
    // Takes back `n` charged earlier (at most what was charged): a builder that charged repeated pairs
    // keeps only its distinct edges on the total.
    void return_edge_contributions(uint64_t n) noexcept { edge_contributions_.fetch_sub(n, std::memory_order_acq_rel); }
    [[nodiscard]] bool is_cancelled() const noexcept { return cancel_state_->is_cancelled(); }
    // Whether the run has stopped, or will at its next stop check for a cancel or a passed deadline, without
    // checking (nothing is recorded): for a choice that changes nothing the run answers, such as where what
    // it built is freed.
    [[nodiscard]] bool stop_due() const noexcept {
        return stopped() || is_cancelled() || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
    }
    // The recorded reasons in reason order.
    [[nodiscard]] std::vector<LimitReason> reasons_snapshot() const;
    [[nodiscard]] bool has_reason(LimitReason reason) const noexcept;
    // The bytes and files parsed so far (the source-byte limit reads the bytes).
    void add_parse_counters(uint64_t source_bytes, uint64_t parsed_files) noexcept;
    [[nodiscard]] uint64_t source_bytes() const noexcept { return source_bytes_.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t parsed_files() const noexcept { return parsed_files_.load(std::memory_order_relaxed); }

private:
    friend bool stop_check(StopToken& token);
    friend void record_limit_reason(StopToken& token, LimitReason reason);
    friend void record_file_limit(StopToken& token, LimitReason reason, std::string_view path);
    friend std::vector<std::pair<std::string, LimitReason>> limited_files_snapshot(const StopToken& token);

    // Stops the run for `reason` (sticky).
    void stop_for(LimitReason reason) noexcept;
    // The recorded reasons as a bit set, with "pattern_limit" when a pattern met its limit under the token's
    // cancel state since the token was made.
    [[nodiscard]] uint32_t reason_bits() const noexcept;

    const bool has_poll_allowance_;
    const std::optional<Instant> deadline_;
    const std::optional<Instant> child_deadline_;
    const uint64_t git_timeout_secs_;
    const CancelStatePtr cancel_state_;
    const ResourceLimits limits_;

    std::atomic<uint64_t> poll_allowance_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<uint32_t> reasons_{0};  // bit i: LimitReason i recorded
    // The cancel state's pattern-limit count when the token was made: a count above it records
    // "pattern_limit".
    const uint64_t pattern_limits_at_start_;
    std::atomic<uint64_t> edge_contributions_{0};
    std::atomic<uint64_t> source_bytes_{0};
    std::atomic<uint64_t> parsed_files_{0};

    mutable std::mutex limited_files_mu_;
    std::set<std::pair<std::string, LimitReason>> limited_files_;
};
static_assert(LIMIT_REASON_COUNT <= 32, "the recorded reasons are one 32-bit set");

// Reads the limits from the environment (all but the fixed fields, which come from fixed_limits()).
[[nodiscard]] ResourceLimits read_resource_limits(uint64_t timeout_secs);

// The stop check (no stride, no contributions): false when the run must stop. Records "cancelled" or
// "deadline" and sets the sticky stopped flag when it trips.
[[nodiscard]] bool stop_check(StopToken& token);
[[nodiscard]] inline bool run_is_live(StopToken& token) { return stop_check(token); }

// Records the reason; "read_failed" in a cancelled run is recorded as "cancelled" (its git children were
// stopped by the cancel).
void record_limit_reason(StopToken& token, LimitReason reason);
// Records the reason and the (path, reason) pair; pass the path relative to the repository root.
void record_file_limit(StopToken& token, LimitReason reason, std::string_view path);
[[nodiscard]] std::vector<std::pair<std::string, LimitReason>> limited_files_snapshot(const StopToken& token);

// Strided check of a run's cancellation for the work that reads a change: a deadline lets that work finish
// (a run past its deadline still keeps a bounded part of its change), a cancel ends it. True means go on;
// false when the run was cancelled, "cancelled" then recorded.
[[nodiscard]] bool run_not_cancelled(StopToken& token, uint64_t counter, uint64_t stride);

// ---------------------------------------------------------------------------------------------
// The thread's cancel state: what the host's cancel scope installs around a call, observed by the tokens
// the call makes.

[[nodiscard]] CancelStatePtr current_cancel_state();
[[nodiscard]] CancelStatePtr install_cancel_state(CancelStatePtr state);
void restore_cancel_state(CancelStatePtr previous);

// RAII form of the cancel-state slot (what CancelToken.scope does around its callable); nests.
class CancelStateGuard {
public:
    explicit CancelStateGuard(CancelStatePtr state) : previous_(install_cancel_state(std::move(state))) {}
    ~CancelStateGuard() { restore_cancel_state(std::move(previous_)); }
    CancelStateGuard(const CancelStateGuard&) = delete;
    CancelStateGuard& operator=(const CancelStateGuard&) = delete;

private:
    CancelStatePtr previous_;
};

// Runs fn with `state` as the thread's current cancel state, restoring the previous one on every exit.
template <class F>
decltype(auto) cancel_scope(const CancelStatePtr& state, F&& fn) {
    CancelStateGuard guard(state);
    return std::forward<F>(fn)();
}

// The thread's cancel state, or a fresh one when none is installed.
[[nodiscard]] CancelStatePtr current_or_fresh_cancel_state();

// ---------------------------------------------------------------------------------------------
// The poll.

namespace detail {
bool poll_due(StopToken& token, uint64_t contributions);
}

// Strided stop check on `token`; true means go on. `stride` must be at least 1. When counter % stride != 0
// it returns true at once without touching shared state. Contributions are added to the token's edge
// total; going over the budget records "edge_contribution_limit" and says stop.
[[nodiscard]] inline bool poll_run(StopToken& token, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (stride > 1 && counter % stride != 0) return true;
    return detail::poll_due(token, contributions);
}
// The same on a token that may be absent: none never says stop.
[[nodiscard]] inline bool poll_run(StopToken* token, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (token == nullptr || (stride > 1 && counter % stride != 0)) return true;
    return detail::poll_due(*token, contributions);
}

}  // namespace quarvel
