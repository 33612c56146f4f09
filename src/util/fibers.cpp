#include "util/fibers.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "util/pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quarvel::fibers {
namespace {

using TurnClock = std::chrono::steady_clock;

// The stack of a task: room for what waiting for git asks (spawning, reading pipes, the pool's own waits for
// the task's parallel work); only the pages a task touches take memory.
constexpr size_t TURN_STACK_BYTES = size_t{2} << 20;

// The sanitizers are told of every switch between stacks, so that they follow the task that runs.
void before_switch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                   [[maybe_unused]] size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}
void after_switch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** from_bottom,
                  [[maybe_unused]] size_t* from_size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, from_bottom, from_size);
#endif
}
void* current_thread_fiber() noexcept {
#if defined(__SANITIZE_THREAD__)
    return __tsan_get_current_fiber();
#else
    return nullptr;
#endif
}
void* new_thread_fiber() noexcept {
#if defined(__SANITIZE_THREAD__)
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}
void end_thread_fiber([[maybe_unused]] void* fiber) noexcept {
#if defined(__SANITIZE_THREAD__)
    if (fiber) __tsan_destroy_fiber(fiber);
#endif
}

// Saves the running context in `from` and goes on in `to`, which the thread sanitizer follows as its fiber
// `to_fiber`; returns when `from` is resumed. (swapcontext does the same, but the address sanitizer warns at
// its first use whether or not it is told of the switches.) Nothing between the thread sanitizer's switch and
// the jump may be instrumented: it would be counted on the other stack.
__attribute__((noinline, no_sanitize("thread"))) void switch_context(ucontext_t& from, const ucontext_t& to,
                                                                     [[maybe_unused]] void* to_fiber) noexcept {
    volatile bool resumed = false;
    ::getcontext(&from);
    if (resumed) return;
    resumed = true;
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to_fiber, 0);
#endif
    ::setcontext(&to);
}

// Goes on in `to` for good (a task that has ended).
[[noreturn]] __attribute__((noinline, no_sanitize("thread"))) void leave_for(const ucontext_t& to,
                                                                            [[maybe_unused]] void* to_fiber) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to_fiber, 0);
#endif
    ::setcontext(&to);
    std::abort();
}

struct TurnLoop;

// A task with a stack of its own, and what it waits for while another runs.
struct Turn {
    const std::function<void()>* task = nullptr;
    size_t* pending = nullptr;  // the unfinished tasks of the call that started it
    TurnLoop* loop = nullptr;
    void* mapping = nullptr;  // a guard page, then the stack
    size_t mapped = 0;
    ucontext_t context{};
    bool started = false;
    bool finished = false;
    // The pool's level the task started at: it gives up its turn only there.
    const void* pool_level = nullptr;
    // What it waits for: descriptors and a time, or the end of the tasks it started (their count).
    std::span<pollfd> fds;
    std::optional<TurnClock::time_point> wake_at;
    const size_t* joins = nullptr;
    int ready = 0;
    int poll_error = 0;
    void* fake_stack = nullptr;
    void* thread_fiber = nullptr;

    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (mapping) {
#if defined(__SANITIZE_ADDRESS__)
            ASAN_UNPOISON_MEMORY_REGION(mapping, mapped);
#endif
            ::munmap(mapping, mapped);
        }
        end_thread_fiber(thread_fiber);
    }

    [[nodiscard]] char* stack_bottom() const noexcept { return static_cast<char*>(mapping) + (mapped - TURN_STACK_BYTES); }
};

// The tasks that take turns on a thread, and the thread's own context, to which each returns when it waits.
struct TurnLoop {
    std::vector<std::unique_ptr<Turn>> turns;
    ucontext_t home{};
    void* home_fake_stack = nullptr;
    const void* home_bottom = nullptr;
    size_t home_size = 0;
    void* home_thread_fiber = nullptr;
    Turn* running = nullptr;
    std::vector<pollfd> polled;
    std::vector<std::pair<Turn*, size_t>> polled_for;
};

thread_local TurnLoop* t_loop = nullptr;
thread_local uint64_t t_turns_started = 0;

// The running task, when it may give up its turn where the caller stands.
Turn* turn_that_may_wait() noexcept {
    TurnLoop* loop = t_loop;
    if (!loop || !loop->running) return nullptr;
    Turn* turn = loop->running;
    // Inside a pool task (one of its own parallel work, or another the pool runs on its stack while it waits)
    // the pool's state of the thread belongs to that task: switching away would hand it to another.
    if (pool::current_level() != turn->pool_level) return nullptr;
    // The exception being thrown or handled is the thread's, not the task's.
    if (std::uncaught_exceptions() != 0 || std::current_exception()) return nullptr;
    return turn;
}

[[noreturn]] void turn_entry() noexcept {
    TurnLoop* loop = t_loop;
    Turn* turn = loop->running;
    after_switch(nullptr, &loop->home_bottom, &loop->home_size);
    turn->pool_level = pool::current_level();
    try {
        (*turn->task)();
    } catch (...) {
    }
    turn->finished = true;
    before_switch(nullptr, loop->home_bottom, loop->home_size);
    leave_for(loop->home, loop->home_thread_fiber);
}

// Switches from the loop to the task until it waits or ends.
void resume(TurnLoop& loop, Turn& turn) noexcept {
    loop.running = &turn;
    turn.started = true;
    before_switch(&loop.home_fake_stack, turn.stack_bottom(), TURN_STACK_BYTES);
    switch_context(loop.home, turn.context, turn.thread_fiber);
    after_switch(loop.home_fake_stack, nullptr, nullptr);
    loop.running = nullptr;
    if (turn.finished) --*turn.pending;
}

// Switches from the task back to the loop, until the loop resumes it.
void give_turn(Turn& turn) noexcept {
    TurnLoop& loop = *turn.loop;
    before_switch(&turn.fake_stack, loop.home_bottom, loop.home_size);
    switch_context(turn.context, loop.home, loop.home_thread_fiber);
    after_switch(turn.fake_stack, &loop.home_bottom, &loop.home_size);
}

// A task ready to start on a stack of its own in `loop`; none when there is no memory for it.
std::unique_ptr<Turn> make_turn(TurnLoop& loop, const std::function<void()>& task, size_t& pending) noexcept {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const size_t guard = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
    std::unique_ptr<Turn> turn(new (std::nothrow) Turn);
    if (!turn) return nullptr;
    void* mapping = ::mmap(nullptr, guard + TURN_STACK_BYTES, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    turn->mapping = mapping;
    turn->mapped = guard + TURN_STACK_BYTES;
    // The lowest page stays unmapped for access: a task that overruns its stack faults there instead of
    // writing over other memory.
    if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::getcontext(&turn->context) != 0) return nullptr;
    turn->context.uc_stack.ss_sp = turn->stack_bottom();
    turn->context.uc_stack.ss_size = TURN_STACK_BYTES;
    turn->context.uc_link = nullptr;
    ::makecontext(&turn->context, reinterpret_cast<void (*)()>(&turn_entry), 0);
    turn->task = &task;
    turn->pending = &pending;
    turn->loop = &loop;
    turn->thread_fiber = new_thread_fiber();
    return turn;
}

// Gives each task a stack in `loop`, counting them in `pending`; returns how many were given one (the first
// that cannot be and those after it are not).
size_t add_turns(TurnLoop& loop, std::span<const std::function<void()>> tasks, size_t& pending) noexcept {
    size_t given = 0;
    for (const std::function<void()>& task : tasks) {
        std::unique_ptr<Turn> turn = make_turn(loop, task, pending);
        if (!turn) break;
        try {
            loop.turns.push_back(std::move(turn));
        } catch (const std::bad_alloc&) {
            break;
        }
        ++pending;
        ++given;
        ++t_turns_started;
    }
    return given;
}

// Whether the loop should resume the task now.
bool due(const Turn& turn, TurnClock::time_point now) noexcept {
    if (turn.finished) return false;
    if (!turn.started) return true;
    if (turn.joins) return *turn.joins == 0;
    return turn.ready != 0 || turn.poll_error != 0 || (turn.wake_at && now >= *turn.wake_at);
}

// One poll over every descriptor the waiting tasks wait for, bounded by the earliest time one of them waits
// until (none at all when a task may run at once); what it finds is handed to the tasks.
void poll_waiting(TurnLoop& loop) noexcept {
    const TurnClock::time_point now = TurnClock::now();
    std::optional<TurnClock::time_point> earliest;
    bool at_once = false;
    loop.polled.clear();
    loop.polled_for.clear();
    try {
        for (const std::unique_ptr<Turn>& turn : loop.turns) {
            if (turn->finished) continue;
            if (due(*turn, now)) {
                at_once = true;
                continue;
            }
            if (turn->joins) continue;
            for (size_t i = 0; i < turn->fds.size(); ++i) {
                loop.polled.push_back(pollfd{turn->fds[i].fd, turn->fds[i].events, 0});
                loop.polled_for.emplace_back(turn.get(), i);
            }
            if (turn->wake_at && (!earliest || *turn->wake_at < *earliest)) earliest = turn->wake_at;
        }
    } catch (const std::bad_alloc&) {
        // No room to gather what they wait for: each waiting task learns that its wait failed.
        for (const std::unique_ptr<Turn>& turn : loop.turns)
            if (!turn->finished && !turn->joins && turn->started) turn->poll_error = ENOMEM;
        return;
    }
    int timeout = -1;
    if (at_once) {
        timeout = 0;
    } else if (earliest) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    const int found = ::poll(loop.polled.data(), loop.polled.size(), timeout);
    if (found < 0) {
        if (errno == EINTR) return;  // nothing was reported: the next round polls again
        const int error = errno;
        for (const auto& [turn, index] : loop.polled_for) turn->poll_error = error;
        return;
    }
    for (size_t k = 0; k < loop.polled.size() && found > 0; ++k) {
        if (loop.polled[k].revents == 0) continue;
        auto [turn, index] = loop.polled_for[k];
        turn->fds[index].revents = loop.polled[k].revents;
        ++turn->ready;
    }
}

// Runs the loop's tasks until `pending` (the calling call's own) is none: each task whose wait is over runs
// until it waits again, then one poll tells which may go on.
void run_loop(TurnLoop& loop, const size_t& pending) noexcept {
    while (pending > 0) {
        const TurnClock::time_point now = TurnClock::now();
        // A task started now is added at the end and runs in this round too.
        for (size_t i = 0; i < loop.turns.size(); ++i) {
            Turn* turn = loop.turns[i].get();
            if (due(*turn, now)) resume(loop, *turn);
        }
        std::erase_if(loop.turns, [](const std::unique_ptr<Turn>& turn) { return turn->finished; });
        if (pending == 0) break;
        poll_waiting(loop);
    }
}

}  // namespace

void run_taking_turns(std::span<const std::function<void()>> tasks) {
    if (tasks.empty()) return;
    size_t pending = 0;
    size_t given = 0;
    if (Turn* caller = turn_that_may_wait()) {
        // The new tasks take turns with the running ones; the caller waits until they have ended.
        given = add_turns(*caller->loop, tasks, pending);
        if (pending > 0) {
            caller->joins = &pending;
            give_turn(*caller);
            caller->joins = nullptr;
        }
    } else {
        TurnLoop loop;
        loop.home_thread_fiber = current_thread_fiber();
        TurnLoop* const outer = std::exchange(t_loop, &loop);
        given = add_turns(loop, tasks, pending);
        // The pool work the tasks hand over while they run is all a task's stack takes from the pool.
        if (pending > 0) pool::isolate([&] { run_loop(loop, pending); });
        t_loop = outer;
    }
    for (const std::function<void()>& task : tasks.subspan(given)) {
        try {
            task();
        } catch (...) {
        }
    }
}

int wait_ready(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
    Turn* turn = turn_that_may_wait();
    if (!turn) {
        const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
        return ::poll(fds.data(), fds.size(), ms);
    }
    for (pollfd& p : fds) p.revents = 0;
    turn->fds = fds;
    turn->ready = 0;
    turn->poll_error = 0;
    if (timeout.count() >= 0) turn->wake_at = TurnClock::now() + timeout;
    give_turn(*turn);
    turn->fds = {};
    turn->wake_at.reset();
    if (turn->poll_error != 0) {
        errno = turn->poll_error;
        turn->poll_error = 0;
        return -1;
    }
    return std::exchange(turn->ready, 0);
}

bool may_give_turn() noexcept { return turn_that_may_wait() != nullptr; }

uint64_t fibers_started_here() noexcept { return t_turns_started; }

}  // namespace quarvel::fibers
