#include "parsers/tree_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include <tree_sitter/api.h>

#include "util/fork_guard.hpp"
#include "util/injected_failures.hpp"

namespace quarvel {
namespace {

// Every block the runtime gets carries a header just before it: the id of the arena it was carved from (0:
// the C allocator's) and, for an arena's block, how many bytes it may hold. Blocks are 16-byte aligned.
struct BlockHeader {
    uint32_t owner;
    uint32_t capacity;
};
constexpr size_t HEADER = sizeof(BlockHeader);
constexpr size_t ALIGN = 16;
static_assert(HEADER == 8);

BlockHeader* header_of(void* block) noexcept {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - HEADER);
}

// The block size (header included) that holds `size` bytes, a multiple of the alignment.
size_t block_total(size_t size) noexcept { return (size + HEADER + ALIGN - 1) & ~(ALIGN - 1); }

// Blocks up to this size are kept by size when freed during a parse; larger ones wait for the arena's end.
constexpr size_t REUSED_BLOCK_MAX = 4096;
constexpr size_t SIZE_CLASSES = REUSED_BLOCK_MAX / ALIGN + 1;
// The largest block an arena carves; the runtime never asks for one near it.
constexpr size_t ARENA_BLOCK_MAX = size_t{1} << 30;
// Chunks double from the first up to this size.
constexpr size_t CHUNK_MAX = size_t{8} << 20;

thread_local TreeArena* t_arena = nullptr;
thread_local uint32_t t_trees_held = 0;

std::atomic<uint32_t> g_next_id{1};
util::ProcessMutex g_failing_mu(util::ForkRank::tree_memory);
uint32_t g_chunks_before_failing = 0;  // under g_failing_mu
std::atomic<uint32_t> g_failing_chunks{0};
std::atomic<bool> g_reserve_refused{false};
std::atomic<uint64_t> g_budget_override{0};

// The share of the budget taken, and the waits for it. What the arenas of a forked child's parent held is
// not the child's: the child starts with none taken (those arenas are never dropped in it), and its waits
// afresh (the condition may count waiters the child has not).
util::ProcessMutex g_admit_mu(util::ForkRank::tree_memory);
std::condition_variable g_admit_cv;
std::atomic<uint64_t> g_admitted{0};

void forget_parents_admissions() noexcept {
    g_admitted.store(0, std::memory_order_relaxed);
    std::construct_at(&g_admit_cv);
}
[[maybe_unused]] const bool g_admissions_forgotten_at_fork = (util::at_fork_in_child(&forget_parents_admissions), true);

void take_back(uint64_t bytes) noexcept {
    if (bytes == 0) return;
    g_admitted.fetch_sub(bytes, std::memory_order_acq_rel);
    std::lock_guard lock(g_admit_mu);
    g_admit_cv.notify_all();
}

size_t page_rounded(size_t bytes) noexcept {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// Chunks come straight from the system: freeing them is unmapping them, which leaves the C allocator's
// state as it was.
bool chunk_fails_for_tests() noexcept {
    if (g_failing_chunks.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(g_failing_mu);
    if (g_chunks_before_failing > 0) {
        --g_chunks_before_failing;
        return false;
    }
    const uint32_t failing = g_failing_chunks.load(std::memory_order_relaxed);
    if (failing == 0) return false;
    g_failing_chunks.store(failing - 1, std::memory_order_relaxed);
    return true;
}

char* map_chunk(size_t size) noexcept {
    if (chunk_fails_for_tests()) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// First chunks of arenas dropped lately, kept for the next parses (most parses are of small texts and need no
// other chunk): what they cost is then no mapping and no first touch of their pages.
constexpr size_t SPARE_FIRST_CHUNKS = 16;
util::ProcessMutex g_spare_mu(util::ForkRank::tree_memory);
std::vector<char*> g_spare_first_chunks;  // under g_spare_mu

size_t first_chunk_size() noexcept { return page_rounded(TREE_ARENA_FIRST_CHUNK_BYTES + TREE_ARENA_RESERVE_BYTES); }

char* take_first_chunk() noexcept {
    if (chunk_fails_for_tests()) return nullptr;
    {
        std::lock_guard lock(g_spare_mu);
        if (!g_spare_first_chunks.empty()) {
            char* data = g_spare_first_chunks.back();
            g_spare_first_chunks.pop_back();
            return data;
        }
    }
    void* p = mmap(nullptr, first_chunk_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void give_back_first_chunk(char* data) noexcept {
    try {
        std::lock_guard lock(g_spare_mu);
        if (g_spare_first_chunks.size() < SPARE_FIRST_CHUNKS) {
            g_spare_first_chunks.push_back(data);
            return;
        }
    } catch (...) {
        // No room to keep it: unmapped below.
    }
    munmap(data, first_chunk_size());
}

// Nothing is left to hand the runtime, and a null block cannot tell it (it would write through it): the failure
// unwinds out of the runtime's frames instead (the runtime and its scanners are compiled to be unwound), to the
// parse, which then never calls its parser again (parse_with_deadline), or to the engine's code that called the
// runtime outside a parse, as the failed allocation of any other step of the request.
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// --- The runtime's allocator: the thread's arena, else the C allocator behind the same header.

// Blocks outside any arena that tests make fail as if no memory were left.
InjectedFailures g_failing_heap_blocks;

void* heap_allocate(size_t size) {
    g_failing_heap_blocks.pass();
    if (size > std::numeric_limits<size_t>::max() - ALIGN) out_of_memory();
    char* base = static_cast<char*>(std::malloc(size + ALIGN));
    if (base == nullptr) out_of_memory();
    char* block = base + ALIGN;
    *header_of(block) = BlockHeader{0, 0};
    return block;
}

void* runtime_malloc(size_t size) { return t_arena != nullptr ? t_arena->allocate(size) : heap_allocate(size); }

void* runtime_calloc(size_t count, size_t size) {
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) out_of_memory();
    void* block = runtime_malloc(count * size);
    std::memset(block, 0, count * size);
    return block;
}

void* runtime_realloc(void* block, size_t size) {
    if (block == nullptr) return runtime_malloc(size);
    const BlockHeader header = *header_of(block);
    if (header.owner == 0) {
        g_failing_heap_blocks.pass();
        if (size > std::numeric_limits<size_t>::max() - ALIGN) out_of_memory();
        char* base = static_cast<char*>(std::realloc(static_cast<char*>(block) - ALIGN, size + ALIGN));
        if (base == nullptr) out_of_memory();
        return base + ALIGN;
    }
    if (t_arena != nullptr && t_arena->id() == header.owner) return t_arena->reallocate(block, size);
    // A block of an arena that is not the thread's: copied out, the old one left to its arena.
    void* moved = runtime_malloc(size);
    std::memcpy(moved, block, std::min<size_t>(size, header.capacity));
    return moved;
}

void runtime_free(void* block) {
    if (block == nullptr) return;
    const BlockHeader header = *header_of(block);
    if (header.owner == 0) {
        std::free(static_cast<char*>(block) - ALIGN);
        return;
    }
    // A block of another arena than the thread's is freed with its arena.
    if (t_arena != nullptr && t_arena->id() == header.owner) t_arena->release(block);
}

void install_runtime_allocator() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { ts_set_allocator(&runtime_malloc, &runtime_calloc, &runtime_realloc, &runtime_free); });
}

}  // namespace

// --- The arena.

std::unique_ptr<TreeArena> TreeArena::make(uint64_t cap, uint64_t admitted) {
    const size_t size = first_chunk_size();
    char* data = take_first_chunk();
    if (data == nullptr) {
        take_back(admitted);
        return nullptr;
    }
    try {
        return std::unique_ptr<TreeArena>(new TreeArena(cap, Chunk{data, size}, admitted));
    } catch (const std::bad_alloc&) {
        // No room for the arena's own lists: the chunk and the admitted bytes go back as if it were refused.
        give_back_first_chunk(data);
        take_back(admitted);
        return nullptr;
    }
}

TreeArena::TreeArena(uint64_t cap, Chunk first, uint64_t charged)
    : id_(0), generation_(util::fork_generation()), cap_(cap), bytes_(first.size), charged_(charged), free_blocks_(SIZE_CLASSES, nullptr) {
    do {
        id_ = g_next_id.fetch_add(1, std::memory_order_relaxed);
    } while (id_ == 0);
    chunks_.push_back(first);
    // Blocks start 8 bytes past a 16-byte boundary, so that what follows each header is aligned.
    next_ = first.data + HEADER;
    end_ = first.data + TREE_ARENA_FIRST_CHUNK_BYTES;
    reserve_ = end_ + HEADER;
    reserve_end_ = first.data + first.size;
    charge_growth();
}

TreeArena::~TreeArena() {
    give_back_first_chunk(chunks_.front().data);
    for (size_t i = 1; i < chunks_.size(); ++i) munmap(chunks_[i].data, chunks_[i].size);
    // An arena a forked child's parent made was never counted in the child.
    if (generation_ == util::fork_generation()) take_back(charged_);
}

void TreeArena::charge_growth() noexcept {
    if (bytes_ <= charged_ || generation_ != util::fork_generation()) return;
    g_admitted.fetch_add(bytes_ - charged_, std::memory_order_acq_rel);
    charged_ = bytes_;
}

bool TreeArena::grow(size_t total) {
    if (!exhausted_) {
        const size_t doubled = std::min(CHUNK_MAX, TREE_ARENA_FIRST_CHUNK_BYTES << std::min<size_t>(chunks_.size(), 16));
        const size_t size = page_rounded(std::max(doubled, total + ALIGN));
        char* data = bytes_ + size > cap_ ? nullptr : map_chunk(size);
        if (data != nullptr) {
            take_chunk(data, size);
            return true;
        }
        exhausted_ = true;
    }
    // Out of memory or over the cap: the held-back end of the first chunk carries the parse to its next
    // check, and past that (the runtime rarely needs it) a chunk of just the block.
    if (reserve_ != nullptr && static_cast<size_t>(reserve_end_ - reserve_) >= total &&
        !g_reserve_refused.load(std::memory_order_relaxed)) {
        next_ = reserve_;
        end_ = reserve_end_;
        reserve_ = nullptr;
        return true;
    }
    const size_t size = page_rounded(total + ALIGN);
    char* data = map_chunk(size);
    if (data == nullptr) return false;
    take_chunk(data, size);
    return true;
}

void TreeArena::take_chunk(char* data, size_t size) {
    try {
        chunks_.push_back(Chunk{data, size});
    } catch (const std::bad_alloc&) {
        munmap(data, size);
        throw;
    }
    bytes_ += size;
    charge_growth();
    next_ = data + HEADER;
    end_ = data + size;
}

char* TreeArena::carve(size_t total) {
    if (static_cast<size_t>(end_ - next_) < total && !grow(total)) {
        exhausted_ = true;
        out_of_memory();
    }
    char* block = next_;
    next_ += total;
    return block;
}

void* TreeArena::allocate(size_t size) {
    if (size > ARENA_BLOCK_MAX) {
        // No block of a parse lives outside its arena, which the parse may have to drop without its parser.
        exhausted_ = true;
        out_of_memory();
    }
    const size_t total = block_total(size);
    const size_t size_class = total / ALIGN;
    if (size_class < SIZE_CLASSES && free_blocks_[size_class] != nullptr) {
        void* block = free_blocks_[size_class];
        free_blocks_[size_class] = *static_cast<void**>(block);
        return block;
    }
    char* block = carve(total);
    *reinterpret_cast<BlockHeader*>(block) = BlockHeader{id_, static_cast<uint32_t>(total - HEADER)};
    return block + HEADER;
}

void* TreeArena::reallocate(void* block, size_t size) {
    BlockHeader* header = header_of(block);
    if (size <= header->capacity) return block;
    char* past = static_cast<char*>(block) + header->capacity;
    const size_t total = size <= ARENA_BLOCK_MAX ? block_total(size) : 0;
    // The block carved last grows in place while its chunk has room.
    if (past == next_ && total != 0) {
        const size_t extra = total - (header->capacity + HEADER);
        if (static_cast<size_t>(end_ - next_) >= extra) {
            next_ += extra;
            header->capacity = static_cast<uint32_t>(total - HEADER);
            return block;
        }
    }
    void* moved = allocate(size);
    std::memcpy(moved, block, header->capacity);
    release(block);
    return moved;
}

void TreeArena::release(void* block) noexcept {
    BlockHeader* header = header_of(block);
    char* past = static_cast<char*>(block) + header->capacity;
    if (past == next_) {
        next_ = reinterpret_cast<char*>(header);
        return;
    }
    const size_t size_class = (header->capacity + HEADER) / ALIGN;
    if (size_class >= SIZE_CLASSES) return;
    *static_cast<void**>(block) = free_blocks_[size_class];
    free_blocks_[size_class] = block;
}

TreeArenaScope::TreeArenaScope(TreeArena* arena) noexcept : previous_(t_arena) {
    install_runtime_allocator();
    t_arena = arena;
}

TreeArenaScope::~TreeArenaScope() { t_arena = previous_; }

// --- The budget.

uint64_t tree_budget() noexcept {
    const uint64_t set = g_budget_override.load(std::memory_order_relaxed);
    if (set != 0) return set;
    try {
        if (const auto knob = knob_count(knob::TEST_TREE_BUDGET); knob && *knob > 0) return *knob;
    } catch (...) {
        // Unreadable: the fixed budget.
    }
    return TREE_MEMORY_BUDGET_BYTES;
}

uint64_t admitted_tree_bytes() noexcept { return g_admitted.load(std::memory_order_acquire); }

void set_tree_budget_for_tests(std::optional<uint64_t> bytes) noexcept {
    g_budget_override.store(bytes ? std::max<uint64_t>(*bytes, 1) : 0, std::memory_order_relaxed);
}

void fail_heap_blocks_for_tests(uint32_t count) noexcept { g_failing_heap_blocks.arm(count); }

void fail_tree_chunks_for_tests(uint32_t skip, uint32_t count, bool reserve_too) noexcept {
    std::lock_guard lock(g_failing_mu);
    g_chunks_before_failing = skip;
    g_failing_chunks.store(count, std::memory_order_relaxed);
    g_reserve_refused.store(reserve_too, std::memory_order_relaxed);
}

uint64_t expected_tree_bytes(uint64_t text_bytes) noexcept {
    // Measured on large generated files of one-line functions (Python, Go): a tree's arena holds 43 to 46
    // times the bytes of its text.
    constexpr uint64_t PER_TEXT_BYTE = 48;
    const uint64_t budget = tree_budget();
    const uint64_t floor = TREE_ARENA_FIRST_CHUNK_BYTES + TREE_ARENA_RESERVE_BYTES;
    if (text_bytes > budget / PER_TEXT_BYTE) return budget;
    return std::min(budget, std::max(floor, text_bytes * PER_TEXT_BYTE));
}

bool admit_tree(uint64_t bytes, StopToken* run) {
    const auto fits = [&] {
        const uint64_t taken = g_admitted.load(std::memory_order_acquire);
        return taken == 0 || taken + bytes <= tree_budget();
    };
    if (run != nullptr && t_trees_held == 0) {
        std::unique_lock lock(g_admit_mu.native());
        while (!fits()) {
            if (!poll_run(*run, 0, 1)) return false;
            g_admit_cv.wait_for(lock, std::chrono::milliseconds(5));
        }
    }
    g_admitted.fetch_add(bytes, std::memory_order_acq_rel);
    return true;
}

void hold_tree_here() noexcept { ++t_trees_held; }
void drop_tree_here() noexcept {
    if (t_trees_held > 0) --t_trees_held;
}

}  // namespace quarvel
