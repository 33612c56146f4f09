// "reverse_reference" (impact road only): the candidate files that use what the changed files define,
// found by looking the changed files' definition names and stems up in the token corpus.
#pragma once

#include <optional>

#include "discovery/mod.hpp"
#include "util/regex.hpp"

namespace quarvel {

class ReverseReferenceDiscovery final : public DiscoveryStrategy {
public:
    [[nodiscard]] std::vector<std::string> discover(const DiscoveryContext& context) const override;
    bool add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const override;
    [[nodiscard]] std::string_view name() const noexcept override { return "reverse_reference"; }
    [[nodiscard]] Evidence default_evidence() const noexcept override { return Evidence::Reference; }
};

// The multi-language definition pattern (one capture group per alternative).
[[nodiscard]] const util::Regex& discovery_def_pattern();

// The definition names of a text, in text order (case kept): the capture of every match whose name is
// longer than 3 bytes. The scan polls `run` as it goes (none: never); a stopped run keeps the names found.
[[nodiscard]] std::vector<std::string> definition_names(std::string_view text, StopToken* run = nullptr);

// Most paths the strategy returns.
inline constexpr size_t REVERSE_REFERENCE_MAX_PATHS = 256;
// A name-only document is kept when one of its names occurs in at most this many scanned documents.
inline constexpr uint64_t REVERSE_REFERENCE_MAX_NAME_DF = 64;

}  // namespace quarvel
