// The registry of discovery strategies: the ensemble one request runs.
#pragma once

#include <cstdint>

#include "discovery/mod.hpp"

namespace quarvel {

// The ensemble of one request: "structural", "test_pairing", "lexical_bm25" (holding top_k) and, on the
// impact road, "reverse_reference" last.
[[nodiscard]] EnsembleDiscovery discovery_strategies_for(uint64_t top_k, bool impact);

}  // namespace quarvel
