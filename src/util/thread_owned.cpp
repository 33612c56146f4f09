/*
 * Holds the addresses of live thread-owned objects in one mutex-guarded vector that all threads
 * share.
 */
#include "util/thread_owned.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/fork_guard.hpp"

namespace quarvel::util::thread_owned_detail {
namespace {

struct Listed {
    ProcessMutex mutex{ForkRank::thread_lists};
    std::vector<const void*> objects;
};

Listed& listed() {
    // Never destroyed: threads end, and unlist, after the process's statics are gone.
    static Listed* const one = new Listed();
    return *one;
}

}  // namespace

void list(const void* object) {
    Listed& l = listed();
    const std::lock_guard lock(l.mutex);
    l.objects.push_back(object);
}

void unlist(std::uintptr_t object) noexcept {
    Listed& l = listed();
    const std::lock_guard lock(l.mutex);
    // Compares integers because the object is already freed; if its address was reused and listed
    // again, one equal entry remains.
    const auto at = std::find_if(l.objects.begin(), l.objects.end(),
                                 [&](const void* o) { return reinterpret_cast<std::uintptr_t>(o) == object; });
    if (at == l.objects.end()) return;
    *at = l.objects.back();
    // Order carries no meaning, so the last entry fills the gap.
    l.objects.pop_back();
}

}  // namespace quarvel::util::thread_owned_detail
