// Ranking of discovered files and the allowance of one request. Every strategy tags each path it proposes
// with the strength of the evidence that found it and its hop count from the changed files; the ensemble
// ranks the merged list by (evidence, whether the file uses a name the change defines, hops, directory
// distance to the nearest changed file, strategy order, position in the strategy's answer) and admits the best files up to an allowance that follows the change
// (its number of changed files and the length of its diff), never the size of the repository nor the budget
// a selection later spends, so every selection made from one scored change sees the same discovery. A strategy lists its equals in a deterministic order that means something, never a hash
// table's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/evidence.hpp"

namespace quarvel {

// What one request may read, parse and link beyond its changed files.
struct DiscoveryAllowance {
    uint64_t files = UINT64_MAX;
};

// Base files and files per changed file (the first CHANGED_FILES_COUNTED of them). Only the first few
// changed files widen it: the fragments of a change of many files fill most of a context themselves, and the
// files around it rarely make the cut.
inline constexpr uint64_t ALLOWANCE_BASE_FILES = 176;
inline constexpr uint64_t ALLOWANCE_FILES_PER_CHANGED = 4;
inline constexpr uint64_t ALLOWANCE_CHANGED_FILES_COUNTED = 4;
// A diff longer than this many bytes (about three contexts of the selection's smallest default budget
// filled with its text) shrinks the allowance in proportion: such a change fills a context with its own
// fragments several times over, and the files around it rarely make the cut.
inline constexpr uint64_t ALLOWANCE_CHANGE_BYTES = 96000;

// The allowance of a change of `changed_files` changed files and a diff of `change_bytes` bytes.
[[nodiscard]] DiscoveryAllowance discovery_allowance(size_t changed_files, uint64_t change_bytes = 0);

// Directory steps between a path's directory and the nearest changed file's directory (up to the common
// ancestor, then down); 0 for a file beside a changed file. Paths are compared component by component.
class DirectoryDistance {
public:
    explicit DirectoryDistance(std::span<const std::string> changed);
    [[nodiscard]] uint32_t operator()(std::string_view path) const;

private:
    std::vector<std::vector<std::string_view>> changed_dirs_;
    std::vector<std::string> storage_;
};

// One strategy's answer as the ensemble ranks it.
struct RankedSlot {
    std::string_view strategy;
    std::vector<DiscoveredPath> paths;
};

struct RankedDiscovery {
    std::vector<std::string> paths;                                  // admitted, see rank_discoveries
    std::vector<std::pair<std::string, std::string_view>> tagged;    // admitted path, first finder
    uint64_t proposed = 0;                                           // distinct paths proposed
    uint64_t left_out = 0;                                           // proposed paths the allowance left out
};

// The names that the change defines which a proposed file uses (calls, refers to, imports by name), as
// positions in the change's list of names, ascending; called side by side from pool tasks.
using ChangedNameUse = std::function<std::vector<uint32_t>(std::string_view path)>;

// Merges the slots (the first strategy that names a path wins its tag, as paths compare), ranks every
// distinct path by its best proposal and admits the best `allowance.files`. When nothing is left out the
// paths keep the merged order; otherwise they come in rank order. Within one grade of evidence the files
// that use a name of the change at most half the files of the grade use come first; then the files that
// import a changed module (a proposal says so) and use any changed name, whatever its share, so callers
// always go before the files that only import the module; then the rest. A name nearly every file of the
// grade uses counts for nothing in a file that does not import the changed module, which more likely holds
// a namesake. `uses_changed_name` is asked only of the files of the grade that the allowance cuts through (the
// other grades are kept or left out whole).
[[nodiscard]] RankedDiscovery rank_discoveries(std::span<const RankedSlot> slots, std::span<const std::string> changed,
                                               const DiscoveryAllowance& allowance,
                                               const ChangedNameUse& uses_changed_name = {});

}  // namespace quarvel
