/*
 * Makes run contexts and keeps one current context per thread, which poll_run_context reads.
 * Installing and restoring each hand over the context's environment along with the slot, so the
 * two change together; what install returns is what restore later takes back.
 */
#include "resource.hpp"

namespace quarvel {

namespace {
thread_local RunContextPtr t_current_context;
}  // namespace

RunContextPtr new_run_context(const ResourceLimits& limits, uint64_t child_timeout_secs) {
    return std::make_shared<RunContext>(limits, stop_bounds(limits, child_timeout_secs), current_or_fresh_cancel_state());
}

RunContextPtr git_run_context(uint64_t git_timeout_secs) {
    return std::make_shared<RunContext>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt,
                                        current_or_fresh_cancel_state(), git_timeout_secs);
}

RunContextPtr run_context_for_timeout(uint64_t timeout_secs) {
    return new_run_context(read_resource_limits(timeout_secs), timeout_secs);
}

RunContextPtr unlimited_run_context() { return new_run_context(ResourceLimits::unlimited(), NO_LIMIT); }

RunContextPtr current_run_context() { return t_current_context; }

RunContextPtr install_run_context(RunContextPtr context) {
    // Comes before the exchange, which moves `context` away and leaves it null.
    detail::set_run_context_environment(context ? context->services.environment() : nullptr);
    RunContextPtr previous = std::exchange(t_current_context, std::move(context));
    return previous;
}

void restore_run_context(RunContextPtr previous) {
    detail::set_run_context_environment(previous ? previous->services.environment() : nullptr);
    // The slot already holds `previous` when `dropped` releases the replaced context.
    RunContextPtr dropped = std::exchange(t_current_context, std::move(previous));
}


bool poll_run_context(uint64_t counter, uint64_t stride, uint64_t contributions) {
    // With stride 64, counter 128 goes on to the poll, while 130 returns true and its
    // contributions are not passed on.
    if (stride > 1 && counter % stride != 0) return true;
    RunContext* c = t_current_context.get();
    return c == nullptr || detail::poll_due(*c, contributions);
}


}  // namespace quarvel
