#include "discovery/ranking.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"

namespace quarvel {

DiscoveryAllowance discovery_allowance(size_t changed_files, uint64_t change_bytes) {
    const uint64_t counted = std::min<uint64_t>(changed_files, ALLOWANCE_CHANGED_FILES_COUNTED);
    DiscoveryAllowance allowance;
    allowance.files = ALLOWANCE_BASE_FILES + counted * ALLOWANCE_FILES_PER_CHANGED;
    // A diff past its share keeps the files in the ratio of that share to the diff (rounded down).
    if (change_bytes > ALLOWANCE_CHANGE_BYTES)
        allowance.files = allowance.files * ALLOWANCE_CHANGE_BYTES / change_bytes;
    return allowance;
}

// ---- directory distance -------------------------------------------------------------------------

namespace {

std::vector<std::string_view> directory_components(std::string_view path) {
    std::vector<std::string_view> comps = util::walker_components(path);
    if (!comps.empty()) comps.pop_back();
    return comps;
}

}  // namespace

DirectoryDistance::DirectoryDistance(std::span<const std::string> changed) {
    // Each changed directory once: a change of many files in few directories costs few comparisons.
    StringSet seen;
    storage_.reserve(changed.size());
    for (const std::string& c : changed) {
        std::string dir = parent_path_key(c);
        if (seen.insert(dir).second) storage_.push_back(std::move(dir));
    }
    changed_dirs_.reserve(storage_.size());
    for (const std::string& dir : storage_) changed_dirs_.push_back(util::walker_components(dir));
}

uint32_t DirectoryDistance::operator()(std::string_view path) const {
    const std::vector<std::string_view> dir = directory_components(path);
    size_t best = SIZE_MAX;
    for (const auto& changed : changed_dirs_) {
        size_t common = 0;
        while (common < dir.size() && common < changed.size() && dir[common] == changed[common]) ++common;
        best = std::min(best, (dir.size() - common) + (changed.size() - common));
    }
    return best == SIZE_MAX ? 0 : static_cast<uint32_t>(std::min<size_t>(best, UINT32_MAX));
}

// ---- ranking ------------------------------------------------------------------------------------

namespace {

// Proposals a pooled task of the ranking looks at.
constexpr size_t RANK_GRAIN = 1024;

// Smaller is better: evidence, the use of the changed names (see name_use_rank; set once the cut is known), hops,
// directory distance, strategy order, then the position in the strategy's answer. Every strategy lists its
// equals in an order of its own that means something (a lexical answer by score, structural discovery by
// builder and then each builder's ranking) and never in a hash table's order, so the files kept under an
// allowance are the same on every run.
using RankKey = std::tuple<uint8_t, uint8_t, uint8_t, uint32_t, size_t, size_t>;
constexpr size_t KEY_EVIDENCE = 0;
constexpr size_t KEY_NAME_USE = 1;

// Proposals a pooled task asks about their use of the changed names.
constexpr size_t NAME_USE_GRAIN = 16;

// Where a file's use of the changed names puts it among the `graded` files of its grade: 0 when it uses a
// name at most half of them use; 1 when it imports a changed module and uses only names more of them use
// (it uses what changed: it goes before the files that only import the module, whatever the name's
// share); 2 otherwise. A name most files of the grade use tells nothing about a file that does not import
// the changed module (one found by its words, a shared rare term, its name or a configuration key), which
// is more likely to hold a namesake.
uint8_t name_use_rank(std::span<const uint32_t> used, const boost::unordered_flat_map<uint32_t, size_t>& users_of,
                      size_t graded, bool imports_changed) {
    if (used.empty()) return 2;
    const bool telling = std::ranges::any_of(used, [&](uint32_t name) { return users_of.at(name) * 2 <= graded; });
    if (telling) return 0;
    return imports_changed ? 1 : 2;
}

struct Entry {
    std::string_view path;      // as the first finder named it
    std::string_view strategy;  // the first finder
    RankKey key;
    bool imports_changed;  // some proposal of the path says it imports a changed module
};

}  // namespace

RankedDiscovery rank_discoveries(std::span<const RankedSlot> slots, std::span<const std::string> changed,
                                 const DiscoveryAllowance& allowance, const ChangedNameUse& uses_changed_name) {
    const DirectoryDistance distance(changed);
    std::vector<Entry> entries;
    StringMap<size_t> index;  // path key -> entry
    for (size_t s = 0; s < slots.size(); ++s) {
        const RankedSlot& slot = slots[s];
        // Each path's key and nearness are worked out side by side; the entries are then made in order.
        std::vector<std::string> keys(slot.paths.size());
        std::vector<uint32_t> nearness(slot.paths.size(), 0);
        pool::parallel_chunks(slot.paths.size(), RANK_GRAIN, [&](size_t begin, size_t end) {
            for (size_t pos = begin; pos < end; ++pos) {
                const DiscoveredPath& found = slot.paths[pos];
                keys[pos] = path_key(found.path);
                // Lexical answers come ranked by their own score; the others are ordered by nearness first.
                if (found.evidence != Evidence::Lexical) nearness[pos] = distance(found.path);
            }
        });
        for (size_t pos = 0; pos < slot.paths.size(); ++pos) {
            const DiscoveredPath& found = slot.paths[pos];
            const RankKey key{static_cast<uint8_t>(found.evidence), 0, found.hops, nearness[pos], s, pos};
            auto [it, inserted] = index.try_emplace(std::move(keys[pos]), entries.size());
            if (inserted) {
                entries.push_back(Entry{found.path, slot.strategy, key, found.imports_changed});
            } else {
                Entry& entry = entries[it->second];
                if (key < entry.key) entry.key = key;
                entry.imports_changed = entry.imports_changed || found.imports_changed;
            }
        }
    }

    RankedDiscovery out;
    out.proposed = entries.size();
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (entries.size() > allowance.files) {
        const auto by_key = [&](size_t a, size_t b) { return entries[a].key < entries[b].key; };
        std::sort(order.begin(), order.end(), by_key);
        // The grade the cut goes through: of its files, those that use a changed name go first.
        const size_t cut = static_cast<size_t>(allowance.files);
        if (uses_changed_name && cut != 0 &&
            std::get<KEY_EVIDENCE>(entries[order[cut - 1]].key) == std::get<KEY_EVIDENCE>(entries[order[cut]].key)) {
            const uint8_t grade = std::get<KEY_EVIDENCE>(entries[order[cut]].key);
            std::vector<size_t> graded;
            for (size_t i : order)
                if (std::get<KEY_EVIDENCE>(entries[i].key) == grade) graded.push_back(i);
            std::vector<std::vector<uint32_t>> used(graded.size());
            pool::parallel_chunks(graded.size(), NAME_USE_GRAIN, [&](size_t begin, size_t end) {
                for (size_t k = begin; k < end; ++k) used[k] = uses_changed_name(entries[graded[k]].path);
            });
            boost::unordered_flat_map<uint32_t, size_t> users_of;
            for (const std::vector<uint32_t>& names : used)
                for (const uint32_t name : names) ++users_of[name];
            for (size_t k = 0; k < graded.size(); ++k) {
                RankKey& key = entries[graded[k]].key;
                std::get<KEY_NAME_USE>(key) =
                    name_use_rank(used[k], users_of, graded.size(), entries[graded[k]].imports_changed);
            }
            std::sort(order.begin(), order.end(), by_key);
        }
        order.resize(static_cast<size_t>(allowance.files));
        out.left_out = entries.size() - order.size();
    }
    out.paths.reserve(order.size());
    out.tagged.reserve(order.size());
    for (size_t i : order) {
        out.paths.emplace_back(entries[i].path);
        out.tagged.emplace_back(std::string(entries[i].path), entries[i].strategy);
    }
    return out;
}

}  // namespace quarvel
