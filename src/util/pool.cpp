#include "pool.hpp"

#include <tbb/task_arena.h>


namespace quarvel {

TaskEnv TaskEnv::capture() {
    return TaskEnv{current_run_context(), current_cancel_state()};
}

TaskEnvScope::TaskEnvScope(const TaskEnv& env) : installed_(env.run.get()) {
    // Taken before install_run_context, which clears the thread's charges.
    previous_charged_ = charged_contributions();
    previous_run_ = install_run_context(env.run);
    previous_cancel_ = install_cancel_state(env.cancel);
}

TaskEnvScope::~TaskEnvScope() {
    const uint64_t task_charged = charged_contributions();
    const bool same_run = installed_ != nullptr && installed_ == previous_run_.get();
    restore_cancel_state(std::move(previous_cancel_));
    restore_run_context(std::move(previous_run_));
    exchange_charged_contributions(previous_charged_ + (same_run ? task_charged : 0));
}

namespace pool {
namespace {
thread_local uint64_t handoff_count = 0;
}  // namespace

uint64_t handoffs() { return handoff_count; }
void count_handoff() { ++handoff_count; }

size_t concurrency() {
    const int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<size_t>(n);
}

}  // namespace pool
}  // namespace quarvel
