#include "util/engine_thread.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "util/stop_token.hpp"

namespace quarvel {

namespace {
// Any of the engine's thread-local variables: the first use on a thread makes all of them.
thread_local volatile bool t_made = false;
}  // namespace

void make_thread_locals() noexcept {
    t_made = true;
    // The thread's cancel state, which every task of the pool installs: its destructor is registered with the
    // C library at its first use, and a registration that finds no memory ends the process.
    [[maybe_unused]] const CancelStatePtr none = current_cancel_state();
    // The count is read into a volatile so that the call, which the library declares pure, is made.
    [[maybe_unused]] const volatile int throws_in_flight = std::uncaught_exceptions();
}

namespace {
// The address space left free beside a started thread's stack.
constexpr size_t ROOM_BESIDE_STACK = size_t{8} << 20;

struct DetachedStart {
    std::function<void()> work;
    std::shared_ptr<engine_thread_detail::Started> started;
};

void* run_detached(void* arg) noexcept {
    const std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(arg));
    make_thread_locals();
    start->started->mark();
    try {
        start->work();
    } catch (...) {
    }
    return nullptr;
}
}  // namespace

void engine_thread_detail::require_room(size_t stack_bytes) {
    if (stack_bytes == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack_bytes);
            pthread_attr_destroy(&attr);
        }
    }
    const size_t room = stack_bytes + ROOM_BESIDE_STACK;
    void* const probe = ::mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) throw std::bad_alloc();
    ::munmap(probe, room);
}

void start_detached_with_stack(size_t stack_bytes, std::function<void()> work) {
    engine_thread_detail::require_room(stack_bytes);
    auto held = std::make_unique<DetachedStart>(
        DetachedStart{std::move(work), std::make_shared<engine_thread_detail::Started>()});
    const std::shared_ptr<engine_thread_detail::Started> started = held->started;
    pthread_attr_t attr;
    if (const int err = pthread_attr_init(&attr); err != 0) throw std::system_error(err, std::generic_category());
    int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0 && stack_bytes != 0) err = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (err == 0) err = pthread_create(&thread, &attr, run_detached, held.get());
    pthread_attr_destroy(&attr);
    if (err == ENOMEM) throw std::bad_alloc();
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    // The thread owns its work from here.
    [[maybe_unused]] DetachedStart* const owned = held.release();
    started->wait();
}

}  // namespace quarvel
