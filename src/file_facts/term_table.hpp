// The numbering of the corpus terms that file facts hold: every distinct term gets one small id for the
// life of the table, so a file's counts are a list of (id, count) pairs instead of a map of strings, and a
// repository's facts take a fraction of the memory its term strings would. The table is split into shards
// by the terms' hashes, each behind its own lock; numbering many files' terms shard by shard keeps each
// task on one shard's memory. Ids are never reused or changed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace quarvel::file_facts {

// A term with its hash (TermTable::hash), computed once.
struct HashedTerm {
    std::string_view text;
    uint64_t hash = 0;
};

class TermTable {
public:
    TermTable();
    TermTable(const TermTable&) = delete;
    TermTable& operator=(const TermTable&) = delete;

    static constexpr size_t SHARDS = 64;

    // A fixed, fast hash of a term's bytes (the table's look-ups only; no order reaches any output).
    [[nodiscard]] static uint64_t hash(std::string_view term) noexcept;
    // Middle bits: the shards' maps place by the high bits and tag by the low ones.
    [[nodiscard]] static size_t shard_of(uint64_t hash) noexcept { return (hash >> 32) % SHARDS; }

    // The id of the term, numbered now when it is new.
    [[nodiscard]] uint32_t intern(std::string_view term);
    // The ids of groups of terms that all belong to `shard` (outs[g][i] for groups[g][i]), under one taking
    // of its lock.
    void intern_in_shard(size_t shard, std::span<const std::span<const HashedTerm>> groups,
                         std::span<const std::span<uint32_t>> outs);
    // The ids of many terms (out[i] for terms[i]), numbered shard by shard on the pool.
    [[nodiscard]] std::vector<uint32_t> intern_many(std::span<const std::string_view> terms);
    // The id of a term already numbered; none otherwise.
    [[nodiscard]] std::optional<uint32_t> find(std::string_view term) const;
    // Every term by id (valid while the table lives): what a writer needs to spell the ids out.
    [[nodiscard]] std::vector<std::string_view> terms_by_id() const;
    [[nodiscard]] uint32_t size() const noexcept { return next_.load(std::memory_order_acquire); }
    // Bytes held: the term bytes and the index slots.
    [[nodiscard]] uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

    // A table whose ids are the positions of `terms` (distinct), built on the pool; none when two of the
    // terms are equal.
    [[nodiscard]] static std::unique_ptr<TermTable> numbered(std::span<const std::string_view> terms);

private:
    struct Hash {
        using is_transparent = void;
        using is_avalanching = void;
        size_t operator()(std::string_view s) const noexcept { return TermTable::hash(s); }
        size_t operator()(const HashedTerm& t) const noexcept { return t.hash; }
    };
    struct Eq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
        bool operator()(const HashedTerm& a, std::string_view b) const noexcept { return a.text == b; }
        bool operator()(std::string_view a, const HashedTerm& b) const noexcept { return a == b.text; }
    };
    // Term bytes live in blocks that never move, so the index keys stay valid.
    struct Shard {
        mutable std::mutex mu;
        boost::unordered_flat_map<std::string_view, uint32_t, Hash, Eq> index;
        std::vector<std::unique_ptr<char[]>> blocks;  // the last one is open
        std::vector<std::unique_ptr<char[]>> large;   // one term each
        size_t block_used = 0;
        size_t block_size = 0;

        std::string_view store(std::string_view term);
    };

    uint32_t intern_locked(Shard& shard, const HashedTerm& term);

    std::array<Shard, SHARDS> shards_;
    std::atomic<uint32_t> next_{0};
    std::atomic<uint64_t> bytes_{0};
};

}  // namespace quarvel::file_facts
