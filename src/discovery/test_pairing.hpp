// "test_pairing": the candidates named as tests of a changed file, or sharing a changed file's stem in
// its directory. Reads names only.
#pragma once

#include "discovery/mod.hpp"

namespace quarvel {

class TestPairingDiscovery final : public DiscoveryStrategy {
public:
    [[nodiscard]] std::vector<std::string> discover(const DiscoveryContext& context) const override;
    [[nodiscard]] std::string_view name() const noexcept override { return "test_pairing"; }
    [[nodiscard]] Evidence default_evidence() const noexcept override { return Evidence::Direct; }
};

}  // namespace quarvel
