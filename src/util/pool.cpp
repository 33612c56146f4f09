#include "pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

#include <malloc.h>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "util/engine_thread.hpp"
#include "util/fork_guard.hpp"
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
    if (!serial() && tbb::is_current_task_group_canceling()) throw PassAbandoned();
}

namespace {

thread_local uint32_t t_inside = 0;
std::atomic<int> g_callers_arena{0};

// How many callers at once the arena keeps places for, besides the pool's own threads. A caller past them
// waits for a place: a caller the arena has no place for would have its work run by another thread, which
// has none of the caller's thread-local state.
constexpr size_t CALLER_PLACES = 64;
// A pass is cut into at most this many parts for each thread of the pool.
constexpr size_t PARTS_PER_THREAD = 32;
// How long the pool waits before it tries again to start the threads it could not start.
constexpr auto RETRY_START = std::chrono::seconds(1);

// The frees handed to release_later that have not finished, and the one thread of the pool that frees them.
// What waits for its turn is held here: a queued free is no leak.
struct LaterReleases {
    std::mutex mutex;
    std::condition_variable queued_or_finished;
    std::deque<std::shared_ptr<const void>> queued;
    size_t pending = 0;
    bool freeing_thread = false;
    bool freeing_now = false;  // a free runs outside the lock
    bool process_ending = false;  // no free starts any more
    LaterReleases* parents = nullptr;  // the parent's, in a forked child (kept reachable)

    // On the freeing thread: frees what is queued, one at a time, until the process ends.
    void free_queued() {
        for (;;) {
            std::shared_ptr<const void> mine;
            {
                std::unique_lock lock(mutex);
                queued_or_finished.wait(lock, [&] { return !queued.empty() && !process_ending; });
                mine = std::move(queued.front());
                queued.pop_front();
                freeing_now = true;
            }
            // Freed outside the lock (from here on the free's own stack holds it).
            mine.reset();
            const std::lock_guard lock(mutex);
            freeing_now = false;
            if (--pending == 0 || process_ending) queued_or_finished.notify_all();
        }
    }

    // At the process's end: no free starts from here on, and the one under way ends before this returns.
    // What is still queued goes with the process.
    void end() {
        std::unique_lock lock(mutex);
        process_ending = true;
        queued_or_finished.wait(lock, [&] { return !freeing_now; });
    }
};

// The frees handed over in this process: made on first use and never destroyed, since the freeing thread and
// a free under way may still run while the process's statics go. A forked child has not the parent's freeing
// thread, and may have been copied while it held the lock of the queue: at the fork the child forgets the
// parent's queue (what waits there goes with the copy), and its first free makes the child's own.
std::atomic<LaterReleases*> g_later_releases{nullptr};
// The parent's, forgotten by a forked child: still reachable (what its queue holds is no leak of the child).
LaterReleases* g_parents_releases = nullptr;

// Set in a forked child of a process that had used the pool's library: its arena still counts the parent's
// threads, which the child has not, a task the parent's threads had begun is never finished, and the library
// takes no thread new to the child into it. The child's helpers run their work serially from then on (and
// so do its own children).
std::atomic<bool> g_serial{false};
std::atomic<bool> g_library_used{false};
thread_local uintptr_t t_serial_depth = 0;

void forget_parents_releases() noexcept {
    if (g_library_used.load(std::memory_order_relaxed)) g_serial.store(true, std::memory_order_relaxed);
    if (LaterReleases* parents = g_later_releases.exchange(nullptr, std::memory_order_relaxed)) {
        parents->parents = g_parents_releases;
        g_parents_releases = parents;
    }
}

// Ends the frees when the process's statics go. A free may touch the statics of the code that built what it
// frees (the parsers' spare memory): built first, they go after this, which is built with the frees' state.
struct FreesEndAtExit {
    FreesEndAtExit() noexcept = default;
    FreesEndAtExit(const FreesEndAtExit&) = delete;
    FreesEndAtExit& operator=(const FreesEndAtExit&) = delete;
    ~FreesEndAtExit() {
        if (LaterReleases* releases = g_later_releases.load(std::memory_order_acquire)) releases->end();
    }
};

// Registered as the module is loaded, before any use of the pool or its library.
[[maybe_unused]] const bool g_forgets_at_fork = (util::at_fork_in_child(&forget_parents_releases), true);

LaterReleases& later_releases() {
    LaterReleases* made = g_later_releases.load(std::memory_order_acquire);
    if (made == nullptr) {
        auto fresh = std::make_unique<LaterReleases>();
        // Two threads may both make one: one is kept.
        if (g_later_releases.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel))
            made = fresh.release();
    }
    static const FreesEndAtExit frees_end_at_exit;
    return *made;
}

// The pool's threads and the arena they work in. The arena has a place for each thread the pool may have
// and for CALLER_PLACES callers, all kept for threads that come to it themselves: its library lends it no
// worker of its own, and so never starts a thread for its work.
class Pool {
public:
    static Pool& get() {
        // Never destroyed: its threads work until the process ends.
        detail::note_library_used();
        static Pool* const pool = new Pool();
        pool->top_up();
        return *pool;
    }

    tbb::task_arena& arena() noexcept { return arena_; }
    [[nodiscard]] size_t threads() const noexcept { return alive_.load(std::memory_order_acquire); }

    // The places are counted without a lock: a forked child may have been copied while another thread of
    // its parent took or gave one back (that place stays taken in the child).
    void take_place() {
        size_t free = free_places_.load(std::memory_order_acquire);
        for (;;) {
            if (free == 0) {
                free_places_.wait(0, std::memory_order_acquire);
                free = free_places_.load(std::memory_order_acquire);
            } else if (free_places_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
                return;
            }
        }
    }
    void give_place() noexcept {
        free_places_.fetch_add(1, std::memory_order_acq_rel);
        free_places_.notify_one();
    }

private:
    Pool()
        : wanted_(wanted_threads()),
          stack_bytes_(tbb::global_control::active_value(tbb::global_control::thread_stack_size)),
          arena_(static_cast<int>(wanted_ + CALLER_PLACES), static_cast<unsigned>(wanted_ + CALLER_PLACES)),
          free_places_(CALLER_PLACES) {
        arena_.initialize();
    }

    // One thread for each core the process may use besides the caller's, within a limit the host set on the
    // library's threads.
    static size_t wanted_threads() {
        const int cores = tbb::info::default_concurrency();
        const size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        const size_t usable = std::min<size_t>(cores < 1 ? 1 : static_cast<size_t>(cores), limit < 1 ? 1 : limit);
        return usable - 1;
    }

    // Starts the threads that are missing (all of them the first time), and the freeing thread. A thread
    // that cannot be started ends the attempt until RETRY_START has passed.
    void top_up() {
        if (started_all_.load(std::memory_order_acquire)) return;
        const std::unique_lock lock(start_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_try_) return;
        try {
            LaterReleases& releases = later_releases();
            if (!releases.freeing_thread) {
                start_detached_with_stack(stack_bytes_, [&releases] { releases.free_queued(); });
                const std::lock_guard releases_lock(releases.mutex);
                releases.freeing_thread = true;
            }
            while (alive_.load(std::memory_order_relaxed) < wanted_) {
                alive_.fetch_add(1, std::memory_order_acq_rel);
                try {
                    start_detached_with_stack(stack_bytes_, [this] { work(); });
                } catch (...) {
                    alive_.fetch_sub(1, std::memory_order_acq_rel);
                    throw;
                }
            }
            started_all_.store(true, std::memory_order_release);
        } catch (...) {
            next_try_ = now + RETRY_START;
        }
    }

    // On a thread of the pool: takes the arena's work until the process ends. A group that is never waited
    // out keeps the thread in the arena; its wait takes every task the arena is given.
    void work() {
        try {
            tbb::task_group_context own(tbb::task_group_context::isolated);
            tbb::task_group kept(own);
            tbb::task_handle never_run = kept.defer([] {});
            arena_.execute([&] {
                detail::InsideScope scope;
                kept.wait();
            });
        } catch (...) {
        }
        // Only a failure to enter the arena ends the thread; another may be started in its place.
        alive_.fetch_sub(1, std::memory_order_acq_rel);
        started_all_.store(false, std::memory_order_release);
    }

    const size_t wanted_;
    const size_t stack_bytes_;
    tbb::task_arena arena_;
    std::atomic<size_t> alive_{0};
    std::atomic<bool> started_all_{false};
    // Held while threads start; a forked child does not wait for its parent's starting.
    util::ForkFreedMutex start_mutex_;
    std::chrono::steady_clock::time_point next_try_{};
    std::atomic<size_t> free_places_;
};

}  // namespace

bool detail::serial() noexcept { return g_serial.load(std::memory_order_relaxed); }
void detail::note_library_used() noexcept {
    if (!g_library_used.load(std::memory_order_relaxed)) g_library_used.store(true, std::memory_order_relaxed);
}
detail::SerialScope::SerialScope() noexcept { ++t_serial_depth; }
detail::SerialScope::~SerialScope() { --t_serial_depth; }
// An opaque mark of how deep the thread is in serial pool work (never a context of the library's).
const void* detail::serial_level() noexcept { return reinterpret_cast<const void*>(t_serial_depth); }

detail::Entry::Entry() {
    if (g_callers_arena.load(std::memory_order_acquire) > 0) return;
    Pool& pool = Pool::get();
    pool.take_place();
    arena_ = &pool.arena();
}

detail::Entry::~Entry() {
    if (arena_ != nullptr) Pool::get().give_place();
}

detail::InsideScope::InsideScope() noexcept { ++t_inside; }
detail::InsideScope::~InsideScope() { --t_inside; }
bool detail::inside() noexcept { return t_inside > 0; }

size_t detail::part_size(size_t n, size_t grain) {
    const size_t most_parts = PARTS_PER_THREAD * concurrency();
    return std::max<size_t>(grain < 1 ? 1 : grain, (n + most_parts - 1) / most_parts);
}

CallersArenaForTests::CallersArenaForTests() noexcept { g_callers_arena.fetch_add(1, std::memory_order_acq_rel); }
CallersArenaForTests::~CallersArenaForTests() { g_callers_arena.fetch_sub(1, std::memory_order_acq_rel); }

void release_later(std::shared_ptr<const void> doomed) {
    if (!doomed) return;
    count_handoff();
    LaterReleases& releases = later_releases();
    if (g_callers_arena.load(std::memory_order_acquire) == 0 && !detail::serial()) {
        try {
            // Starts the freeing thread with the pool's, when this is the first work handed over.
            static_cast<void>(Pool::get());
        } catch (...) {
        }
    }
    {
        const std::lock_guard lock(releases.mutex);
        if (releases.freeing_thread) {
            try {
                releases.queued.push_back(std::move(doomed));
                ++releases.pending;
            } catch (const std::bad_alloc&) {
                // Not queued (`doomed` still holds it): freed below.
            }
        }
    }
    if (!doomed) {
        releases.queued_or_finished.notify_all();
        return;
    }
    // No thread to free it (none could be started yet): the caller frees it now.
    doomed.reset();
}

void return_freed_memory_later() {
    // Queued as a free of its own, so that it runs after the frees queued before it.
    static const char mark = 0;
    try {
        release_later(std::shared_ptr<const void>(&mark, [](const void*) {
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
        }));
    } catch (const std::bad_alloc&) {
        // No memory to queue it: the freed pages stay with the allocator.
    }
}

void wait_for_releases() {
    LaterReleases& releases = later_releases();
    std::unique_lock lock(releases.mutex);
    releases.queued_or_finished.wait(lock, [&] { return releases.pending == 0 || releases.process_ending; });
}

bool takes_new_threads() noexcept { return !detail::serial(); }

void start() noexcept {
    if (g_callers_arena.load(std::memory_order_acquire) > 0 || detail::serial()) return;
    try {
        static_cast<void>(Pool::get());
    } catch (...) {
        // No memory for the pool's own state: the first work tries again.
    }
}

size_t concurrency() {
    if (detail::serial()) return 1;
    if (g_callers_arena.load(std::memory_order_acquire) > 0) {
        const int n = tbb::this_task_arena::max_concurrency();
        return n < 1 ? 1 : static_cast<size_t>(n);
    }
    return Pool::get().threads() + 1;
}

}  // namespace pool
}  // namespace quarvel
