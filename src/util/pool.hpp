// The one way into the work-stealing pool. Every piece of work handed to the pool runs under the state of the
// request that handed it over (its cancel state, environment and charged run), installed for the task and
// restored after it, so a worker that steals another request's task in the middle of one of its own comes
// back to what it had. Nothing else in the engine calls the pool directly.
//
// The pool's workers are threads of its own, started the first time work is handed over, on the handing
// thread, where a thread that cannot be started (no address space left for its stack) is caught: the pool
// is then the threads that did start, and tries again for the others later. They work in an arena of the
// pool's library to which the library itself lends no thread, so work handed over never has the library
// start a thread: the library ends the process when it cannot start one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/collaborative_call_once.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "util/environment.hpp"
#include "util/fork_guard.hpp"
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

// Starts the pool's threads now, unless they run already: a request's entry calls it first, while the address
// space still has room for them. A thread that cannot be started is left out, as at the first work.
void start() noexcept;


// Whether a thread that has not handed work over yet may: false in a forked child of a process that had used
// the pool, where the work runs serially on the thread that asks (a request there stays on its caller's thread).
[[nodiscard]] bool takes_new_threads() noexcept;

// Threads the pool may use for this caller (at least 1): the pool's threads and the caller's.
[[nodiscard]] size_t concurrency();

// How many times the calling thread has handed work to the pool through this helper. The test suite
// reads it to tell which tests run work on other threads (those are built again under ThreadSanitizer).
[[nodiscard]] uint64_t handoffs();
void count_handoff();

// A pass is complete or abandoned. When the task group a helper runs in is cancelled (a sibling task failed:
// a failed allocation, any throw), the parts of the helper's pass that had not begun are never run, and the
// pool itself returns as if the pass were done. Each helper below then throws PassAbandoned instead, so that
// no caller reads what a part never wrote. The failure that cancelled the group is what the group's owner
// gets from its wait, and what a cancelled task throws after it is dropped; a pass cut short by a failure
// that the pool had no memory left to keep throws PassAbandoned up to the request.
class PassAbandoned : public std::runtime_error {
public:
    PassAbandoned() : std::runtime_error("a parallel pass was abandoned: its task group was cancelled") {}
};

namespace detail {
// True in a forked child of a process that had used the pool's library: the child has none of the threads
// that worked in it, and its copied state may have been taken half-way by one of them. There every helper
// below runs its work on the calling thread, in order, and nothing touches the library.
[[nodiscard]] bool serial() noexcept;
// Marks the calling thread as running pool work on its own stack (serially) for its lifetime: current_level
// tells it apart as it tells a task of the pool apart.
class SerialScope {
public:
    SerialScope() noexcept;
    ~SerialScope();
    SerialScope(const SerialScope&) = delete;
    SerialScope& operator=(const SerialScope&) = delete;
};
[[nodiscard]] const void* serial_level() noexcept;
// Notes that the process used the pool's library (its forked children then run their work serially).
void note_library_used() noexcept;

// Runs fn in the pool's arena, from a thread outside it (waiting for a place when every place the arena
// keeps for callers is taken), or where it stands on a thread already in it.
class Entry {
public:
    Entry();
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The pool's arena, or none when the caller's own arena runs the work (see CallersArenaForTests).
    [[nodiscard]] tbb::task_arena* arena() const noexcept { return arena_; }

private:
    tbb::task_arena* arena_ = nullptr;
};
// Marks the calling thread as working in the pool's arena for its lifetime.
class InsideScope {
public:
    InsideScope() noexcept;
    ~InsideScope();
    InsideScope(const InsideScope&) = delete;
    InsideScope& operator=(const InsideScope&) = delete;
};
[[nodiscard]] bool inside() noexcept;

template <class F>
decltype(auto) in_pool(F&& fn) {
    if (inside()) return fn();
    Entry entry;
    if (entry.arena() == nullptr) return fn();
    return entry.arena()->execute([&fn]() -> decltype(auto) {
        InsideScope scope;
        return fn();
    });
}

// A task group whose count is put back when a task could not be made or handed over (no memory left): the
// library raises the count first and leaves it raised then, and every wait for the group would never end.
class Group : public tbb::task_group {
public:
    template <class F>
    void run_whole(F&& fn) {
        try {
            tbb::detail::d1::task* const task = prepare_task(std::forward<F>(fn));
            tbb::detail::d1::spawn(*task, context());
        } catch (...) {
            m_wait_ctx.release();
            throw;
        }
    }
};

// The smallest part a pass of n items is cut into: the arena keeps places for many callers, and its
// library cuts a range by the places, not by the threads that work there.
[[nodiscard]] size_t part_size(size_t n, size_t grain);

// How many parts of one pass ran to their end (a part that threw is not counted: its throw is rethrown, or
// dropped in a group already cancelled).
class PartsDone {
public:
    void add(size_t parts) noexcept { done_.fetch_add(parts, std::memory_order_relaxed); }
    // Called once the pool returned (every part that began has ended): throws PassAbandoned unless all
    // `parts` ran.
    void require(size_t parts) const {
        if (done_.load(std::memory_order_relaxed) != parts) throw PassAbandoned();
    }

private:
    std::atomic<size_t> done_{0};
};
// Throws PassAbandoned when the task group of the calling task has been cancelled.
void require_group_live();
// Where a group's wait fails as if no memory were left, when a test armed it (fail_group_waits_for_tests).
void pass_group_wait();
}  // namespace detail

// body(i) for every i in [0, n), in parallel. Throws PassAbandoned when its group was cancelled before every
// body ran (see above).
template <class F>
void parallel_for(size_t n, F&& body) {
    if (n == 0) return;
    count_handoff();
    const TaskEnv env = TaskEnv::capture();
    if (detail::serial()) {
        const detail::SerialScope serial;
        const TaskEnvScope scope(env);
        for (size_t i = 0; i != n; ++i) body(i);
        return;
    }
    detail::PartsDone done;
    detail::in_pool([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, detail::part_size(n, 1)),
                          [&](const tbb::blocked_range<size_t>& r) {
                              TaskEnvScope scope(env);
                              for (size_t i = r.begin(); i != r.end(); ++i) body(i);
                              done.add(r.size());
                          });
    });
    done.require(n);
}

// body(begin, end) over chunks of [0, n) of at least `grain` items (the last may be shorter). Throws
// PassAbandoned when its group was cancelled before every chunk ran.
template <class F>
void parallel_chunks(size_t n, size_t grain, F&& body) {
    if (n == 0) return;
    count_handoff();
    const TaskEnv env = TaskEnv::capture();
    if (detail::serial()) {
        const detail::SerialScope serial;
        const TaskEnvScope scope(env);
        const size_t part = detail::part_size(n, grain);
        for (size_t begin = 0; begin < n; begin += part) body(begin, std::min(n, begin + part));
        return;
    }
    detail::PartsDone done;
    detail::in_pool([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, detail::part_size(n, grain)),
                          [&](const tbb::blocked_range<size_t>& r) {
                              TaskEnvScope scope(env);
                              body(r.begin(), r.end());
                              done.add(r.size());
                          });
    });
    done.require(n);
}

// Runs every callable, in parallel, and returns when all are done. Throws PassAbandoned when its group was
// cancelled before every callable ran.
template <class... F>
void invoke(F&&... fns) {
    count_handoff();
    const TaskEnv env = TaskEnv::capture();
    if (detail::serial()) {
        const detail::SerialScope serial;
        const TaskEnvScope scope(env);
        (fns(), ...);
        return;
    }
    detail::PartsDone done;
    detail::in_pool([&] {
        tbb::parallel_invoke([&env, &fns, &done] {
            TaskEnvScope scope(env);
            fns();
            done.add(1);
        }...);
    });
    done.require(sizeof...(F));
}

// Unstable parallel sort. The comparator must be a strict total order on the values (break ties in full),
// or the result depends on the schedule. A sort cut short would leave the range in no order at all, so the
// sort runs whole in a task group of its own that no cancellation outside reaches; it then throws
// PassAbandoned when the group it was called in was cancelled meanwhile, as the other helpers do.
template <class It, class Cmp>
void sort(It first, It last, Cmp cmp) {
    count_handoff();
    if (detail::serial()) {
        const detail::SerialScope serial;
        std::sort(first, last, cmp);
        return;
    }
    detail::in_pool([&] {
        tbb::task_group_context own(tbb::task_group_context::isolated);
        tbb::task_group sorting(own);
        sorting.run_and_wait([&] { tbb::parallel_sort(first, last, cmp); });
    });
    detail::require_group_live();
}

// A group of tasks that may be added one by one; wait() returns when all are done and rethrows what a task
// threw, or throws PassAbandoned when the group was cancelled before every task ran (a task of the group
// threw while the group it runs in was being cancelled, or that group's cancellation reached this one). The
// destructor waits too, and drops what a task threw: it runs when the group was waited for already, or
// while an exception leaves the scope (one that wait() rethrew, a failed allocation). A caller that reads
// what the tasks wrote calls wait() first.
class TaskGroup {
public:
    TaskGroup() : env_(TaskEnv::capture()) {}
    // A wait may end by a throw before every task has ended (the pool found no memory left to keep a task's
    // failure): the destructor then cancels what has not begun and waits again, until a wait returns, so
    // that the pool's group is never left with a task still running. Left so, the group would wait itself
    // and throw what a task threw, which ends the process while a failure unwinds.
    // A group that was handed no task has nothing to wait for (the pool may not even have started).
    ~TaskGroup() {
        if (added_.load(std::memory_order_relaxed) == 0 || detail::serial()) return;
        for (;;) {
            try {
                detail::pass_group_wait();
                detail::in_pool([this] { group_.wait(); });
                return;
            } catch (...) {
                try {
                    group_.cancel();
                } catch (...) {
                }
            }
        }
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class F>
    void run(F&& fn) {
        count_handoff();
        if (detail::serial()) {
            run_here(std::forward<F>(fn));
            return;
        }
        detail::in_pool([&] {
            group_.run_whole([this, task = std::forward<F>(fn)] {
                TaskEnvScope scope(env_);
                task();
                done_.add(1);
            });
        });
        // Counted once handed over: a task that could not be handed over is no part of the group.
        added_.fetch_add(1, std::memory_order_relaxed);
    }
    void wait() {
        if (detail::serial()) {
            if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
        } else if (added_.load(std::memory_order_relaxed) != 0) {
            detail::in_pool([this] { group_.wait(); });
        }
        done_.require(added_.load(std::memory_order_relaxed));
    }

private:
    // Serially: the task runs now, on the caller's stack. What it throws is kept for wait() (which the pool
    // would rethrow there), and the tasks handed over after a failure never run, as in a cancelled group.
    template <class F>
    void run_here(F&& fn) {
        added_.fetch_add(1, std::memory_order_relaxed);
        if (failed_) return;
        try {
            const detail::SerialScope serial;
            const TaskEnvScope scope(env_);
            fn();
            done_.add(1);
        } catch (...) {
            failed_ = std::current_exception();
        }
    }

    std::exception_ptr failed_;
    TaskEnv env_;
    detail::PartsDone done_;
    std::atomic<size_t> added_{0};
    detail::Group group_;
};

// The next `count` waits of task groups fail with std::bad_alloc before they wait, as a wait does when the
// pool finds no memory left to keep a task's failure while other tasks of the group still run.
void fail_group_waits_for_tests(uint32_t count) noexcept;

// Frees what `doomed` holds on the pool while the caller goes on (a request that answers before it frees
// what it built). Nothing waits for it but wait_for_releases; the free runs without a request's state.
void release_later(std::shared_ptr<const void> doomed);
// The same for a value: `built` is moved to the heap and freed there (what is left in `built` is empty).
template <class T>
void release_later_moved(T&& built) {
    release_later(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(built)));
}
// Hands what `held` names to release_later when the scope ends with `stopped()` true, so that a stopped request
// that answers at once does not spend its road freeing a large scratch value; otherwise the value is freed in
// place, as it would have been. Declared right after the value, so that it runs before the value's own end.
template <class T, class Stopped>
class ReleasedLaterIfStopped {
public:
    ReleasedLaterIfStopped(T& held, Stopped stopped) : held_(held), stopped_(std::move(stopped)) {}
    ReleasedLaterIfStopped(const ReleasedLaterIfStopped&) = delete;
    ReleasedLaterIfStopped& operator=(const ReleasedLaterIfStopped&) = delete;
    ~ReleasedLaterIfStopped() {
        try {
            if (stopped_()) release_later_moved(std::move(held_));
        } catch (const std::bad_alloc&) {
            // No memory to hand it over: it is freed in place.
        }
    }

private:
    T& held_;
    Stopped stopped_;
};

// Once every free handed to release_later before it has run, hands the pages the C library's allocator keeps
// free back to the system, on the freeing thread. The allocator keeps what is freed for later allocations, and
// after the frees of a whole-repository build that is gigabytes the process holds and no longer uses. Only free
// pages are returned: no allocation, the host's included, is touched.
void return_freed_memory_later();
// Returns once every free handed to release_later has finished (the module calls it before the process
// ends, so that no free runs while the process's own objects go). Once the process's statics go, no free
// starts any more (the one under way ends first) and this returns at once: what is queued goes with the
// process.
void wait_for_releases();

// Which piece of the pool's work the calling thread is running, as an opaque mark: a thread that has entered
// other pool work since (its own parallel call, or a task the pool runs on its stack while it waits) shows
// another mark.
inline const void* current_level() noexcept {
    return detail::serial() ? detail::serial_level() : tbb::task::current_context();
}

// Runs fn so that a thread waiting inside it only takes work spawned inside it (for once-cells and locks
// held across a nested parallel call).
template <class F>
decltype(auto) isolate(F&& fn) {
    if (detail::serial()) return fn();
    return detail::in_pool([&fn]() -> decltype(auto) { return tbb::this_task_arena::isolate(fn); });
}

// A cell filled once, by the first thread that asks; a thread that finds it being filled helps the pool with
// the filling's parallel work instead of blocking (pool workers may wait here). A filling that throws leaves
// the cell empty: the next call fills it again. In a forked child of a process that used the pool, the cell
// is filled serially, and a filling that a thread of the parent had begun (a thread the child has not) is
// begun afresh rather than waited for.
class OnceCell {
public:
    template <class F>
    void call(F&& fill) {
        if (filled_.load(std::memory_order_acquire)) return;
        if (detail::serial()) {
            const std::lock_guard lock(serial_fill_);
            if (filled_.load(std::memory_order_acquire)) return;
            fill();
            filled_.store(true, std::memory_order_release);
            return;
        }
        detail::note_library_used();
        tbb::collaborative_call_once(shared_fill_, [&] {
            fill();
            filled_.store(true, std::memory_order_release);
        });
    }

private:
    std::atomic<bool> filled_{false};
    tbb::collaborative_once_flag shared_fill_;
    // Held across a serial fill: a child forked meanwhile fills the cell afresh.
    util::ForkFreedMutex serial_fill_;
};

// While one is alive, the helpers run their work in the arena their caller runs in, as they did before the
// pool had threads of its own: a test that runs them in a tbb::task_arena of its own chooses how many
// threads the work has.
class CallersArenaForTests {
public:
    CallersArenaForTests() noexcept;
    ~CallersArenaForTests();
    CallersArenaForTests(const CallersArenaForTests&) = delete;
    CallersArenaForTests& operator=(const CallersArenaForTests&) = delete;
};

}  // namespace pool
}  // namespace quarvel
