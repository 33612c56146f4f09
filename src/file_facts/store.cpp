#include "file_facts/store.hpp"

#include <utility>
#include <vector>

#include "git/blob_id.hpp"
#include "util/fork_guard.hpp"
#include "util/text.hpp"

namespace quarvel::file_facts {

namespace {

struct Current {
    util::ProcessMutex mu{util::ForkRank::facts};
    GenerationPtr generation = std::make_shared<Generation>();
    uint32_t made_in = util::fork_generation();  // the fork generation of the process that made it
    uint64_t budget = store_detail::MEMORY_BUDGET_BYTES;
    // Generations of a forked child's parent, kept unreached: never destroyed, since threads the child has
    // not may have left them half changed.
    std::vector<GenerationPtr> parents;
};

Current& current() {
    static Current c;
    return c;
}

// The generation a forked child finds is its parent's, whose shards threads of the parent may have been
// changing at the fork (a fork takes the store's lock, not the many of its generation): the child starts a
// generation of its own, and reads its repositories' packs again.
void leave_parents_generation_locked(Current& c) {
    if (c.made_in == util::fork_generation()) return;
    c.parents.push_back(std::move(c.generation));
    c.generation = std::make_shared<Generation>();
    c.made_in = util::fork_generation();
}

}  // namespace

std::optional<std::string> blob_key_from_hex(std::string_view hex) {
    if (hex.size() != 40 && hex.size() != 64) return std::nullopt;
    std::string key(hex.size() / 2, '\0');
    for (size_t i = 0; i < key.size(); ++i) {
        const int hi = ascii_hex_value(hex[2 * i]);
        const int lo = ascii_hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<char>(hi * 16 + lo);
    }
    return key;
}

std::string content_key(std::string_view bytes) {
    const git::BlobId id = git::blob_id_of(bytes);
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

Generation::Generation() : terms_(std::make_unique<TermTable>()) {}

Generation::Generation(std::unique_ptr<TermTable> terms) : terms_(std::move(terms)) {}

FactsPtr Generation::find(std::string_view key) const {
    const Shard& shard = shards_[StringHash{}(key) % SHARDS];
    std::lock_guard lock(shard.mu);
    auto it = shard.map.find(key);
    return it == shard.map.end() ? nullptr : it->second;
}

FactsPtr Generation::keep(std::string_view key, FactsPtr facts) {
    if (!facts) return find(key);
    FactsPtr replaced;  // released after the lock
    Shard& shard = shards_[StringHash{}(key) % SHARDS];
    std::lock_guard lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(std::string(key), facts);
    if (inserted) {
        entries_.fetch_add(1, std::memory_order_relaxed);
        facts_bytes_.fetch_add(facts_bytes(*facts) + key.size(), std::memory_order_relaxed);
        return facts;
    }
    auto merged = std::make_shared<const FileFacts>(merged_facts(*it->second, *facts));
    // The total holds the old facts' bytes, so taking them off never wraps.
    facts_bytes_.fetch_add(facts_bytes(*merged), std::memory_order_relaxed);
    facts_bytes_.fetch_sub(facts_bytes(*it->second), std::memory_order_relaxed);
    replaced = std::exchange(it->second, merged);
    return merged;
}

uint64_t Generation::bytes() const noexcept {
    return facts_bytes_.load(std::memory_order_relaxed) + terms_->bytes();
}

std::shared_ptr<const StringSet> Generation::pack_keys(const std::string& pack) const {
    std::lock_guard lock(packs_mu_);
    auto it = packs_.find(pack);
    return it == packs_.end() ? nullptr : it->second;
}

void Generation::set_pack_keys(const std::string& pack, std::shared_ptr<const StringSet> keys) {
    std::lock_guard lock(packs_mu_);
    packs_.insert_or_assign(pack, std::move(keys));
}

GenerationPtr current_generation() {
    Current& c = current();
    std::lock_guard lock(c.mu);
    leave_parents_generation_locked(c);
    if (c.generation->bytes() > c.budget) c.generation = std::make_shared<Generation>();
    return c.generation;
}

bool replace_generation(const GenerationPtr& expected, GenerationPtr next) {
    Current& c = current();
    std::lock_guard lock(c.mu);
    leave_parents_generation_locked(c);
    if (c.generation != expected) return false;
    c.generation = std::move(next);
    return true;
}

namespace store_detail {

void clear() {
    Current& c = current();
    std::lock_guard lock(c.mu);
    c.generation = std::make_shared<Generation>();
}

void set_memory_budget(uint64_t bytes) {
    Current& c = current();
    std::lock_guard lock(c.mu);
    c.budget = bytes;
}

}  // namespace store_detail
}  // namespace quarvel::file_facts
