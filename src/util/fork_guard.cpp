#include "util/fork_guard.hpp"

#include <pthread.h>

#include <array>
#include <cassert>
#include <stdexcept>

#include "util/static_guard.hpp"

namespace quarvel::util {

namespace {

#ifndef NDEBUG
// The ranks of the ProcessMutexes the thread holds, one bit each (a debug check of the order).
thread_local uint32_t t_ranks_held = 0;
#endif

constexpr size_t MAX_CHILD_ACTIONS = 8;

}  // namespace

// The participants by rank, each rank's in the order they joined, and what a child forgets. Made on first
// use and never destroyed: a participant of static storage may leave, and a fork may come, while the
// process's statics go.
struct ForkRegistry {
    std::mutex mutex;  // taken first before a fork, freed last after it
    std::array<ForkParticipant*, FORK_RANKS> first{};
    std::array<ForkParticipant*, FORK_RANKS> last{};
    std::array<void (*)() noexcept, MAX_CHILD_ACTIONS> child_actions{};
    size_t child_action_count = 0;

    static ForkRegistry& get();

    void join(ForkParticipant& p) noexcept {
        const size_t r = static_cast<size_t>(p.rank_);
        const std::lock_guard lock(mutex);
        if (relink_made_again(p, r)) return;
        p.previous_ = last[r];
        p.next_ = nullptr;
        (last[r] != nullptr ? last[r]->next_ : first[r]) = &p;
        last[r] = &p;
    }

    // A participant of static storage whose making a thread of the parent had begun when the process was
    // forked is made again in the child over the first making (see static_guard.hpp): when the first had
    // joined, the list still holds it, its own links now cleared. It is linked back where it stands (its
    // neighbours still name it) instead of joining twice. Under the lock.
    bool relink_made_again(ForkParticipant& p, size_t r) noexcept {
        ForkParticipant* before = nullptr;
        ForkParticipant* q = first[r];
        while (q != nullptr && q != &p) {
            before = q;
            q = q->next_;
        }
        if (q == nullptr) return false;
        p.previous_ = before;
        p.next_ = nullptr;
        for (ForkParticipant* after = last[r]; after != nullptr && after != &p; after = after->previous_) {
            if (after->previous_ == &p) {
                p.next_ = after;
                break;
            }
        }
        return true;
    }

    void leave(ForkParticipant& p) noexcept {
        const size_t r = static_cast<size_t>(p.rank_);
        const std::lock_guard lock(mutex);
        (p.previous_ != nullptr ? p.previous_->next_ : first[r]) = p.next_;
        (p.next_ != nullptr ? p.next_->previous_ : last[r]) = p.previous_;
        p.previous_ = p.next_ = nullptr;
    }

    // The participant at `index` in the order they are taken; none past the end. Under the lock.
    ForkParticipant* at_locked(size_t index) const noexcept {
        for (ForkParticipant* head : first)
            for (ForkParticipant* p = head; p != nullptr; p = p->next_)
                if (index-- == 0) return p;
        return nullptr;
    }

    static void prepare() noexcept {
        ForkRegistry& r = get();
        r.mutex.lock();
        for (ForkParticipant* head : r.first)
            for (ForkParticipant* p = head; p != nullptr; p = p->next_) p->before_fork();
    }

    static void parent() noexcept {
        ForkRegistry& r = get();
        for (size_t k = FORK_RANKS; k-- > 0;)
            for (ForkParticipant* p = r.last[k]; p != nullptr; p = p->previous_) p->after_fork_in_parent();
        r.mutex.unlock();
    }

    static void child() noexcept {
        // Before any other code of the engine runs in the child: a static that a thread of the parent was
        // initialising is initialised afresh here (its guard reads the generation, which this counts).
        reset_static_guards_in_child();
        ForkRegistry& r = get();
#ifndef NDEBUG
        t_ranks_held = 0;
#endif
        for (size_t k = FORK_RANKS; k-- > 0;)
            for (ForkParticipant* p = r.last[k]; p != nullptr; p = p->previous_) p->after_fork_in_child();
        for (size_t i = 0; i < r.child_action_count; ++i) r.child_actions[i]();
        r.mutex.unlock();
    }
};

ForkRegistry& ForkRegistry::get() {
    static ForkRegistry* const registry = [] {
        auto* made = new ForkRegistry();  // never destroyed (see above)
        ::pthread_atfork(&ForkRegistry::prepare, &ForkRegistry::parent, &ForkRegistry::child);
        return made;
    }();
    return *registry;
}

ForkParticipant::ForkParticipant(ForkRank rank) noexcept : rank_(rank) {
#ifndef NDEBUG
    // The registry's lock comes before every participant's (see the header).
    assert(t_ranks_held == 0 && "a process-wide lock joins the registry while another is held");
#endif
    ForkRegistry::get().join(*this);
}

ForkParticipant::~ForkParticipant() {
#ifndef NDEBUG
    assert(t_ranks_held == 0 && "a process-wide lock leaves the registry while another is held");
#endif
    ForkRegistry::get().leave(*this);
}

void ProcessMutex::lock() {
#ifndef NDEBUG
    // No lock of this rank or a later one may be held (see the order in the header).
    assert((t_ranks_held & ~(rank_bit_ - 1)) == 0 && "process-wide locks taken out of their order");
#endif
    mutex_.lock();
#ifndef NDEBUG
    t_ranks_held |= rank_bit_;
#endif
}

bool ProcessMutex::try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
#ifndef NDEBUG
    t_ranks_held |= rank_bit_;
#endif
    return true;
}

void ProcessMutex::unlock() noexcept {
#ifndef NDEBUG
    t_ranks_held &= ~rank_bit_;
#endif
    mutex_.unlock();
}

uint32_t fork_generation() noexcept { return forks_since_first_process(); }

bool ForkFreedMutex::try_lock() noexcept {
    const uint32_t mine = fork_generation() + 1;
    uint32_t seen = holder_.load(std::memory_order_relaxed);
    // A holder of an earlier generation is a thread of an ancestor process, which this one has not.
    while (seen != mine) {
        if (holder_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void ForkFreedMutex::lock() noexcept {
    const uint32_t mine = fork_generation() + 1;
    for (;;) {
        if (try_lock()) return;
        holder_.wait(mine, std::memory_order_relaxed);
    }
}

void ForkFreedMutex::unlock() noexcept {
    holder_.store(0, std::memory_order_release);
    holder_.notify_all();
}

void at_fork_in_child(void (*forget)() noexcept) {
    ForkRegistry& r = ForkRegistry::get();
    const std::lock_guard lock(r.mutex);
    if (r.child_action_count == MAX_CHILD_ACTIONS) throw std::logic_error("too many fork actions");
    r.child_actions[r.child_action_count++] = forget;
}

size_t fork_participants_for_tests() {
    ForkRegistry& r = ForkRegistry::get();
    const std::lock_guard lock(r.mutex);
    size_t n = 0;
    while (r.at_locked(n) != nullptr) ++n;
    return n;
}

ForkParticipantHeldForTests::ForkParticipantHeldForTests(size_t index) {
    ForkRegistry& r = ForkRegistry::get();
    {
        const std::lock_guard lock(r.mutex);
        held_ = r.at_locked(index);
    }
    if (held_ == nullptr) throw std::out_of_range("no such fork participant");
    held_->before_fork();
}

ForkParticipantHeldForTests::~ForkParticipantHeldForTests() { held_->after_fork_in_parent(); }

}  // namespace quarvel::util
