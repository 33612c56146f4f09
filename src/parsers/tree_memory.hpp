// The memory of syntax trees. Every parse allocates what the grammar runtime builds in an arena of its own,
// which the tree then owns and frees as a few large chunks: the millions of small blocks of a large file's
// tree never go through the C allocator (whose deferred merging of them once cost a later request a pause
// of a tenth of a second or more), and freeing a tree is no walk over its nodes. The trees alive at once
// share a byte budget: a parse is admitted once its expected tree fits beside the others, and a tree that
// outgrows the budget, or finds no memory, stops its parse instead of ending the process: at the parse's next
// check while what the arena held back lasts, at once (unwinding out of the runtime) past that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/knobs.hpp"
#include "util/stop_token.hpp"

namespace quarvel {

namespace knob {
// A tree budget in bytes in place of the fixed one, so that a test can make a tree run out of memory.
inline constexpr Knob TEST_TREE_BUDGET = text_knob("QUARVEL_TEST_TREE_BUDGET", KnobParse::Count, "");
}  // namespace knob

// The bytes the trees alive at once may hold, all requests of the process together; one tree may hold no more.
inline constexpr uint64_t TREE_MEMORY_BUDGET_BYTES = uint64_t{1} << 30;

// The first chunk of an arena, before what it holds back.
inline constexpr size_t TREE_ARENA_FIRST_CHUNK_BYTES = size_t{64} << 10;
// What an arena holds back from the start, so that a parse whose memory ran out can still reach its next
// stop check: the runtime has no way to report a failed allocation.
inline constexpr size_t TREE_ARENA_RESERVE_BYTES = size_t{1} << 20;

// The memory of one parse and of the tree it makes. Allocations are carved from chunks that grow with the
// tree; blocks freed during the parse are reused by size. Dropping the arena frees everything in it at once.
class TreeArena {
public:
    // An arena that may hold at most `cap` bytes. It holds `admitted` bytes of the budget (admit_tree), and
    // charges the budget for what it grows beyond them, until it is dropped. Null when its first chunk cannot
    // be had (the admitted bytes are then given back).
    [[nodiscard]] static std::unique_ptr<TreeArena> make(uint64_t cap, uint64_t admitted);
    ~TreeArena();
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;

    // Bytes of the chunks it holds.
    [[nodiscard]] uint64_t bytes() const noexcept { return bytes_; }
    // Whether an allocation went past the cap or found no memory: what the parse built is then incomplete,
    // and the parse stops at its next check.
    [[nodiscard]] bool exhausted() const noexcept { return exhausted_; }
    [[nodiscard]] uint32_t id() const noexcept { return id_; }

    // The runtime's allocation calls while the arena is the thread's (TreeArenaScope).
    [[nodiscard]] void* allocate(size_t size);
    [[nodiscard]] void* reallocate(void* block, size_t size);
    void release(void* block) noexcept;

private:
    struct Chunk {
        char* data;
        size_t size;
    };
    TreeArena(uint64_t cap, Chunk first, uint64_t charged);
    [[nodiscard]] char* carve(size_t total);
    [[nodiscard]] bool grow(size_t total);
    // Carves from a new chunk of `size` bytes at `data` from now on.
    void take_chunk(char* data, size_t size);
    void charge_growth() noexcept;

    uint32_t id_;
    uint32_t generation_;  // the fork generation of the process that made it (util/fork_guard.hpp)
    uint64_t cap_;
    uint64_t bytes_ = 0;
    uint64_t charged_ = 0;  // what it holds of the budget
    bool exhausted_ = false;
    char* reserve_ = nullptr;  // the held-back end of the first chunk, until taken
    char* reserve_end_ = nullptr;
    std::vector<Chunk> chunks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::vector<void*> free_blocks_;  // per size class: a list threaded through the freed blocks
};

// Makes `arena` the calling thread's arena for the grammar runtime's allocations while it lives (the
// arena before it comes back after). Installs the engine's allocator in the runtime on first use; outside
// any arena the runtime's blocks come from the C allocator.
class TreeArenaScope {
public:
    explicit TreeArenaScope(TreeArena* arena) noexcept;
    ~TreeArenaScope();
    TreeArenaScope(const TreeArenaScope&) = delete;
    TreeArenaScope& operator=(const TreeArenaScope&) = delete;

private:
    TreeArena* previous_;
};

// The tree bytes a parse of `text_bytes` of text is expected to need (at most the budget).
[[nodiscard]] uint64_t expected_tree_bytes(uint64_t text_bytes) noexcept;

// Waits until `bytes` fit beside the trees already admitted (at once when none is) and takes them, for the
// arena of the parse to hold. Without a run to follow the parse is admitted at once (it is nested in another
// one, or short); with one, the wait ends, answering false, once the run stops. A thread that holds a tree of
// its own is admitted at once as well, so that it never waits for itself.
[[nodiscard]] bool admit_tree(uint64_t bytes, StopToken* run);

// The calling thread took a tree (admitted with a run) / let one go, for admit_tree.
void hold_tree_here() noexcept;
void drop_tree_here() noexcept;

// The budget trees share (tests make it small, here or through the knob; none: the fixed one again), and how
// much of it is taken now.
void set_tree_budget_for_tests(std::optional<uint64_t> bytes) noexcept;
[[nodiscard]] uint64_t tree_budget() noexcept;
[[nodiscard]] uint64_t admitted_tree_bytes() noexcept;

// Makes `count` chunks that arenas ask the system for fail as if it had no memory, after the next `skip`, and
// with `reserve_too` no arena falls back on what it held back either (tests).
void fail_tree_chunks_for_tests(uint32_t skip, uint32_t count, bool reserve_too = false) noexcept;
// Makes the next `count` blocks the runtime asks for outside any arena (the C allocator's) fail (tests).
void fail_heap_blocks_for_tests(uint32_t count) noexcept;

}  // namespace quarvel
