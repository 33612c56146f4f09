#include "resource.hpp"

namespace quarvel {

size_t RunContext::examined_paths_count() const {
    std::lock_guard lock(records_mu_);
    return examined_paths_.size();
}

namespace {
thread_local RunContextPtr t_current_context;
thread_local uint64_t t_charged_contributions = 0;

RunContextPtr with_enclosing_object_folders(RunContextPtr context) {
    if (const RunContextPtr enclosing = current_run_context()) share_object_folders(enclosing->services, context->services);
    return context;
}
}  // namespace

RunContextPtr new_run_context(const ResourceLimits& limits, uint64_t child_timeout_secs) {
    return with_enclosing_object_folders(
        std::make_shared<RunContext>(limits, stop_bounds(limits, child_timeout_secs), current_or_fresh_cancel_state()));
}

RunContextPtr git_run_context(uint64_t git_timeout_secs) {
    return with_enclosing_object_folders(std::make_shared<RunContext>(
        ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, current_or_fresh_cancel_state(),
        git_timeout_secs));
}

RunContextPtr run_context_for_timeout(uint64_t timeout_secs) {
    return new_run_context(read_resource_limits(timeout_secs), timeout_secs);
}

RunContextPtr unlimited_run_context() { return new_run_context(ResourceLimits::unlimited(), NO_LIMIT); }

void set_candidate_count(RunContext& c, uint64_t count) { c.candidate_files_.store(count, std::memory_order_relaxed); }

void set_discovery_counts(RunContext& c, uint64_t discovered, uint64_t allowance, uint64_t left_out) {
    std::lock_guard lock(c.records_mu_);
    c.discovered_files_ = discovered;
    c.discovery_allowance_ = allowance;
    c.discovery_left_out_ = left_out;
}

void record_context_paths(RunContext& c, const std::vector<std::string>& paths) {
    std::lock_guard lock(c.records_mu_);
    c.examined_paths_.insert(paths.begin(), paths.end());
}

ResourceCounters resource_counters_snapshot(const RunContext& c) {
    ResourceCounters out;
    {
        std::lock_guard lock(c.records_mu_);
        out.discovered_files = c.discovered_files_;
        out.discovery_allowance = c.discovery_allowance_;
        out.discovery_left_out = c.discovery_left_out_;
    }
    out.source_bytes = c.source_bytes();
    out.parsed_files = c.parsed_files();
    out.candidate_files = c.candidate_files_.load(std::memory_order_relaxed);
    out.final_edges = c.final_edges_.load(std::memory_order_relaxed);
    out.edge_contributions = c.edge_contributions();
    return out;
}

RunContextPtr current_run_context() { return t_current_context; }

RunContextPtr install_run_context(RunContextPtr context) {
    RunContextPtr previous = std::exchange(t_current_context, std::move(context));
    t_charged_contributions = 0;
    return previous;
}

void restore_run_context(RunContextPtr previous) {
    RunContextPtr dropped = std::exchange(t_current_context, std::move(previous));
}

uint64_t charged_contributions() noexcept { return t_charged_contributions; }
void add_charged_contributions(uint64_t n) noexcept { t_charged_contributions += n; }
uint64_t exchange_charged_contributions(uint64_t n) noexcept { return std::exchange(t_charged_contributions, n); }

bool poll_run_context(uint64_t counter, uint64_t stride, uint64_t contributions) {
    if (stride > 1 && counter % stride != 0) return true;
    RunContext* c = t_current_context.get();
    return c == nullptr || detail::poll_due(*c, contributions);
}

HereStop stop_here() {
    if (RunContextPtr c = current_run_context()) return HereStop{std::move(c)};
    return HereStop{unlimited_run_context()};
}

}  // namespace quarvel
