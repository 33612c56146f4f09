#include "util/engine_thread.hpp"

#include <pthread.h>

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
void* run_detached(void* arg) noexcept {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    make_thread_locals();
    try {
        (*work)();
    } catch (...) {
    }
    return nullptr;
}
}  // namespace

void start_detached_with_stack(size_t stack_bytes, std::function<void()> work) {
    auto held = std::make_unique<std::function<void()>>(std::move(work));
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
    [[maybe_unused]] std::function<void()>* const owned = held.release();
}

}  // namespace quarvel
