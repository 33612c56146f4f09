// The provenance record of a document: which engine made it, from which input (the resolved range and the
// commits it names), under which effective configuration (always its hash; in full mode the whole
// configuration and the resource limits) and with which selection parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/effective_config.hpp"
#include "util/request_services.hpp"

namespace quarvel {

inline constexpr std::string_view PROVENANCE_SCHEMA = "quarvel.provenance.v1";
inline constexpr std::string_view ENGINE_NAME = "quarvel";
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";

// Resolved once per scoring pass and reused by every selection made on its state.
struct ProvenanceInput {
    EffectiveConfig effective_config;
    std::optional<std::string> diff_range;  // as the scoring pass resolved it; none for the working tree
    std::optional<std::string> base;        // commit id of the left side (or of the whole text, or HEAD)
    std::optional<std::string> head;        // commit id of the right side, or the side itself when all hex
    bool working_tree = true;               // no range, or a text without a two- or three-dot form
};

// The parameters of the selection a document was assembled after.
struct ProvenanceSelection {
    uint32_t budget_tokens = 0;
    std::optional<uint32_t> budget_requested;
    double tau = 0.0;
    std::string_view gate = "none";  // "admission" or "none"
};

struct Provenance {
    std::string_view schema = PROVENANCE_SCHEMA;
    std::string_view engine_name = ENGINE_NAME;
    std::string_view engine_version = ENGINE_VERSION;
    std::optional<std::string_view> engine_build;  // the sources' revision, when the build knows it
    std::optional<std::string> diff_range;
    std::optional<std::string> base;
    std::optional<std::string> head;
    bool working_tree = true;
    std::string effective_config_hash;  // 16 lower-case hexadecimal digits
    // Full mode only; both present or both absent.
    std::optional<EffectiveConfig> effective_config;
    std::optional<ResourceLimits> resource_limits;
    std::optional<ProvenanceSelection> selection;
};

// Runs git (rev-parse) as `git` says; a revision git cannot resolve leaves its side absent.
[[nodiscard]] ProvenanceInput resolve_provenance_input(const git::GitRun& git, std::string_view root,
                                                       std::optional<std::string_view> diff_range,
                                                       EffectiveConfig effective_config);
// Asks git, through the thread's run, the questions resolve_provenance_input asks of the same range, so
// that it finds their answers kept for the request. Nothing is reported.
void ask_provenance_revisions_ahead(const git::GitRun& git, std::string_view root, std::optional<std::string_view> diff_range);

// Reads QUARVEL_PROVENANCE at every call: full mode when it is exactly "full".
[[nodiscard]] Provenance build_provenance(const ProvenanceInput& input, std::optional<ProvenanceSelection> selection);

[[nodiscard]] bool provenance_full_mode();

// FNV-1a (64 bits) over the compact text of the configuration with its overrides emptied, as 16 lower-case
// hexadecimal digits: the hash follows the effective values, not which variables supplied them.
[[nodiscard]] std::string hash_effective_config(const EffectiveConfig& config);

}  // namespace quarvel
