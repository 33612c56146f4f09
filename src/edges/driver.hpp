// The edge-building driver: numbers the fragments as graph nodes, runs every builder as a job on the pool
// under the request (charging its edges to the contribution budget, stopping on
// cancellation or the deadline), gates the fallback builder's edges, merges all outputs into distinct
// pairs with degrees and per-category emission counts, and hands them to the pruning.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/prune.hpp"
#include "graph.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

// A builder with the family it was listed under; the position in the driver's list is its index.
struct FamilyBuilder {
    std::string_view family;
    BuilderPtr builder;
};

// Per-category weight multipliers, indexed by EdgeCategory; every entry is 1.0.
[[nodiscard]] const std::array<double, EDGE_CATEGORY_COUNT>& category_multipliers();

// Called once the builders and the fallback gate are done with the fragments: from then on the assembly
// reads only their ids, so their texts and identifier sets may go (a whole repository's take gigabytes while
// the edges are merged and pruned). Not called when the run stopped before.
using AfterBuilders = std::function<void()>;

// Runs the builders and assembles their edges (see the file comment) for the request of `run` (its stop
// token) and `services`. Never fails.
[[nodiscard]] AssembledEdges run_edge_builders(std::vector<FamilyBuilder> builders, std::span<const Fragment> fragments,
                                               RepoRoot root, StopToken& run, RequestServices& services,
                                               const AfterBuilders& after_builders = {});

// One builder's job: liveness and budget checks, `build` for the request, the charge of its edges, the trace
// line, and the numbering of its edges (edges with an end outside `node_index` dropped). The job's charges
// are counted in a scope of their own (pool::ChargeScope), so a job may run nested inside another on the
// same thread.
[[nodiscard]] std::vector<BuilderEdge> run_builder_job(size_t index, const FamilyBuilder& builder,
                                                       std::span<const Fragment> fragments, RepoRoot root,
                                                       StopToken& run, RequestServices& services,
                                                       const FragmentIdMap<uint32_t>& node_index);
// The same with the node number of every fragment position (`node_of[p]`, UINT32_MAX for none) worked out
// once for all jobs; an empty span: worked out here when needed.
[[nodiscard]] std::vector<BuilderEdge> run_builder_job(size_t index, const FamilyBuilder& builder,
                                                       std::span<const Fragment> fragments, RepoRoot root,
                                                       StopToken& run, RequestServices& services,
                                                       const FragmentIdMap<uint32_t>& node_index,
                                                       std::span<const uint32_t> node_of);

// The inputs of the fallback gate, built once per run when a fallback builder takes part.
struct FallbackGate {
    StringSet semantic_paths;
    StringMap<std::string> content_languages;
    StringSet semantic_keys;
    StringSet definition_paths;
};

// Gate inputs from the fragments and the semantic, non-fallback edges' end paths. With a run, it is polled
// between fragments; a stop leaves the gate part made.
[[nodiscard]] FallbackGate build_fallback_gate(std::span<const Fragment> fragments, const StringSet& semantic_paths,
                                               StopToken* run = nullptr);

// The file key of a path: its dotted extension when its name has a "." after the first character, else its
// language by name, else the language its content names (content_languages); none otherwise.
[[nodiscard]] std::optional<std::string> fallback_file_key(const FallbackGate& gate, std::string_view path);

// Whether a fallback edge may stay at an end lying in `path`.
[[nodiscard]] bool fallback_edges_allowed(const FallbackGate& gate, std::string_view path);

}  // namespace quarvel::edges
