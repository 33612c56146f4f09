#include "pool.hpp"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "util/engine_thread.hpp"
#include "util/injected_failures.hpp"

namespace quarvel {

namespace {
thread_local const StopToken* t_charging_run = nullptr;
thread_local uint64_t t_charged = 0;
}  // namespace

TaskEnv TaskEnv::capture() {
    return TaskEnv{current_cancel_state(), installed_environment(), t_charging_run};
}

TaskEnvScope::TaskEnvScope(const TaskEnv& env)
    : previous_charged_(std::exchange(t_charged, 0)),
      previous_charging_(std::exchange(t_charging_run, env.charging)),
      installed_(env.charging) {
    // A worker's thread-local data is made by its first task (see make_thread_locals).
    make_thread_locals();
    previous_cancel_ = install_cancel_state(env.cancel);
    if (env.environment) environment_.emplace(*env.environment);
}

TaskEnvScope::~TaskEnvScope() {
    const uint64_t task_charged = t_charged;
    const bool same_run = installed_ != nullptr && installed_ == previous_charging_;
    environment_.reset();
    restore_cancel_state(std::move(previous_cancel_));
    t_charging_run = previous_charging_;
    t_charged = previous_charged_ + (same_run ? task_charged : 0);
}

namespace pool {
namespace {
thread_local uint64_t handoff_count = 0;
}  // namespace

ChargeScope::ChargeScope(const StopToken& run)
    : previous_run_(std::exchange(t_charging_run, &run)), previous_charged_(std::exchange(t_charged, 0)) {}

ChargeScope::~ChargeScope() {
    t_charging_run = previous_run_;
    t_charged = previous_charged_;
}

void add_charged(uint64_t n) noexcept { t_charged += n; }

uint64_t take_charged() noexcept { return std::exchange(t_charged, 0); }

uint64_t charged() noexcept { return t_charged; }

uint64_t handoffs() { return handoff_count; }
void count_handoff() { ++handoff_count; }

namespace {
InjectedFailures g_failing_group_waits;
}  // namespace

void detail::pass_group_wait() { g_failing_group_waits.pass(); }

void fail_group_waits_for_tests(uint32_t count) noexcept { g_failing_group_waits.arm(count); }

void detail::require_group_live() {
    if (tbb::is_current_task_group_canceling()) throw PassAbandoned();
}

namespace {

// The frees handed to release_later that have not finished. What waits for its turn is held here, not only
// by the queued task: the pool keeps its tasks in memory of its own, which a leak check does not read, so
// an object held by a task alone would be reported as leaked while it waits.
struct LaterReleases {
    std::mutex mutex;
    std::condition_variable finished;
    std::list<std::shared_ptr<const void>> queued;
    size_t pending = 0;
};

LaterReleases& later_releases() {
    // Never destroyed: a free may still be queued while the process's statics go.
    static LaterReleases* const releases = new LaterReleases();
    return *releases;
}

// The frees run in an arena of their own, at low priority: a request's thread that waits for its parallel
// work takes further tasks of its own arena while it waits, and would otherwise take the frees it handed off.
// The arena asks for a worker only where the pool may have one: on a single core (an affinity mask of one, or
// a host that allows one thread) its one slot is reserved, so making it asks for none (asking past a limit of
// no workers has the pool print a warning to the host's standard error), and a free enqueued there still gets
// the one worker the pool lends to enqueued work.
tbb::task_arena& release_arena() {
    // Never destroyed, as above.
    static tbb::task_arena* const arena = new tbb::task_arena(
        1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1 ? 0 : 1,
        tbb::task_arena::priority::low);
    return *arena;
}

}  // namespace

void release_later(std::shared_ptr<const void> doomed) {
    if (!doomed) return;
    count_handoff();
    LaterReleases& releases = later_releases();
    std::list<std::shared_ptr<const void>>::iterator at;
    {
        const std::lock_guard lock(releases.mutex);
        at = releases.queued.insert(releases.queued.end(), std::move(doomed));
        ++releases.pending;
    }
    release_arena().enqueue([at, &releases] {
        // Taken out under the lock and freed outside it (from here on the free's own stack holds it).
        std::shared_ptr<const void> mine;
        {
            const std::lock_guard lock(releases.mutex);
            mine = std::move(*at);
            releases.queued.erase(at);
        }
        mine.reset();
        const std::lock_guard lock(releases.mutex);
        if (--releases.pending == 0) releases.finished.notify_all();
    });
}

void wait_for_releases() {
    LaterReleases& releases = later_releases();
    std::unique_lock lock(releases.mutex);
    releases.finished.wait(lock, [&] { return releases.pending == 0; });
}

size_t concurrency() {
    const int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<size_t>(n);
}

}  // namespace pool
}  // namespace quarvel
