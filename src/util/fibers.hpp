// Tasks that take turns on one thread: each runs on a stack of its own until it has to wait for a
// descriptor or a time, and the thread then runs another. One poll over everything the waiting tasks wait
// for tells which may go on. Tasks that spend their time waiting (for git children, above all) so run side
// by side without a thread each and without holding a worker of the pool.
//
// A task gives up its turn only inside wait_ready and only where that is safe: at the level of the pool it
// started at (never inside a pool task it runs while it waits for its own parallel work, nor while the pool
// runs another task on its stack) and never while an exception is thrown or handled. Anywhere else
// wait_ready is poll(2) itself, and the other tasks wait until this one waits where it may: a task must not
// wait there for what another task of the thread is to do (the asker of a question it asks too, see
// RequestServices::answer_once, is one).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace quarvel::fibers {

// Runs every task to its end, taking turns on the calling thread, and returns when all have ended. What a
// task throws ends it and is dropped. Called from a task that may give up its turn, the new tasks take turns
// with the running ones and the calling task waits for them; called anywhere else, they take turns among
// themselves. A task that cannot be given a stack (the process is short of memory) runs on the calling
// thread once the others have ended.
void run_taking_turns(std::span<const std::function<void()>> tasks);

// poll(2) over `fds` for at most `timeout` (negative: no bound), for code that may run as such a task: where
// the caller may give up its turn, the thread runs the other tasks until one of `fds` is ready or the time
// has passed, and the result is poll's (the number of descriptors with events, 0 when the time passed, -1
// with errno when the poll failed). Elsewhere it is poll itself.
[[nodiscard]] int wait_ready(std::span<pollfd> fds, std::chrono::milliseconds timeout);

// Whether the caller runs as a task that may give up its turn here (wait_ready then lets the others run).
[[nodiscard]] bool may_give_turn() noexcept;

// How many tasks have been given a stack of their own on the calling thread (for tests and diagnostics).
[[nodiscard]] uint64_t fibers_started_here() noexcept;

}  // namespace quarvel::fibers
