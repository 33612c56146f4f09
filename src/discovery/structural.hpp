// "structural": the files the enabled edge builders propose from the changed files, then the candidate
// files that share a rare query term with the change (a term held by at most 3 corpus documents).
#pragma once

#include "discovery/mod.hpp"

namespace quarvel {

class StructuralDiscovery final : public DiscoveryStrategy {
public:
    [[nodiscard]] std::vector<std::string> discover(const DiscoveryContext& context) const override;
    bool add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const override;
    [[nodiscard]] std::string_view name() const noexcept override { return "structural"; }
    // The builders' proposals with their evidence, then the rare-term paths (Evidence::RareTerm).
    [[nodiscard]] std::vector<DiscoveredPath> discover_ranked(const DiscoveryContext& context) const override;
};

// The builders' proposals: every enabled builder's related files with the evidence it gives, in builder
// order, changed paths left out (a path may come more than once).
[[nodiscard]] std::vector<DiscoveredPath> structural_builder_proposals(const DiscoveryContext& context);
// The same as paths, each path once.
[[nodiscard]] std::vector<std::string> structural_builder_paths(const DiscoveryContext& context);
// The corpus documents holding a rare query term, each once, in term order and then corpus order.
[[nodiscard]] std::vector<std::string> structural_rare_term_paths(const DiscoveryContext& context);

}  // namespace quarvel
