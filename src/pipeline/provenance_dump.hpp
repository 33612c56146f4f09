// The provenance dump: a JSON Lines file with one line per candidate fragment of a selection (score, core
// and selected flags, hop distance from the changed fragments, discovery source, incoming edge mass per
// category), and the hop distances themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/graph.hpp"
#include "util/result.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// The parts of a scored state the dump reads.
struct ProvenanceDumpInput {
    std::span<const Fragment> candidates;  // the fragments the selection chose from
    const ScoreMap& scores;
    const FragmentIdSet& core;
    const FragmentGraph& graph;
    // Per target fragment: the total incoming mass of each edge category that reaches it.
    const FragmentIdMap<std::vector<std::pair<EdgeCategory, double>>>& incoming_mass;
    const StringMap<std::string>& discovery_sources;  // file path -> name of the strategy that found it
    StopToken* run = nullptr;  // the request's run: the dump stops when it says stop (none: never stops)
};

// Breadth-first hop counts from the core set over the undirected edges; core fragments (graph nodes or
// not) are 0, fragments not connected to any core fragment are absent. The walk ends early (with the hops
// found so far) when `run` (none: never stops) says stop.
[[nodiscard]] FragmentIdMap<uint32_t> compute_seed_hops(const FragmentIdSet& core, const FragmentGraph& graph,
                                                        StopToken* run);

// Rewrites the file at `path` (missing parent directories made, mode 0700): the lines go to a private
// temporary file beside it, which then replaces the file, so concurrent dumps never mix their lines.
// The caller drops the error: a dump never fails a request.
[[nodiscard]] Status<> write_provenance_dump(const ProvenanceDumpInput& input, std::span<const Fragment> selected,
                                             std::string_view path);

// The dump's kind word: the kind's name without separators ("functionsignature").
[[nodiscard]] std::string dump_kind_name(FragmentKind kind);

}  // namespace quarvel
