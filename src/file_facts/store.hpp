// The process's memory of file facts, keyed by the git object id of the bytes they were read from. One
// generation holds a term table and the facts numbered by it; when a generation holds more than the
// budget, the next request starts a new, empty one (requests still running keep the one they took).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "file_facts/facts.hpp"
#include "file_facts/term_table.hpp"
#include "util/types.hpp"

namespace quarvel::file_facts {

using FactsPtr = std::shared_ptr<const FileFacts>;

// A blob key: the raw bytes of a git object id (20 bytes for SHA-1, 32 for SHA-256).
[[nodiscard]] std::optional<std::string> blob_key_from_hex(std::string_view hex);
// The blob key git would give these bytes.
[[nodiscard]] std::string content_key(std::string_view bytes);

class Generation {
public:
    Generation();
    explicit Generation(std::unique_ptr<TermTable> terms);
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    [[nodiscard]] TermTable& terms() noexcept { return *terms_; }
    [[nodiscard]] const TermTable& terms() const noexcept { return *terms_; }

    [[nodiscard]] FactsPtr find(std::string_view key) const;
    // Keeps the facts of a key, laid over what the key holds already (merged_facts); returns what it holds
    // now.
    FactsPtr keep(std::string_view key, FactsPtr facts);
    // Bytes of the facts and the term table.
    [[nodiscard]] uint64_t bytes() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return terms_->size() == 0 && entries_.load() == 0; }

    // The keys the named pack held when this generation last read or wrote it (none: not read yet).
    [[nodiscard]] std::shared_ptr<const StringSet> pack_keys(const std::string& pack) const;
    void set_pack_keys(const std::string& pack, std::shared_ptr<const StringSet> keys);

private:
    struct Shard {
        mutable std::mutex mu;
        StringMap<FactsPtr> map;
    };
    static constexpr size_t SHARDS = 32;

    std::unique_ptr<TermTable> terms_;
    std::array<Shard, SHARDS> shards_;
    std::atomic<uint64_t> facts_bytes_{0};
    std::atomic<uint64_t> entries_{0};
    mutable std::mutex packs_mu_;
    StringMap<std::shared_ptr<const StringSet>> packs_;
};
using GenerationPtr = std::shared_ptr<Generation>;

// The generation a request works in: the current one, or a new empty one when the current holds more than
// the budget.
[[nodiscard]] GenerationPtr current_generation();
// Makes `next` the current generation when `expected` still is; false otherwise.
bool replace_generation(const GenerationPtr& expected, GenerationPtr next);

namespace store_detail {

// Bytes a generation may hold before the next request starts a new one.
inline constexpr uint64_t MEMORY_BUDGET_BYTES = uint64_t{1} << 30;

// Starts a new empty generation.
void clear();
void set_memory_budget(uint64_t bytes);

}  // namespace store_detail
}  // namespace quarvel::file_facts
