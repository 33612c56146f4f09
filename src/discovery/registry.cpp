// The ensemble of discovery strategies of one request (see discovery/registry.hpp).
#include "discovery/registry.hpp"

#include <memory>
#include <vector>

#include "discovery/lexical_bm25.hpp"
#include "discovery/reverse_reference.hpp"
#include "discovery/structural.hpp"
#include "discovery/test_pairing.hpp"

namespace quarvel {

EnsembleDiscovery discovery_strategies_for(uint64_t top_k, bool impact) {
    // The stateless strategies are made once; only the lexical one carries a per-request setting.
    static const DiscoveryStrategyPtr structural = std::make_shared<const StructuralDiscovery>();
    static const DiscoveryStrategyPtr test_pairing = std::make_shared<const TestPairingDiscovery>();
    static const DiscoveryStrategyPtr reverse_reference = std::make_shared<const ReverseReferenceDiscovery>();
    std::vector<DiscoveryStrategyPtr> list{structural, test_pairing,
                                           std::make_shared<const LexicalBm25Discovery>(top_k)};
    if (impact) list.push_back(reverse_reference);
    return EnsembleDiscovery(std::move(list));
}

}  // namespace quarvel
