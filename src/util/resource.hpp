// The per-request run context: resource limits, deadlines, cancellation, limit reasons, counters,
// the thread-local current context and the strided poll every long loop calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "knobs.hpp"
#include "util/environment.hpp"

namespace quarvel {

// Opaque here: where file text comes from during a run (defined with the git object reader).
class SourceSnapshot;

using Instant = std::chrono::steady_clock::time_point;

inline constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Seconds one git child may run when nothing says otherwise: the git children of a context created
// without a child time-out, and git run on a thread with no run context.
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
};

inline constexpr size_t LIMIT_REASON_COUNT = 16;

inline constexpr std::array<std::string_view, LIMIT_REASON_COUNT> LIMIT_REASON_NAMES = {
    "file_too_large",        "fragment_limit",      "non_utf8_content",         "total_byte_limit",
    "candidate_limit",       "edge_contribution_limit", "edge_limit",          "need_limit",
    "discovery_truncated",   "diffusion_truncated", "deadline",                 "cancelled",
    "read_failed",           "evidence_budget_exceeded", "selection_budget_exceeded",
    "sanitization_redaction",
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

// The knobs of the limits, and the run context's test hooks: a deadline that trips after this many stop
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
    std::atomic<bool> cancelled{false};

    void cancel() noexcept { cancelled.store(true, std::memory_order_release); }
    [[nodiscard]] bool is_cancelled() const noexcept { return cancelled.load(std::memory_order_acquire); }
};
using CancelStatePtr = std::shared_ptr<CancelState>;

// ---------------------------------------------------------------------------------------------
// The run context.

class RunContext;
using RunContextPtr = std::shared_ptr<RunContext>;

// An answer a request keeps for its own life so that it asks each question once: a finished child's exit
// status and its output texts.
struct RememberedAnswer {
    int status = 0;
    std::string out;
    std::string err;
};
using RememberedAnswerPtr = std::shared_ptr<const RememberedAnswer>;

// A folder of git objects that a request's git children read besides the repository's own store (the
// private folder its staged tree was written to), with the owner that keeps the folder while the request
// holds it.
struct ObjectFolder {
    std::string path;
    std::shared_ptr<const void> owner;
};

// What all the answers one request keeps may hold, in bytes; past it answers are no longer kept.
inline constexpr size_t REMEMBERED_ANSWER_BYTES = size_t{256} << 20;

class RunContext {
public:
    // Use new_run_context; a context is shared, never copied.
    RunContext(const ResourceLimits& limits, std::optional<Instant> deadline, std::optional<Instant> child_deadline,
               std::optional<uint64_t> poll_allowance, CancelStatePtr cancel_state,
               uint64_t git_timeout_secs = DEFAULT_GIT_TIMEOUT_SECS);
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    // Fixed at creation.
    [[nodiscard]] const ResourceLimits& limits() const noexcept { return limits_; }
    [[nodiscard]] const std::optional<Instant>& deadline() const noexcept { return deadline_; }
    [[nodiscard]] const std::optional<Instant>& child_deadline() const noexcept { return child_deadline_; }
    // Seconds any one git child of the request may run (on whichever thread it is started); the child is
    // also stopped at child_deadline(). A git time-out error reports this value.
    [[nodiscard]] uint64_t git_timeout_secs() const noexcept { return git_timeout_secs_; }
    [[nodiscard]] const CancelStatePtr& cancel_state() const noexcept { return cancel_state_; }
    [[nodiscard]] bool has_poll_allowance() const noexcept { return has_poll_allowance_; }
    // The request's environment: the one installed on the thread that made the context (none when it was
    // made outside any request: its readers then see the process environment as it is at each read).
    [[nodiscard]] const EnvironmentSnapshot* environment() const noexcept {
        return environment_ ? &*environment_ : nullptr;
    }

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
    void add_parse_counters(uint64_t source_bytes, uint64_t parsed_files) noexcept;
    void set_final_edges(uint64_t final_edges) noexcept;

    // The records behind the one lock.
    [[nodiscard]] size_t examined_paths_count() const;
    void set_history_revision(std::optional<std::string> revision);
    [[nodiscard]] std::optional<std::string> history_revision() const;
    void set_source_snapshot(std::shared_ptr<SourceSnapshot> snapshot);
    [[nodiscard]] std::shared_ptr<SourceSnapshot> source_snapshot() const;
    // The object folders of the request, in the order they were added (a folder added again is kept
    // once); each is kept until the context ends.
    void add_object_folder(ObjectFolder folder);
    [[nodiscard]] std::vector<ObjectFolder> object_folders() const;
    // The answer to the question `key` (the whole question, e.g. a git command line): the one the request
    // already has, else what `ask` returns, kept for the rest of the request when it is an answer (not
    // null) within REMEMBERED_ANSWER_BYTES in all (a quarter of it for one answer). A thread that asks
    // while another is asking the same question waits for that answer (and asks itself when none came).
    // Answers are never shared between requests, so none is staler than the request.
    RememberedAnswerPtr answer_once(std::string_view key, const std::function<RememberedAnswerPtr()>& ask) const;

private:
    friend bool stop_check(RunContext& context);
    friend void record_limit_reason(RunContext& context, LimitReason reason);
    friend void record_file_limit(RunContext& context, LimitReason reason, std::string_view path);
    friend void set_candidate_count(RunContext& context, uint64_t count);
    friend void record_context_paths(RunContext& context, const std::vector<std::string>& paths);
    friend ResourceCounters resource_counters_snapshot(const RunContext& context);
    friend std::vector<std::pair<std::string, LimitReason>> limited_files_snapshot(const RunContext& context);

    // Stops the run for `reason` (sticky).
    void stop_for(LimitReason reason) noexcept;

    // What a run records that is more than a counter, each written by any of the run's threads.
    struct Records {
        std::set<std::pair<std::string, LimitReason>> limited_files;
        std::set<std::string> examined_paths;
        std::optional<std::string> history_revision;
        std::shared_ptr<SourceSnapshot> source_snapshot;
        std::vector<ObjectFolder> object_folders;
    };
    struct AnswerSlot {
        bool ready = false;
        RememberedAnswerPtr answer;
    };

    const bool has_poll_allowance_;
    const std::optional<Instant> deadline_;
    const std::optional<Instant> child_deadline_;
    const uint64_t git_timeout_secs_;
    const CancelStatePtr cancel_state_;
    const ResourceLimits limits_;
    const std::optional<EnvironmentSnapshot> environment_;

    std::atomic<uint64_t> poll_allowance_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<uint32_t> reasons_{0};  // bit i: LimitReason i recorded
    std::atomic<uint64_t> edge_contributions_{0};
    std::atomic<uint64_t> source_bytes_{0};
    std::atomic<uint64_t> parsed_files_{0};
    std::atomic<uint64_t> candidate_files_{0};
    std::atomic<uint64_t> final_edges_{0};

    mutable std::mutex records_mu_;
    Records records_;

    // The request's remembered git answers (a cache of the run: kept behind its own lock, filled by const
    // readers).
    mutable std::mutex answers_mu_;
    mutable std::condition_variable answers_cv_;
    mutable std::map<std::string, std::shared_ptr<AnswerSlot>, std::less<>> answers_;
    mutable size_t answer_bytes_ = 0;
};
static_assert(LIMIT_REASON_COUNT <= 32, "the recorded reasons are one 32-bit set");

// The factories below also give the new context the object folders of the thread's current one: a run
// started inside a request reads what that request wrote.
//
// Reads the limits from the environment (all but the fixed fields, which come from fixed_limits()).
[[nodiscard]] ResourceLimits read_resource_limits(uint64_t timeout_secs);
// A new context: compute deadline from max_wall_secs, child deadline from child_timeout_secs (NO_LIMIT or an
// overflow gives none), the thread's current cancel state or a fresh one. Each git child may run
// child_timeout_secs, or DEFAULT_GIT_TIMEOUT_SECS when that is NO_LIMIT.
[[nodiscard]] RunContextPtr new_run_context(const ResourceLimits& limits, uint64_t child_timeout_secs);
// A context for a request that only runs git: every limit lifted, no deadline, the thread's current cancel
// state or a fresh one, and each git child may run `git_timeout_secs`.
[[nodiscard]] RunContextPtr git_run_context(uint64_t git_timeout_secs);
// read_resource_limits(timeout) then new_run_context(limits, timeout).
[[nodiscard]] RunContextPtr run_context_for_timeout(uint64_t timeout_secs);
// A context with every limit lifted and no deadline (for itself or its git children): the run of work
// that was handed none. The thread's current cancel state or a fresh one.
[[nodiscard]] RunContextPtr unlimited_run_context();

// The stop check (no stride, no contributions): false when the run must stop. Records "cancelled" or
// "deadline" and sets the sticky stopped flag when it trips.
[[nodiscard]] bool stop_check(RunContext& context);
[[nodiscard]] inline bool run_is_live(RunContext& context) { return stop_check(context); }

// Records the reason; "read_failed" in a cancelled run is recorded as "cancelled" (its git children were
// stopped by the cancel).
void record_limit_reason(RunContext& context, LimitReason reason);
// Records the reason and the (path, reason) pair; pass the path relative to the repository root.
void record_file_limit(RunContext& context, LimitReason reason, std::string_view path);
void set_candidate_count(RunContext& context, uint64_t count);
void record_context_paths(RunContext& context, const std::vector<std::string>& paths);
[[nodiscard]] ResourceCounters resource_counters_snapshot(const RunContext& context);
[[nodiscard]] std::vector<std::pair<std::string, LimitReason>> limited_files_snapshot(const RunContext& context);

// ---------------------------------------------------------------------------------------------
// Thread-local slots.

// The calling thread's current context (empty when none is installed).
[[nodiscard]] RunContextPtr current_run_context();
// Installs the context, resets the thread's charged contributions to 0, returns the previous slot value.
[[nodiscard]] RunContextPtr install_run_context(RunContextPtr context);
// Puts back what install_run_context returned.
void restore_run_context(RunContextPtr previous);

// RAII form of install/restore; nests.
class RunContextGuard {
public:
    explicit RunContextGuard(RunContextPtr context) : previous_(install_run_context(std::move(context))) {}
    ~RunContextGuard() { restore_run_context(std::move(previous_)); }
    RunContextGuard(const RunContextGuard&) = delete;
    RunContextGuard& operator=(const RunContextGuard&) = delete;

private:
    RunContextPtr previous_;
};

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

// Edge contributions charged through polls on this thread since the last install_run_context.
[[nodiscard]] uint64_t charged_contributions() noexcept;
void add_charged_contributions(uint64_t n) noexcept;
// Stores a new charged count and returns the previous one (for scopes that must restore it).
uint64_t exchange_charged_contributions(uint64_t n) noexcept;

// ---------------------------------------------------------------------------------------------
// The poll.

namespace detail {
bool poll_run_context_due(uint64_t contributions);
bool poll_due(RunContext& context, uint64_t contributions);
}

// Strided stop check on `context` (none: go on); true means go on. `stride` must be at least 1. When
// counter % stride != 0 it returns true at once without touching shared state. Contributions are added to
// the context's edge total; going over the budget records "edge_contribution_limit" and says stop.
[[nodiscard]] inline bool poll_run(RunContext* context, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (context == nullptr || (stride > 1 && counter % stride != 0)) return true;
    return detail::poll_due(*context, contributions);
}
[[nodiscard]] inline bool poll_run(RunContext& context, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (stride > 1 && counter % stride != 0) return true;
    return detail::poll_due(context, contributions);
}

// Strided stop check on the thread's current context; true means go on. `stride` must be at least 1.
// When counter % stride != 0 it returns true at once without touching shared state.
[[nodiscard]] inline bool poll_run_context(uint64_t counter, uint64_t stride, uint64_t contributions) {
    if (stride > 1 && counter % stride != 0) return true;
    return detail::poll_run_context_due(contributions);
}

}  // namespace quarvel
