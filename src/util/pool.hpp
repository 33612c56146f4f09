// The one way into the process-wide work-stealing pool. Every piece of work handed to the pool runs under
// the state of the request that handed it over (its cancel state, environment and charged run), installed
// for the task and restored after it, so a worker that steals another request's task in the middle of
// one of its own comes back to what it had. Nothing else in the engine calls the pool directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "util/environment.hpp"
#include "util/stop_token.hpp"

namespace quarvel {

// The request state a pooled task carries, captured on the thread that hands the work over.
struct TaskEnv {
    CancelStatePtr cancel;
    // The request environment installed on the handing thread (none outside any request).
    std::optional<EnvironmentSnapshot> environment = std::nullopt;
    // The run whose edges the handing thread charges (see pool::ChargeScope), none outside a builder job.
    const StopToken* charging = nullptr;

    [[nodiscard]] static TaskEnv capture();
};

// Installs a TaskEnv for its lifetime. The thread's previous cancel state, environment, charged run and
// charged-contribution count are saved and put back on exit. The task starts with no charges; what it
// charges is added back to the saved count when it ran for the same charged run (the caller's thread running
// its own work), and dropped otherwise.
class TaskEnvScope {
public:
    explicit TaskEnvScope(const TaskEnv& env);
    ~TaskEnvScope();
    TaskEnvScope(const TaskEnvScope&) = delete;
    TaskEnvScope& operator=(const TaskEnvScope&) = delete;

private:
    CancelStatePtr previous_cancel_;
    uint64_t previous_charged_ = 0;
    const StopToken* previous_charging_ = nullptr;
    const StopToken* installed_ = nullptr;
    std::optional<EnvironmentScope> environment_;
};

namespace pool {

// The edge contributions a builder job charges through its polls (edges/charging_poll.hpp), counted for the
// job's thread, so that the job can take back what it charged beyond its distinct edges. The scope makes
// `run` the run the thread charges for, from no charges, and puts back the thread's run and count at its end
// (a job nested in another on the same thread, by work stealing, leaves the outer job's count as it was).
class ChargeScope {
public:
    explicit ChargeScope(const StopToken& run);
    ~ChargeScope();
    ChargeScope(const ChargeScope&) = delete;
    ChargeScope& operator=(const ChargeScope&) = delete;

private:
    const StopToken* previous_run_;
    uint64_t previous_charged_;
};
// Adds to the count of the thread's charged run.
void add_charged(uint64_t n) noexcept;
// The thread's count, which starts again from none.
[[nodiscard]] uint64_t take_charged() noexcept;
// The thread's count, left as it is.
[[nodiscard]] uint64_t charged() noexcept;

// Threads the pool may use for this caller (at least 1).
[[nodiscard]] size_t concurrency();

// How many times the calling thread has handed work to the pool through this helper. The test suite
// reads it to tell which tests run work on other threads (those are built again under ThreadSanitizer).
[[nodiscard]] uint64_t handoffs();
void count_handoff();

// body(i) for every i in [0, n), in parallel.
template <class F>
void parallel_for(size_t n, F&& body) {
    if (n == 0) return;
    count_handoff();
    const TaskEnv env = TaskEnv::capture();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        TaskEnvScope scope(env);
        for (size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

// body(begin, end) over chunks of [0, n) of at least `grain` items (the last may be shorter).
template <class F>
void parallel_chunks(size_t n, size_t grain, F&& body) {
    if (n == 0) return;
    count_handoff();
    const TaskEnv env = TaskEnv::capture();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain < 1 ? 1 : grain),
                      [&](const tbb::blocked_range<size_t>& r) {
                          TaskEnvScope scope(env);
                          body(r.begin(), r.end());
                      });
}

// Runs every callable, in parallel, and returns when all are done.
template <class... F>
void invoke(F&&... fns) {
    count_handoff();
    const TaskEnv env = TaskEnv::capture();
    tbb::parallel_invoke([&env, &fns] {
        TaskEnvScope scope(env);
        fns();
    }...);
}

// Unstable parallel sort. The comparator must be a strict total order on the values (break ties in full),
// or the result depends on the schedule.
template <class It, class Cmp>
void sort(It first, It last, Cmp cmp) {
    count_handoff();
    tbb::parallel_sort(first, last, cmp);
}

// A group of tasks that may be added one by one; wait() returns when all are done and rethrows what a task
// threw. The destructor waits too, and drops what a task threw: it runs when the group was waited for
// already, or while an exception leaves the scope (one that wait() rethrew, a failed allocation).
class TaskGroup {
public:
    TaskGroup() : env_(TaskEnv::capture()) {}
    ~TaskGroup() {
        try {
            group_.wait();
        } catch (...) {
        }
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class F>
    void run(F&& fn) {
        count_handoff();
        group_.run([this, task = std::forward<F>(fn)] {
            TaskEnvScope scope(env_);
            task();
        });
    }
    void wait() { group_.wait(); }

private:
    TaskEnv env_;
    tbb::task_group group_;
};

// Frees what `doomed` holds on the pool while the caller goes on (a request that answers before it frees
// what it built). Nothing waits for it but wait_for_releases; the free runs without a request's state.
void release_later(std::shared_ptr<const void> doomed);
// The same for a value: `built` is moved to the heap and freed there (what is left in `built` is empty).
template <class T>
void release_later_moved(T&& built) {
    release_later(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(built)));
}
// Returns once every free handed to release_later has finished (the module calls it before the process
// ends, so that no free runs while the process's own objects go).
void wait_for_releases();

// Runs fn so that a thread waiting inside it only takes work spawned inside it (for once-cells and locks
// held across a nested parallel call).
template <class F>
decltype(auto) isolate(F&& fn) {
    return tbb::this_task_arena::isolate(std::forward<F>(fn));
}

}  // namespace pool
}  // namespace quarvel
