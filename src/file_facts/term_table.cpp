/*
 * Gives each distinct term a uint32 number, with the terms spread by hash over shards that have
 * their own lock, index and text storage. A term is hashed once, the hash picks the shard, and the
 * shard's index either finds the number or takes the next one from a counter all shards share. The
 * index keys are views of text copied into the shard, so callers' strings may go away after the
 * call. A table can also be built whole from a list, where a term's position becomes its number.
 */
#include "file_facts/term_table.hpp"

#include <cstring>

#include "util/pool.hpp"

namespace quarvel::file_facts {

namespace {

constexpr size_t BLOCK_BYTES = size_t{1} << 16;
// Index bytes counted per term besides its text (slot, key view, id and the map's spare room).
constexpr uint64_t INDEX_BYTES_PER_TERM = 40;

// Takes at most 8 bytes from an address of any alignment; with fewer, the rest of the word stays
// zero.
inline uint64_t load_bytes(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

// Folds the 128-bit product so its high half is not lost: 2^63 times 4 has a zero low half and a
// high half of 2, giving 2.
inline uint64_t mix(uint64_t a, uint64_t b) {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

uint64_t TermTable::hash(std::string_view s) noexcept {
    constexpr uint64_t K0 = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t K1 = 0xD6E8FEB86659FD93ULL;
    // The length goes into the seed because a short tail is padded with zeros: "a" and "a"
    // followed by a zero byte load the same word.
    uint64_t h = K1 ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) h = mix(h ^ load_bytes(s.data() + i, 8), K0);
    if (i < s.size()) h = mix(h ^ load_bytes(s.data() + i, s.size() - i), K0);
    return mix(h, K1);
}

TermTable::TermTable() = default;

// Needs the shard's lock or sole use of the table. Growing the vectors moves only the pointers to
// the arrays, so views returned earlier stay valid.
std::string_view TermTable::Shard::store(std::string_view term) {
    if (term.size() > BLOCK_BYTES / 4) {
        // A large term gets a block of its own; the open block stays open.
        large.push_back(std::make_unique<char[]>(term.size()));
        std::memcpy(large.back().get(), term.data(), term.size());
        return {large.back().get(), term.size()};
    }
    // With 60000 bytes used, a term of 6000 starts a new block and the last 5536 bytes stay
    // unused. The test for zero gives even an empty first term a block to point into.
    if (block_size == 0 || block_used + term.size() > block_size) {
        blocks.push_back(std::make_unique<char[]>(BLOCK_BYTES));
        block_size = BLOCK_BYTES;
        block_used = 0;
    }
    char* at = blocks.back().get() + block_used;
    std::memcpy(at, term.data(), term.size());
    block_used += term.size();
    return {at, term.size()};
}

// The caller holds the shard's lock across both the lookup and the insert, so two threads cannot
// number one term twice.
uint32_t TermTable::intern_locked(Shard& shard, const HashedTerm& term) {
    if (auto it = shard.index.find(term); it != shard.index.end()) return it->second;
    const uint32_t id = next_.fetch_add(1, std::memory_order_acq_rel);
    shard.index.emplace(shard.store(term.text), id);
    bytes_.fetch_add(term.text.size() + INDEX_BYTES_PER_TERM, std::memory_order_relaxed);
    return id;
}

uint32_t TermTable::intern(std::string_view term) {
    const HashedTerm t{term, hash(term)};
    Shard& shard = shards_[shard_of(t.hash)];
    std::lock_guard lock(shard.mu);
    return intern_locked(shard, t);
}

void TermTable::intern_in_shard(size_t shard_index, std::span<const std::span<const HashedTerm>> groups,
                                std::span<const std::span<uint32_t>> outs) {
    Shard& shard = shards_[shard_index];
    std::lock_guard lock(shard.mu);
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t i = 0; i < groups[g].size(); ++i) outs[g][i] = intern_locked(shard, groups[g][i]);
}

std::vector<uint32_t> TermTable::intern_many(std::span<const std::string_view> terms) {
    std::vector<uint32_t> ids(terms.size());
    std::array<std::vector<HashedTerm>, SHARDS> by_shard;
    std::array<std::vector<uint32_t>, SHARDS> positions;
    for (uint32_t i = 0; i < terms.size(); ++i) {
        const HashedTerm t{terms[i], hash(terms[i])};
        by_shard[shard_of(t.hash)].push_back(t);
        positions[shard_of(t.hash)].push_back(i);
    }
    // Each position belongs to one shard, so the tasks write separate elements of ids without a
    // lock.
    pool::parallel_for(SHARDS, [&](size_t s) {
        std::vector<uint32_t> out(by_shard[s].size());
        const std::span<const HashedTerm> group(by_shard[s]);
        const std::span<uint32_t> out_span(out);
        intern_in_shard(s, std::span<const std::span<const HashedTerm>>(&group, 1),
                        std::span<const std::span<uint32_t>>(&out_span, 1));
        for (size_t k = 0; k < out.size(); ++k) ids[positions[s][k]] = out[k];
    });
    return ids;
}

std::optional<uint32_t> TermTable::find(std::string_view term) const {
    const HashedTerm t{term, hash(term)};
    const Shard& shard = shards_[shard_of(t.hash)];
    std::lock_guard lock(shard.mu);
    if (auto it = shard.index.find(t); it != shard.index.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string_view> TermTable::terms_by_id() const {
    std::vector<std::string_view> out(size());
    for (const Shard& shard : shards_) {
        // An interning thread holds this lock from taking a number until the term is indexed, so
        // waiting here lets its term be seen.
        std::lock_guard lock(shard.mu);
        for (const auto& [term, id] : shard.index)
            if (id < out.size()) out[id] = term;
    }
    return out;
}

std::unique_ptr<TermTable> TermTable::numbered(std::span<const std::string_view> terms) {
    auto table = std::make_unique<TermTable>();
    std::array<std::vector<uint32_t>, SHARDS> by_shard;
    std::vector<uint64_t> hashes(terms.size());
    pool::parallel_chunks(terms.size(), 4096, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) hashes[i] = hash(terms[i]);
    });
    uint64_t text_bytes = 0;
    for (uint32_t i = 0; i < terms.size(); ++i) {
        by_shard[shard_of(hashes[i])].push_back(i);
        text_bytes += terms[i].size();
    }
    std::atomic<bool> duplicate{false};
    // Nobody else sees the table yet: each shard is filled by one task without its lock.
    pool::parallel_for(SHARDS, [&](size_t s) {
        Shard& shard = table->shards_[s];
        shard.index.reserve(by_shard[s].size());
        for (uint32_t i : by_shard[s]) {
            if (shard.index.find(HashedTerm{terms[i], hashes[i]}) != shard.index.end()) {
                // Equal terms hash to the same shard, so checking within each shard finds every
                // repeat.
                duplicate.store(true, std::memory_order_relaxed);
                return;
            }
            shard.index.emplace(shard.store(terms[i]), i);
        }
    });
    if (duplicate.load()) return nullptr;
    // After three terms numbered 0 to 2, the next new one gets 3.
    table->next_.store(static_cast<uint32_t>(terms.size()), std::memory_order_release);
    table->bytes_.store(text_bytes + INDEX_BYTES_PER_TERM * terms.size(), std::memory_order_relaxed);
    return table;
}

}  // namespace quarvel::file_facts
