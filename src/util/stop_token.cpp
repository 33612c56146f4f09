/*
 * Turns knobs and time-outs into limits and deadlines, and keeps the state through which a
 * request's threads learn to stop. The limits are read first, stop_bounds fixes the instants, and
 * a StopToken carries both through the run. Polls end in stop_check, which sets a sticky flag and
 * records why. Recording a reason does not set that flag by itself: reasons gather as bits in one
 * atomic word, limited files in a set under a mutex. A separate per-thread slot holds the cancel
 * state for tokens made on that thread.
 */
#include "stop_token.hpp"

#include <algorithm>

#include "knobs.hpp"

namespace quarvel {

// The match is exact, and the index found becomes the enum value, so LIMIT_REASON_NAMES must stay
// in enum order.
std::optional<LimitReason> limit_reason_from_name(std::string_view name) noexcept {
    for (size_t i = 0; i < LIMIT_REASON_COUNT; ++i)
        if (LIMIT_REASON_NAMES[i] == name) return static_cast<LimitReason>(i);
    return std::nullopt;
}

// Values pair with RESOURCE_LIMIT_FIELD_NAMES by position alone, so a change of order must be made
// in both.
std::array<uint64_t, 9> resource_limit_values(const ResourceLimits& l) noexcept {
    return {l.max_wall_secs,       l.max_source_bytes,       l.max_file_bytes,
            l.max_changed_file_bytes, l.max_candidate_files, l.max_fragments_per_file,
            l.max_edge_contributions, l.max_out_edges_per_node, l.max_needs};
}

const FixedLimits& fixed_limits() {
    // Initialised once, so a later change of the environment does not reach these values.
    static const FixedLimits limits = [] {
        FixedLimits f;
        f.max_fragments_per_file = kept_u64(knob::MAX_FRAGMENTS);
        return f;
    }();
    return limits;
}

ResourceLimits read_resource_limits(uint64_t timeout_secs) {
    ResourceLimits l;
    l.max_wall_secs = timeout_secs;
    // Zero seconds puts the deadline at the token's own start, so the first stop check that reads
    // the clock trips; this overrides even NO_LIMIT.
    if (knob_on(knob::TEST_DEADLINE_EXPIRED)) l.max_wall_secs = 0;
    l.max_source_bytes = knob_u64(knob::MAX_SOURCE_BYTES);
    l.max_candidate_files = knob_u64(knob::MAX_CANDIDATE_FILES);
    l.max_edge_contributions = knob_u64(knob::MAX_EDGE_CONTRIBUTIONS);
    l.max_out_edges_per_node = knob_u64(knob::MAX_EDGES_PER_NODE);
    l.max_needs = knob_u64(knob::MAX_NEEDS);
    const FixedLimits& f = fixed_limits();
    l.max_file_bytes = f.max_file_bytes;
    l.max_changed_file_bytes = f.max_changed_file_bytes;
    l.max_fragments_per_file = f.max_fragments_per_file;
    return l;
}

namespace {

// now + secs, or none when it does not fit the instant type.
std::optional<Instant> instant_after(Instant now, uint64_t secs) {
    using Rep = Instant::duration::rep;
    using Period = Instant::duration::period;  // ratio of a second
    static_assert(Period::num == 1);
    const auto max_rep = std::numeric_limits<Rep>::max();
    const Rep since = now.time_since_epoch().count();
    // With a negative count, the subtraction below would overflow.
    if (since < 0) return std::nullopt;
    // Available head room in ticks, then in whole seconds.
    auto room = static_cast<uint64_t>(max_rep - since);
    // Dividing the room avoids overflow in the test itself. With nanosecond ticks and
    // 5,500,000,000 left, the room is 5 whole seconds: 5 passes, 6 gives none.
    if (secs > room / static_cast<uint64_t>(Period::den)) return std::nullopt;
    return now + Instant::duration(static_cast<Rep>(secs * static_cast<uint64_t>(Period::den)));
}

constexpr uint32_t reason_bit(LimitReason reason) noexcept { return uint32_t{1} << static_cast<unsigned>(reason); }

}  // namespace

StopBounds stop_bounds(const ResourceLimits& limits, uint64_t child_timeout_secs) {
    const Instant now = std::chrono::steady_clock::now();
    StopBounds b;
    if (limits.max_wall_secs != NO_LIMIT) b.deadline = instant_after(now, limits.max_wall_secs);
    // Without a deadline the allowance is not read, so an unlimited run cannot trip on it.
    if (b.deadline) b.poll_allowance = knob_count(knob::TEST_DEADLINE_AFTER_POLLS);
    if (child_timeout_secs != NO_LIMIT) b.child_deadline = instant_after(now, child_timeout_secs);
    b.git_timeout_secs = child_timeout_secs == NO_LIMIT ? DEFAULT_GIT_TIMEOUT_SECS : child_timeout_secs;
    return b;
}

// ---------------------------------------------------------------------------------------------

StopToken::StopToken(const ResourceLimits& limits, std::optional<Instant> deadline,
                     std::optional<Instant> child_deadline, std::optional<uint64_t> poll_allowance,
                     CancelStatePtr cancel_state, uint64_t git_timeout_secs)
    : has_poll_allowance_(poll_allowance.has_value()),
      deadline_(deadline),
      child_deadline_(child_deadline),
      git_timeout_secs_(git_timeout_secs),
      cancel_state_(cancel_state ? std::move(cancel_state) : std::make_shared<CancelState>()),
      limits_(limits),
      poll_allowance_(poll_allowance.value_or(0)),
      pattern_limits_at_start_(cancel_state_->pattern_limits.load(std::memory_order_relaxed)) {}

uint32_t StopToken::reason_bits() const noexcept {
    uint32_t bits = reasons_.load(std::memory_order_acquire);
    // Worked out on each read from the cancel state's count: 3 at the start and 4 now sets the
    // bit. Tokens sharing a cancel state see each other's pattern limits.
    if (cancel_state_->pattern_limits.load(std::memory_order_relaxed) > pattern_limits_at_start_)
        bits |= reason_bit(LimitReason::PatternLimit);
    return bits;
}

std::vector<LimitReason> StopToken::reasons_snapshot() const {
    const uint32_t bits = reason_bits();
    std::vector<LimitReason> out;
    for (size_t i = 0; i < LIMIT_REASON_COUNT; ++i)
        if (bits & reason_bit(static_cast<LimitReason>(i))) out.push_back(static_cast<LimitReason>(i));
    return out;
}

bool StopToken::has_reason(LimitReason reason) const noexcept {
    return (reason_bits() & reason_bit(reason)) != 0;
}

void StopToken::add_parse_counters(uint64_t source_bytes, uint64_t parsed_files) noexcept {
    source_bytes_.fetch_add(source_bytes, std::memory_order_relaxed);
    parsed_files_.fetch_add(parsed_files, std::memory_order_relaxed);
}

void StopToken::stop_for(LimitReason reason) noexcept {
    // The reason goes in before the flag's release store, so a thread that sees the run stopped
    // also sees why.
    record_limit_reason(*this, reason);
    stopped_.store(true, std::memory_order_release);
}

bool stop_check(StopToken& c) {
    if (c.stopped_.load(std::memory_order_acquire)) return false;
    // Cancellation is tested before the deadline, so a run that is both cancelled and late records
    // Cancelled here.
    if (c.cancel_state_->is_cancelled()) {
        c.stop_for(LimitReason::Cancelled);
        return false;
    }
    if (c.has_poll_allowance_) {
        uint64_t cur = c.poll_allowance_.load(std::memory_order_acquire);
        for (;;) {
            if (cur == 0) {
                c.stop_for(LimitReason::Deadline);
                return false;
            }
            // An allowance of 2 lets two checks through (2 to 1, 1 to 0) and the third stops.
            // Compare-and-swap keeps concurrent checks from taking the count below zero; a failed
            // exchange reloads cur and tries again.
            if (c.poll_allowance_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                                        std::memory_order_acquire))
                break;
        }
    }
    if (c.deadline_ && std::chrono::steady_clock::now() >= *c.deadline_) {
        c.stop_for(LimitReason::Deadline);
        return false;
    }
    return true;
}

namespace {

// A read that fails once the request is cancelled failed because its git child was stopped: that is the
// cancellation, not a read failure.
LimitReason attributed(const StopToken& c, LimitReason reason) {
    return reason == LimitReason::ReadFailed && c.is_cancelled() ? LimitReason::Cancelled : reason;
}

}  // namespace

void record_limit_reason(StopToken& c, LimitReason reason) {
    c.reasons_.fetch_or(reason_bit(attributed(c, reason)), std::memory_order_acq_rel);
}

void record_file_limit(StopToken& c, LimitReason reason, std::string_view path) {
    // Settled before the pair is stored, so the file's entry also says Cancelled rather than
    // ReadFailed.
    reason = attributed(c, reason);
    record_limit_reason(c, reason);
    std::lock_guard lock(c.limited_files_mu_);
    // The set drops a repeated pair, but one path may appear under several reasons.
    c.limited_files_.emplace(std::string(path), reason);
}

std::vector<std::pair<std::string, LimitReason>> limited_files_snapshot(const StopToken& c) {
    std::lock_guard lock(c.limited_files_mu_);
    return {c.limited_files_.begin(), c.limited_files_.end()};
}

bool run_not_cancelled(StopToken& token, uint64_t counter, uint64_t stride) {
    // The stride test comes first and spares the shared load: a stride of 64 looks at counters 0,
    // 64 and 128. Strides 0 and 1 look every time, without a modulo by zero. A passed deadline
    // alone does not get beyond this line.
    if ((stride > 1 && counter % stride != 0) || !token.is_cancelled()) return true;
    return stop_check(token);
}

// ---------------------------------------------------------------------------------------------
// The thread's cancel state.

namespace {
// Empty on a new thread: a state installed on one thread is not seen on another.
thread_local CancelStatePtr t_current_cancel;
}  // namespace

CancelStatePtr current_cancel_state() { return t_current_cancel; }

CancelStatePtr install_cancel_state(CancelStatePtr state) {
    return std::exchange(t_current_cancel, std::move(state));
}

void restore_cancel_state(CancelStatePtr previous) {
    // The replaced state is released only on return, when the slot already holds the previous one.
    CancelStatePtr dropped = std::exchange(t_current_cancel, std::move(previous));
}

CancelStatePtr current_or_fresh_cancel_state() {
    CancelStatePtr cancel = current_cancel_state();
    // The fresh state is not installed, so two calls on a bare thread return different states.
    return cancel ? cancel : std::make_shared<CancelState>();
}

namespace detail {

bool poll_due(StopToken& c, uint64_t contributions) {
    if (!stop_check(c)) return false;
    if (contributions != 0) {
        uint64_t total = c.add_edge_contributions(contributions);
        // Reaching the budget exactly is allowed: with a limit of 100, a total of 100 goes on and
        // 101 stops. The sticky flag stays unset, so polls that add nothing can still pass.
        if (total > c.limits().max_edge_contributions) {
            record_limit_reason(c, LimitReason::EdgeContributionLimit);
            return false;
        }
    }
    return true;
}

}  // namespace detail

}  // namespace quarvel
