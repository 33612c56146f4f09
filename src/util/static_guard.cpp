#include "util/static_guard.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace quarvel::util {

namespace {

// Both are constant-initialised: the guards work before any dynamic initialisation of the engine has run,
// and no static of this file has a guard of its own.
pthread_mutex_t g_guards_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_guard_ended = PTHREAD_COND_INITIALIZER;
// How many forks lie between the first process that loaded the engine and this one.
std::atomic<uint32_t> g_guard_generation{0};

// A guard is 64 bits. Its first byte is the runtime's "initialised" mark, which the compiler's inline check
// reads without a call (set last, with release order). The four bytes at offset 4 hold the fork generation
// (plus one) of the process whose thread began the initialisation, 0 when none did; they are read and
// written under the lock only.
using AliasedWord = uint32_t __attribute__((may_alias));

[[maybe_unused]] unsigned char* done_byte(long long* guard) noexcept { return reinterpret_cast<unsigned char*>(guard); }
[[maybe_unused]] AliasedWord& begun_by(long long* guard) noexcept { return *reinterpret_cast<AliasedWord*>(reinterpret_cast<char*>(guard) + 4); }

}  // namespace

void reset_static_guards_in_child() noexcept {
    const pthread_mutex_t fresh_mutex = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
    std::memcpy(&g_guards_mutex, &fresh_mutex, sizeof fresh_mutex);
    std::memcpy(&g_guard_ended, &fresh_cond, sizeof fresh_cond);
    g_guard_generation.fetch_add(1, std::memory_order_relaxed);
}

uint32_t forks_since_first_process() noexcept { return g_guard_generation.load(std::memory_order_relaxed); }

}  // namespace quarvel::util

// The thread sanitizer's runtime defines these functions to follow the order they make; its builds keep it.
#if !defined(__SANITIZE_THREAD__)

using quarvel::util::begun_by;
using quarvel::util::done_byte;
using quarvel::util::g_guard_ended;
using quarvel::util::g_guards_mutex;

extern "C" {

// 1: the caller initialises the static (and then calls release, or abort when the initialisation throws);
// 0: the static is initialised.
__attribute__((visibility("hidden"))) int __cxa_guard_acquire(long long* guard) {
    if (__atomic_load_n(done_byte(guard), __ATOMIC_ACQUIRE) != 0) return 0;
    const uint32_t mine = quarvel::util::g_guard_generation.load(std::memory_order_relaxed) + 1;
    ::pthread_mutex_lock(&g_guards_mutex);
    for (;;) {
        if (__atomic_load_n(done_byte(guard), __ATOMIC_RELAXED) != 0) {
            ::pthread_mutex_unlock(&g_guards_mutex);
            return 0;
        }
        // Not begun, or begun by a thread of an ancestor process, which this one has not.
        if (begun_by(guard) != mine) {
            begun_by(guard) = mine;
            ::pthread_mutex_unlock(&g_guards_mutex);
            return 1;
        }
        ::pthread_cond_wait(&g_guard_ended, &g_guards_mutex);
    }
}

__attribute__((visibility("hidden"))) void __cxa_guard_release(long long* guard) noexcept {
    ::pthread_mutex_lock(&g_guards_mutex);
    begun_by(guard) = 0;
    __atomic_store_n(done_byte(guard), 1, __ATOMIC_RELEASE);
    ::pthread_cond_broadcast(&g_guard_ended);
    ::pthread_mutex_unlock(&g_guards_mutex);
}

__attribute__((visibility("hidden"))) void __cxa_guard_abort(long long* guard) noexcept {
    ::pthread_mutex_lock(&g_guards_mutex);
    begun_by(guard) = 0;
    ::pthread_cond_broadcast(&g_guard_ended);
    ::pthread_mutex_unlock(&g_guards_mutex);
}

}  // extern "C"

#endif
