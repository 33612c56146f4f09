/*
 * Turns registry rows into builders and hands them to the driver. The family table pairs a name
 * with its factory and registry; build_all_edges walks it in row order, filters each family
 * through enabled_builders, tags the survivors with their family name and passes them to
 * run_edge_builders as one list.
 */
#include "edges/mod.hpp"

#include <array>

#include "edges/driver.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

namespace quarvel::edges {

namespace {

constexpr std::array<BuilderFamily, 6> FAMILIES = {{
    {"semantic", semantic_builders, semantic_registry},
    {"structural", structural_builders, structural_registry},
    {"config", config_builders, config_registry},
    {"document", document_builders, document_registry},
    {"similarity", similarity_builders, similarity_registry},
    {"history", history_builders, history_registry},
}};

}  // namespace

BuilderList builders_from_registry(std::span<const RegistryRow> rows) {
    BuilderList out;
    out.reserve(rows.size());
    for (const RegistryRow& row : rows) out.push_back(row.make());
    return out;
}

BuilderList semantic_builders() { return builders_from_registry(semantic_registry()); }
BuilderList structural_builders() { return builders_from_registry(structural_registry()); }
BuilderList config_builders() { return builders_from_registry(config_registry()); }
BuilderList document_builders() { return builders_from_registry(document_registry()); }
BuilderList similarity_builders() { return builders_from_registry(similarity_registry()); }
BuilderList history_builders() { return builders_from_registry(history_registry()); }

std::span<const BuilderFamily> builder_families() { return FAMILIES; }

StringSet disabled_builder_names() {
    StringSet out;
    const std::string value = knob_text(knob::DISABLE_BUILDERS);
    // A value of " Cochange,,TAGS " gives cochange and tags: the empty middle piece is skipped
    // after trimming.
    for (std::string_view piece : util::split_at(value, ',')) {
        piece = trim_unicode_white_space(piece);
        if (piece.empty()) continue;
        out.insert(ascii_lower(piece));
    }
    return out;
}

BuilderList enabled_builders(BuilderFactory factory) {
    const StringSet disabled = disabled_builder_names();
    BuilderList all = factory();
    if (disabled.empty()) return all;
    BuilderList kept;
    kept.reserve(all.size());
    for (BuilderPtr& b : all) {
        // The comparison is exact, against a lower-cased set; moving the kept builders preserves
        // factory order.
        if (!disabled.contains(b->name())) kept.push_back(std::move(b));
    }
    return kept;
}

bool skips_history_and_similarity(size_t fragment_count) {
    // Strictly greater: with a threshold of 2000, 2000 fragments keep both families and 2001 lose
    // them.
    return fragment_count > fixed_limits().large_graph_threshold;
}

AssembledEdges build_all_edges(std::span<const Fragment> fragments, RepoRoot root, bool skip_history_and_similarity,
                               StopToken& run, RequestServices& services, const AfterBuilders& after_builders) {
    std::vector<FamilyBuilder> builders;
    for (const BuilderFamily& family : FAMILIES) {
        // Matched by the name text in FAMILIES, so renaming either row there must be repeated here
        // or the skip stops working.
        if (skip_history_and_similarity && (family.name == "history" || family.name == "similarity")) continue;
        // The returned list lives until the loop ends, so its builders can be moved out. The
        // variable is read again for each family.
        for (BuilderPtr& b : enabled_builders(family.factory)) builders.push_back(FamilyBuilder{family.name, std::move(b)});
    }
    return run_edge_builders(std::move(builders), fragments, root, run, services, after_builders);
}

}  // namespace quarvel::edges
