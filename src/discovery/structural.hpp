// "structural": the files the enabled edge builders propose from the changed files, then the candidate
// files that share a rare query term with the change (a term held by at most 3 corpus documents).
#pragma once

#include "discovery.hpp"

namespace quarvel {

class StructuralDiscovery final : public DiscoveryStrategy {
public:
    [[nodiscard]] std::vector<std::string> discover(const DiscoveryContext& context) const override;
    [[nodiscard]] std::string_view name() const noexcept override { return "structural"; }
};

// The builders' proposals: every enabled builder's related files, each path once, changed paths left out.
[[nodiscard]] std::vector<std::string> structural_builder_paths(const DiscoveryContext& context);
// The corpus documents holding a rare query term, each once, in term order and then corpus order.
[[nodiscard]] std::vector<std::string> structural_rare_term_paths(const DiscoveryContext& context);

}  // namespace quarvel
