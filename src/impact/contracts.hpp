// Changed contracts: schema, migration, interface and API description files among the changed paths, then
// the changed public definitions, after the removed-API entries already collected; capped at 12.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "impact/report.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

inline constexpr size_t CONTRACTS_CAP = 12;

// A changed public definition; `no_callers` only orders the list.
struct PublicApiChange {
    bool no_callers = false;
    std::string path;
    std::optional<std::string> symbol;
};

// Whether a lower-cased, '/'-separated path names a schema, migration, interface or API description file.
[[nodiscard]] bool is_contract_path(std::string_view lower_path);

// Appends the file-level entries (non-test changed paths that are contracts and not layout-only), then the
// public API changes (those with callers first, each group by path), then keeps the first 12 and returns
// how many were dropped.
uint64_t collect_contracts(std::vector<ContractChange>& contracts, std::span<const std::string> changed_paths,
                           const StringSet& layout_only_paths, std::vector<PublicApiChange> public_api);

}  // namespace quarvel::impact
