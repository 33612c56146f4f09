// The engine's process-wide locks across a fork of the host. A host may fork while threads of its own or of
// the engine are inside a request; the child has the forking thread alone. A lock another thread held at the
// fork would stay held in the child for ever, and what it guarded might be half changed there. So every lock
// that outlives a request is one of two kinds:
//
// - A ProcessMutex guards a short section over process-wide data (a cache, a table, a knob's kept text, the
//   parsers' spare memory). Before a fork the forking thread takes every one, rank by rank, so that nothing
//   is half changed when the process is copied; parent and child each free them after it. Such a section
//   never waits for another thread: it runs no pool work, no git child and no parse, and never takes the
//   interpreter's lock (the forking thread holds it).
// - A ForkFreedMutex serialises long work whose results other locks publish (a fill of a once-cell, a pack
//   read into memory, the making of the module's exception classes). A fork does not wait for it; in the
//   child a holder from before the fork counts as gone, and the child does the work afresh.
//
// What a child must forget of its parent (the pool's queued frees and threads, the parse budget its trees
// held) is handed to at_fork_in_child; an object whose locks are too many to take at every fork (the file
// facts' generation and its shards) is left behind by the child, which makes its own (checking
// fork_generation()). Other owners of process-wide locks may join as a ForkParticipant of their own. One set
// of fork handlers, registered with the first of them, runs them all.
//
// The order. The ranks below are taken first to last before a fork. A thread that holds a lock of one rank
// takes locks of later ranks only, and never two of one rank at once (debug builds check it), so the taking
// before a fork never waits for a thread that waits for a lock already taken. Nor does a thread make or
// destroy a ProcessMutex (join or leave the registry) while it holds one (checked too): the registry's own
// lock is taken before all of them. The ranks follow what the code may nest: a knob's kept text may be read
// inside any section, so knobs come last; a thread's first use of its own objects may list them inside any
// section but a knob's. No other section takes another process-wide lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quarvel::util {

enum class ForkRank : uint8_t {
    facts,           // the file facts' current generation
    tables,          // work-tree id tables, the git command names of each git program
    segments,        // the parse cache's segment index (held while it opens a folder's new segments)
    caches,          // the content caches, the parse cache's memory and limits
    tree_memory,     // the parse admission, spare first chunks
    python_objects,  // scored states kept for the process's life (taken with the interpreter's lock)
    thread_lists,    // the list of thread-owned objects
    knobs,           // knobs' kept texts
};
inline constexpr size_t FORK_RANKS = static_cast<size_t>(ForkRank::knobs) + 1;

// Something that owns process-wide locks: joins the registry while it lives. before_fork takes its locks (in
// the forking thread, after every participant of an earlier rank took its own); after_fork_in_parent and
// after_fork_in_child free them (in the child, the forking thread's copy is the only thread).
class ForkParticipant {
public:
    ForkParticipant(const ForkParticipant&) = delete;
    ForkParticipant& operator=(const ForkParticipant&) = delete;

    virtual void before_fork() noexcept = 0;
    virtual void after_fork_in_parent() noexcept = 0;
    virtual void after_fork_in_child() noexcept = 0;

protected:
    explicit ForkParticipant(ForkRank rank) noexcept;
    ~ForkParticipant();

private:
    friend struct ForkRegistry;
    ForkRank rank_;
    ForkParticipant* previous_ = nullptr;
    ForkParticipant* next_ = nullptr;
};

// A mutex over a short section of process-wide data, taken by the forking thread before a fork (see above).
class ProcessMutex final : private ForkParticipant {
public:
    explicit ProcessMutex(ForkRank rank) noexcept : ForkParticipant(rank), rank_bit_(1u << static_cast<unsigned>(rank)) {}
    ~ProcessMutex() = default;

    void lock();
    [[nodiscard]] bool try_lock() noexcept;
    void unlock() noexcept;
    // The mutex itself, for a condition variable's wait (outside the debug check of the order).
    [[nodiscard]] std::mutex& native() noexcept { return mutex_; }

private:
    void before_fork() noexcept override { mutex_.lock(); }
    void after_fork_in_parent() noexcept override { mutex_.unlock(); }
    void after_fork_in_child() noexcept override { mutex_.unlock(); }

    std::mutex mutex_;
    uint32_t rank_bit_;
};

// How many forks lie between the first process that loaded the engine and this one: 0 there, one more in
// each forked child.
[[nodiscard]] uint32_t fork_generation() noexcept;

// A mutex held across long work (see above): a fork never waits for it, and in a forked child a holder of an
// earlier generation (a thread the child has not) is no holder. Waiting threads block.
class ForkFreedMutex {
public:
    ForkFreedMutex() noexcept = default;
    ForkFreedMutex(const ForkFreedMutex&) = delete;
    ForkFreedMutex& operator=(const ForkFreedMutex&) = delete;

    void lock() noexcept;
    [[nodiscard]] bool try_lock() noexcept;
    void unlock() noexcept;

private:
    // 0: free; else the holder's fork generation plus one.
    std::atomic<uint32_t> holder_{0};
};

// Runs `forget` in every forked child, after the process-wide locks are free again, in the order given.
// For process-wide state that names threads or work of the parent. Called while the module loads.
void at_fork_in_child(void (*forget)() noexcept);

// For tests: how many participants the registry holds, and one of them (in the order taken before a fork)
// held, its locks taken, for the object's life.
[[nodiscard]] size_t fork_participants_for_tests();
class ForkParticipantHeldForTests {
public:
    explicit ForkParticipantHeldForTests(size_t index);
    ~ForkParticipantHeldForTests();
    ForkParticipantHeldForTests(const ForkParticipantHeldForTests&) = delete;
    ForkParticipantHeldForTests& operator=(const ForkParticipantHeldForTests&) = delete;

private:
    ForkParticipant* held_ = nullptr;
};

}  // namespace quarvel::util
