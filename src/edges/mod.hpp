// The edge framework's front: the six builder families and their registries, the switch that disables
// builders by name, and `build_all_edges`, the entry of edge construction.
//
// Layout: edges/base (the contract and the edge map), edges/file_index and edges/resolve (the helpers
// builders link with), edges/weights (the weight tables), edges/driver, edges/prune and edges/admission
// (what happens to the edges), and one folder per family: semantic/ (one file per language or format,
// and the tags fallback), structural/, config_edges/, document/, similarity/, history/. Each builder is
// one .hpp/.cpp pair in its family's folder; per-language syntax-tree behaviour lives on the language's
// row (parsers/language_specs.hpp), never on a language-name test in a builder.
//
// Each family lists its builders in one registry file (edges/<family>/registry.cpp), one row per
// builder in the fixed order of the family: the builder's name and the function that makes it; adding a
// builder is one row there. Every registered builder must pass the contract test
// (tests/cpp/edges/contract_test.cpp); its cases go under tests/fixtures/edges/<name>/<case>/ (format in
// the README there).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "edges/base.hpp"
#include "edges/driver.hpp"
#include "graph.hpp"
#include "util/knobs.hpp"
#include "util/stop_token.hpp"

namespace quarvel::knob {
// A comma-separated list of edge-builder names to leave out, read at every family list.
inline constexpr Knob DISABLE_BUILDERS = text_knob("QUARVEL_DISABLE_BUILDERS", KnobParse::Text, "");
}

namespace quarvel::edges {

// One builder of a family registry.
struct RegistryRow {
    std::string_view name;     // what the builder's name() answers
    BuilderPtr (*make)();
};

// The row of a builder type; use as `{"containment", make_builder<ContainmentEdgeBuilder>}`.
template <class B>
BuilderPtr make_builder() {
    return std::make_unique<B>();
}

// A fresh builder for every row, in row order.
[[nodiscard]] BuilderList builders_from_registry(std::span<const RegistryRow> rows);

// The family registries, each in its fixed order.
[[nodiscard]] std::span<const RegistryRow> semantic_registry();
[[nodiscard]] std::span<const RegistryRow> structural_registry();
[[nodiscard]] std::span<const RegistryRow> config_registry();
[[nodiscard]] std::span<const RegistryRow> document_registry();
[[nodiscard]] std::span<const RegistryRow> similarity_registry();
[[nodiscard]] std::span<const RegistryRow> history_registry();

// The family factories: a fresh list of fresh builders, in registry order.
[[nodiscard]] BuilderList semantic_builders();
[[nodiscard]] BuilderList structural_builders();
[[nodiscard]] BuilderList config_builders();
[[nodiscard]] BuilderList document_builders();
[[nodiscard]] BuilderList similarity_builders();
[[nodiscard]] BuilderList history_builders();

using BuilderFactory = BuilderList (*)();

struct BuilderFamily {
    std::string_view name;
    BuilderFactory factory;
    std::span<const RegistryRow> (*registry)();
};

// The six families in walking order: semantic, structural, config, document, similarity, history.
[[nodiscard]] std::span<const BuilderFamily> builder_families();

// The names QUARVEL_DISABLE_BUILDERS disables (read now): pieces between commas, Unicode white space
// trimmed, empty pieces skipped, ASCII lower-cased. Empty when unset or not valid UTF-8.
[[nodiscard]] StringSet disabled_builder_names();

// The factory's builders less those whose name is disabled, in factory order. Reads the variable.
[[nodiscard]] BuilderList enabled_builders(BuilderFactory factory);

// Whether an edge build over this many fragments leaves out the similarity and history families (more
// than the large-graph threshold, 2000).
[[nodiscard]] bool skips_history_and_similarity(size_t fragment_count);

// The edges of a run: every enabled builder of the six families (similarity and history left out when
// `skip_history_and_similarity` is set) run in parallel for the request of `run` (its stop token) and
// `services`, gated, merged, damped and capped. Never fails; a stopped run returns what the builders that ran
// produced. `after_builders` is called once nothing more reads the fragments' texts and identifier sets.
[[nodiscard]] AssembledEdges build_all_edges(std::span<const Fragment> fragments, RepoRoot root,
                                             bool skip_history_and_similarity, StopToken& run,
                                             RequestServices& services, const AfterBuilders& after_builders = {});

}  // namespace quarvel::edges
