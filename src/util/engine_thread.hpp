// The threads the engine starts besides the pool's workers (the batch reader's worker, the feeders of git
// children's input, the hook's workers, the vocabulary loader, discovery's readers), all started here. A
// thread's work never ends the host: a throw that left a thread would end the whole process, so each thread
// catches whatever its work throws and hands it on, to the thread that joins it or to its work's own reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace quarvel {

// Makes the calling thread's thread-local data, the engine's and the C++ runtime's (what a throw needs), now
// rather than at a throw that may come once the process is out of memory: the C library ends the whole
// process when it cannot make a thread's thread-local data. A thread does it first thing.
void make_thread_locals() noexcept;

namespace engine_thread_detail {
// Throws std::bad_alloc unless the address space has room for a thread's stack (`stack_bytes`, 0 for the C
// library's default size) and for what the thread makes first beside it: its thread-local data comes from
// the C library's allocator, and the C library ends the process when that finds no memory.
void require_room(size_t stack_bytes);
// Marked by a started thread once it has made its thread-local data; the thread that started it waits for
// that before it goes on, so that nothing it asks of the address space meanwhile takes the room.
struct Started {
    std::atomic<bool> made{false};
    void mark() noexcept {
        made.store(true, std::memory_order_release);
        made.notify_all();
    }
    void wait() const noexcept { made.wait(false, std::memory_order_acquire); }
};
}  // namespace engine_thread_detail

// A thread that is joined: what its work threw is kept, and join() throws it on the joining thread (a failed
// allocation there raises as any other of that thread's would).
class JoinedThread {
public:
    JoinedThread() = default;
    // Starts `work` on a thread of its own. Throws (std::system_error, std::bad_alloc) when no thread could
    // be started, or the address space has no room for it (engine_thread_detail::require_room); `work` is
    // then never run.
    template <class F>
    explicit JoinedThread(F&& work) : failure_(std::make_unique<std::exception_ptr>()) {
        engine_thread_detail::require_room(0);
        auto started = std::make_shared<engine_thread_detail::Started>();
        thread_ = std::thread([failure = failure_.get(), started, work = std::forward<F>(work)]() mutable {
            make_thread_locals();
            started->mark();
            try {
                work();
            } catch (...) {
                *failure = std::current_exception();
            }
        });
        started->wait();
    }
    JoinedThread(JoinedThread&&) noexcept = default;
    JoinedThread& operator=(JoinedThread&&) = delete;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    // Joins; a failure nobody joined for is dropped (the scope is left early, often by a failure of its own).
    ~JoinedThread() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the work to end, then throws what it threw.
    void join() {
        if (thread_.joinable()) thread_.join();
        if (failure_ && *failure_) std::rethrow_exception(std::exchange(*failure_, nullptr));
    }

private:
    std::unique_ptr<std::exception_ptr> failure_;
    std::thread thread_;
};

// Starts `work` on a thread nobody joins. `work` hands its failures to whoever waits for it (a reply on its
// channel); a throw it lets through ends the thread as its work's end would, and is dropped. Throws
// (std::system_error, std::bad_alloc) when no thread could be started, or the address space has no room for
// it; `work` is then never run.
template <class F>
void start_detached(F&& work) {
    engine_thread_detail::require_room(0);
    auto started = std::make_shared<engine_thread_detail::Started>();
    std::thread([started, work = std::forward<F>(work)]() mutable {
        make_thread_locals();
        started->mark();
        try {
            work();
        } catch (...) {
        }
    }).detach();
    started->wait();
}

// The same with a stack of `stack_bytes` (the pool's own threads take the stack size its library gives its
// threads).
void start_detached_with_stack(size_t stack_bytes, std::function<void()> work);

}  // namespace quarvel
