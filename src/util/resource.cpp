#include "resource.hpp"

#include <algorithm>

#include "knobs.hpp"

namespace quarvel {

std::optional<LimitReason> limit_reason_from_name(std::string_view name) noexcept {
    for (size_t i = 0; i < LIMIT_REASON_COUNT; ++i)
        if (LIMIT_REASON_NAMES[i] == name) return static_cast<LimitReason>(i);
    return std::nullopt;
}

std::array<uint64_t, 9> resource_limit_values(const ResourceLimits& l) noexcept {
    return {l.max_wall_secs,       l.max_source_bytes,       l.max_file_bytes,
            l.max_changed_file_bytes, l.max_candidate_files, l.max_fragments_per_file,
            l.max_edge_contributions, l.max_out_edges_per_node, l.max_needs};
}

const FixedLimits& fixed_limits() {
    static const FixedLimits limits = [] {
        FixedLimits f;
        f.max_fragments_per_file = kept_u64(knob::MAX_FRAGMENTS);
        return f;
    }();
    return limits;
}

// ---------------------------------------------------------------------------------------------

RunContext::RunContext(const ResourceLimits& limits, std::optional<Instant> deadline,
                       std::optional<Instant> child_deadline, std::optional<uint64_t> poll_allowance,
                       CancelStatePtr cancel_state, uint64_t git_timeout_secs)
    : has_poll_allowance_(poll_allowance.has_value()),
      deadline_(deadline),
      child_deadline_(child_deadline),
      git_timeout_secs_(git_timeout_secs),
      cancel_state_(cancel_state ? std::move(cancel_state) : std::make_shared<CancelState>()),
      limits_(limits),
      environment_(installed_environment()),
      poll_allowance_(poll_allowance.value_or(0)) {}

namespace {
constexpr uint32_t reason_bit(LimitReason reason) noexcept { return uint32_t{1} << static_cast<unsigned>(reason); }
}  // namespace

std::vector<LimitReason> RunContext::reasons_snapshot() const {
    const uint32_t bits = reasons_.load(std::memory_order_acquire);
    std::vector<LimitReason> out;
    for (size_t i = 0; i < LIMIT_REASON_COUNT; ++i)
        if (bits & reason_bit(static_cast<LimitReason>(i))) out.push_back(static_cast<LimitReason>(i));
    return out;
}

bool RunContext::has_reason(LimitReason reason) const noexcept {
    return (reasons_.load(std::memory_order_acquire) & reason_bit(reason)) != 0;
}

void RunContext::add_parse_counters(uint64_t source_bytes, uint64_t parsed_files) noexcept {
    source_bytes_.fetch_add(source_bytes, std::memory_order_relaxed);
    parsed_files_.fetch_add(parsed_files, std::memory_order_relaxed);
}

void RunContext::set_final_edges(uint64_t final_edges) noexcept {
    final_edges_.store(final_edges, std::memory_order_relaxed);
}

void RunContext::stop_for(LimitReason reason) noexcept {
    record_limit_reason(*this, reason);
    stopped_.store(true, std::memory_order_release);
}

size_t RunContext::examined_paths_count() const {
    std::lock_guard lock(records_mu_);
    return records_.examined_paths.size();
}

void RunContext::set_history_revision(std::optional<std::string> revision) {
    std::lock_guard lock(records_mu_);
    records_.history_revision = std::move(revision);
}

std::optional<std::string> RunContext::history_revision() const {
    std::lock_guard lock(records_mu_);
    return records_.history_revision;
}

void RunContext::set_source_snapshot(std::shared_ptr<SourceSnapshot> snapshot) {
    std::shared_ptr<SourceSnapshot> old;
    {
        std::lock_guard lock(records_mu_);
        old = std::exchange(records_.source_snapshot, std::move(snapshot));
    }
    // `old` is released here, outside the lock.
}

std::shared_ptr<SourceSnapshot> RunContext::source_snapshot() const {
    std::lock_guard lock(records_mu_);
    return records_.source_snapshot;
}

void RunContext::add_object_folder(ObjectFolder folder) {
    std::lock_guard lock(records_mu_);
    auto& folders = records_.object_folders;
    if (std::none_of(folders.begin(), folders.end(), [&](const ObjectFolder& f) { return f.path == folder.path; }))
        folders.push_back(std::move(folder));
}

std::vector<ObjectFolder> RunContext::object_folders() const {
    std::lock_guard lock(records_mu_);
    return records_.object_folders;
}

RememberedAnswerPtr RunContext::answer_once(std::string_view key,
                                            const std::function<RememberedAnswerPtr()>& ask) const {
    std::shared_ptr<AnswerSlot> slot;
    {
        std::unique_lock lock(answers_mu_);
        for (;;) {
            auto it = answers_.find(key);
            if (it == answers_.end()) break;
            if (it->second->ready) return it->second->answer;
            answers_cv_.wait(lock);
        }
        slot = std::make_shared<AnswerSlot>();
        answers_.emplace(std::string(key), slot);
    }
    // The slot is settled on every way out: kept, or removed so that a waiting thread asks itself.
    RememberedAnswerPtr answer;
    auto settle = [&] {
        std::lock_guard lock(answers_mu_);
        const size_t bytes = answer ? key.size() + answer->out.size() + answer->err.size() : 0;
        auto it = answers_.find(key);
        // One very long answer (a huge patch) is not worth its copy: such a question is rarely asked twice.
        if (answer && bytes <= REMEMBERED_ANSWER_BYTES / 4 && bytes <= REMEMBERED_ANSWER_BYTES - answer_bytes_) {
            answer_bytes_ += bytes;
            slot->answer = answer;
            slot->ready = true;
        } else if (it != answers_.end() && it->second == slot) {
            answers_.erase(it);
        }
        answers_cv_.notify_all();
    };
    try {
        answer = ask();
    } catch (...) {
        answer = nullptr;
        settle();
        throw;
    }
    settle();
    return answer;
}

// ---------------------------------------------------------------------------------------------

ResourceLimits read_resource_limits(uint64_t timeout_secs) {
    ResourceLimits l;
    l.max_wall_secs = timeout_secs;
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
    if (since < 0) return std::nullopt;
    // Available head room in ticks, then in whole seconds.
    auto room = static_cast<uint64_t>(max_rep - since);
    if (secs > room / static_cast<uint64_t>(Period::den)) return std::nullopt;
    return now + Instant::duration(static_cast<Rep>(secs * static_cast<uint64_t>(Period::den)));
}

}  // namespace

namespace {

// `context` with the object folders of the thread's current context added.
RunContextPtr with_enclosing_object_folders(RunContextPtr context) {
    if (const RunContextPtr enclosing = current_run_context())
        for (ObjectFolder& f : enclosing->object_folders()) context->add_object_folder(std::move(f));
    return context;
}

}  // namespace

RunContextPtr new_run_context(const ResourceLimits& limits, uint64_t child_timeout_secs) {
    Instant now = std::chrono::steady_clock::now();
    std::optional<Instant> deadline;
    if (limits.max_wall_secs != NO_LIMIT) deadline = instant_after(now, limits.max_wall_secs);
    std::optional<uint64_t> allowance;
    if (deadline) allowance = knob_count(knob::TEST_DEADLINE_AFTER_POLLS);
    std::optional<Instant> child_deadline;
    if (child_timeout_secs != NO_LIMIT) child_deadline = instant_after(now, child_timeout_secs);
    CancelStatePtr cancel = current_cancel_state();
    if (!cancel) cancel = std::make_shared<CancelState>();
    const uint64_t git_timeout = child_timeout_secs == NO_LIMIT ? DEFAULT_GIT_TIMEOUT_SECS : child_timeout_secs;
    return with_enclosing_object_folders(
        std::make_shared<RunContext>(limits, deadline, child_deadline, allowance, std::move(cancel), git_timeout));
}

RunContextPtr git_run_context(uint64_t git_timeout_secs) {
    CancelStatePtr cancel = current_cancel_state();
    if (!cancel) cancel = std::make_shared<CancelState>();
    return with_enclosing_object_folders(std::make_shared<RunContext>(
        ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, std::move(cancel), git_timeout_secs));
}

RunContextPtr run_context_for_timeout(uint64_t timeout_secs) {
    return new_run_context(read_resource_limits(timeout_secs), timeout_secs);
}

RunContextPtr unlimited_run_context() { return new_run_context(ResourceLimits::unlimited(), NO_LIMIT); }

bool stop_check(RunContext& c) {
    if (c.stopped_.load(std::memory_order_acquire)) return false;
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
LimitReason attributed(const RunContext& c, LimitReason reason) {
    return reason == LimitReason::ReadFailed && c.is_cancelled() ? LimitReason::Cancelled : reason;
}

}  // namespace

void record_limit_reason(RunContext& c, LimitReason reason) {
    c.reasons_.fetch_or(reason_bit(attributed(c, reason)), std::memory_order_acq_rel);
}

void record_file_limit(RunContext& c, LimitReason reason, std::string_view path) {
    reason = attributed(c, reason);
    record_limit_reason(c, reason);
    std::lock_guard lock(c.records_mu_);
    c.records_.limited_files.emplace(std::string(path), reason);
}

void set_candidate_count(RunContext& c, uint64_t count) { c.candidate_files_.store(count, std::memory_order_relaxed); }

void record_context_paths(RunContext& c, const std::vector<std::string>& paths) {
    std::lock_guard lock(c.records_mu_);
    c.records_.examined_paths.insert(paths.begin(), paths.end());
}

ResourceCounters resource_counters_snapshot(const RunContext& c) {
    ResourceCounters out;
    out.source_bytes = c.source_bytes_.load(std::memory_order_relaxed);
    out.parsed_files = c.parsed_files_.load(std::memory_order_relaxed);
    out.candidate_files = c.candidate_files_.load(std::memory_order_relaxed);
    out.final_edges = c.final_edges_.load(std::memory_order_relaxed);
    out.edge_contributions = c.edge_contributions_.load(std::memory_order_acquire);
    return out;
}

std::vector<std::pair<std::string, LimitReason>> limited_files_snapshot(const RunContext& c) {
    std::lock_guard lock(c.records_mu_);
    return {c.records_.limited_files.begin(), c.records_.limited_files.end()};
}

// ---------------------------------------------------------------------------------------------
// Thread-local slots.

namespace {
thread_local RunContextPtr t_current_context;
thread_local CancelStatePtr t_current_cancel;
thread_local uint64_t t_charged_contributions = 0;
}  // namespace

RunContextPtr current_run_context() { return t_current_context; }

RunContextPtr install_run_context(RunContextPtr context) {
    detail::set_run_context_environment(context ? context->environment() : nullptr);
    RunContextPtr previous = std::exchange(t_current_context, std::move(context));
    t_charged_contributions = 0;
    return previous;
}

void restore_run_context(RunContextPtr previous) {
    detail::set_run_context_environment(previous ? previous->environment() : nullptr);
    RunContextPtr dropped = std::exchange(t_current_context, std::move(previous));
    // `dropped` is released after the slot already holds the previous value.
}

CancelStatePtr current_cancel_state() { return t_current_cancel; }

CancelStatePtr install_cancel_state(CancelStatePtr state) {
    return std::exchange(t_current_cancel, std::move(state));
}

void restore_cancel_state(CancelStatePtr previous) {
    CancelStatePtr dropped = std::exchange(t_current_cancel, std::move(previous));
}

uint64_t charged_contributions() noexcept { return t_charged_contributions; }
void add_charged_contributions(uint64_t n) noexcept { t_charged_contributions += n; }
uint64_t exchange_charged_contributions(uint64_t n) noexcept { return std::exchange(t_charged_contributions, n); }

namespace detail {

bool poll_due(RunContext& c, uint64_t contributions) {
    if (!stop_check(c)) return false;
    if (contributions != 0) {
        uint64_t total = c.add_edge_contributions(contributions);
        if (total > c.limits().max_edge_contributions) {
            record_limit_reason(c, LimitReason::EdgeContributionLimit);
            return false;
        }
    }
    return true;
}

bool poll_run_context_due(uint64_t contributions) {
    RunContext* c = t_current_context.get();
    return c == nullptr || poll_due(*c, contributions);
}

}  // namespace detail

}  // namespace quarvel
