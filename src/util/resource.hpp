// Transitional: the run context as a stop token with the request's services and the counters of upper
// layers, and the thread's current one.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "request_services.hpp"
#include "stop_token.hpp"

namespace quarvel {

class RunContext;
using RunContextPtr = std::shared_ptr<RunContext>;

class RunContext : public StopToken {
public:
    using StopToken::StopToken;

    // The shape of a Request, so that code written against either reads the same.
    StopToken& stop{*this};
    RequestServices services;
    RequestCounters counters;
};

[[nodiscard]] RunContextPtr new_run_context(const ResourceLimits& limits, uint64_t child_timeout_secs);
[[nodiscard]] RunContextPtr git_run_context(uint64_t git_timeout_secs);
[[nodiscard]] RunContextPtr run_context_for_timeout(uint64_t timeout_secs);
[[nodiscard]] RunContextPtr unlimited_run_context();


[[nodiscard]] RunContextPtr current_run_context();
[[nodiscard]] RunContextPtr install_run_context(RunContextPtr context);
void restore_run_context(RunContextPtr previous);

class RunContextGuard {
public:
    explicit RunContextGuard(RunContextPtr context) : previous_(install_run_context(std::move(context))) {}
    ~RunContextGuard() { restore_run_context(std::move(previous_)); }
    RunContextGuard(const RunContextGuard&) = delete;
    RunContextGuard& operator=(const RunContextGuard&) = delete;

private:
    RunContextPtr previous_;
};


[[nodiscard]] inline bool poll_run(RunContext* context, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (context == nullptr || (stride > 1 && counter % stride != 0)) return true;
    return detail::poll_due(*context, contributions);
}
[[nodiscard]] inline bool poll_run(RunContext& context, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (stride > 1 && counter % stride != 0) return true;
    return detail::poll_due(context, contributions);
}
[[nodiscard]] bool poll_run_context(uint64_t counter, uint64_t stride, uint64_t contributions);


}  // namespace quarvel
