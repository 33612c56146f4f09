/*
 * Links dbt models by the template calls in their SQL text. A file takes part only when its text
 * holds one of the model markers; model_references then pulls out model names, source tables and
 * macro calls. In build, a first pass over the kept fragments gathers macro definitions and a
 * second one links, since a macro may be defined in a fragment that comes after its caller.
 * Discovery has no table of macros and matches the three groups of names, pooled, against the
 * candidates.
 */
#include "edges/semantic/dbt.hpp"

#include <array>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// Compared as literal text, so the single blank after the braces is part of a marker.
constexpr std::array<std::string_view, 3> MODEL_MARKERS = {"{{ ref(", "{{ source(", "{{ config("};

// The braces must hold nothing but the call with one quoted word: {{ ref('orders') }} gives
// orders, while a call with a second argument does not match.
const util::Regex& ref_pattern() {
    static const util::Regex pattern(R"(\{\{\s*ref\s*\(\s*['"](\w+)['"]\s*\)\s*\}\})");
    return pattern;
}
// Group 1 is the source and group 2 the table; model_references keeps only the table.
const util::Regex& source_pattern() {
    static const util::Regex pattern(R"(\{\{\s*source\s*\(\s*['"](\w+)['"]\s*,\s*['"](\w+)['"]\s*\)\s*\}\})");
    return pattern;
}
const util::Regex& macro_definition_pattern() {
    static const util::Regex pattern(R"(\{%-?\s*macro\s+(\w+))");
    return pattern;
}
// Takes the name that comes first inside the braces, so a call nested in another one's arguments
// is not seen.
const util::Regex& call_pattern() {
    static const util::Regex pattern(R"(\{\{\s*(\w+)\s*\()");
    return pattern;
}

// ref, source and config have the shape of a macro call and match call_pattern too; this set keeps
// them out of the macro calls.
const StringSet& jinja_keywords() {
    static const StringSet words = [] {
        StringSet s;
        for (std::string_view w : {"ref", "source", "config", "set", "if", "for", "endif", "endfor", "else", "elif",
                                   "block", "endblock", "macro", "endmacro", "do", "call", "filter"})
            s.emplace(w);
        return s;
    }();
    return words;
}

bool is_sql_path(std::string_view path) { return util::path_of(path, {LanguageId::sql}); }

bool is_dbt_text(std::string_view text) {
    for (std::string_view marker : MODEL_MARKERS)
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

struct ModelReferences {
    StringSet refs;
    StringSet source_tables;
    StringSet macro_calls;
};

ModelReferences model_references(std::string_view text) {
    ModelReferences out;
    for (auto& r : collect_capture_group1(ref_pattern(), text)) out.refs.insert(std::move(r));
    // From {{ source('raw', 'orders') }} only orders is kept, as tables are looked up by their own
    // name.
    CapturePairs sources(source_pattern(), text);
    while (auto p = sources.next()) out.source_tables.insert(std::move(p->second));
    for (auto& c : collect_capture_group1(call_pattern(), text))
        if (!jinja_keywords().contains(c)) out.macro_calls.insert(std::move(c));
    return out;
}

}  // namespace

std::vector<DiscoveredPath> DbtEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root,
                                                                   const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_sql_path(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text || !is_dbt_text(*text)) continue;
        ModelReferences refs = model_references(*text);
        // The three groups become one set of names here, so a macro is looked for in the same way
        // as a model or a table.
        extend_name_set_from_sets(names, std::move(refs.refs), std::move(refs.source_tables));
        extend_name_set_from_sets(names, std::move(refs.macro_calls), {});
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges DbtEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept;
    // The path is tested first, so the text of files other than SQL is not searched.
    for (const Fragment& f : fragments)
        if (is_sql_path(f.path()) && is_dbt_text(f.content_view())) kept.push_back(&f);
    if (kept.empty()) return edges;

    const EdgeWeight w_ref = edge_weight("dbt_ref");
    const EdgeWeight w_source = edge_weight("dbt_source");
    const EdgeWeight w_macro = edge_weight("dbt_macro");
    const FileIndex index = build_file_index(fragments, root, &run);

    uint64_t polled = 0;
    ChargingPoll poll{run};
    // Has to be complete before the linking loop starts, or a call would miss macros defined
    // further on.
    DefinedNames macros;
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        StringSet defined;
        for (auto& m : collect_capture_group1(macro_definition_pattern(), f->content_view())) defined.insert(std::move(m));
        index_defined_names(macros, defined, f->id);
    }

    for (const Fragment* s : kept) {
        // The count goes on from the first loop, so both passes share one polling rhythm.
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const ModelReferences refs = model_references(s->content_view());
        for (const auto& r : refs.refs) {
            // Tried as written as well as with the extension: orders is looked up as "orders" and
            // then as "orders.sql".
            link_reference(s->id, r, index, edges, w_ref.weight, w_ref.reverse_factor);
            // A model is the .sql file of its name wherever it lies.
            link_reference(s->id, r + ".sql", index, edges, w_ref.weight, w_ref.reverse_factor);
            if (!poll.after_adds(edges)) return edges;
        }
        for (const auto& t : refs.source_tables) {
            link_reference(s->id, t, index, edges, w_source.weight, w_source.reverse_factor);
            if (!poll.after_adds(edges)) return edges;
        }
        for (const auto& m : refs.macro_calls) {
            // The called name is put in lower case for the lookup, so its capitals do not matter.
            // A name no kept fragment defines as a macro gives no edge.
            const auto it = macros.find(unicode_lower(m));
            if (it == macros.end()) continue;
            for (const FragmentId& t : it->second) {
                // A fragment that calls a macro it defines itself gets no edge to itself.
                if (!(t == s->id)) add_edge_pair(edges, s->id, t, w_macro.weight, w_macro.reverse_factor);
                // Asked after each definer, because one name may have many of them and the edges
                // could grow far within a single fragment.
                if (!poll.after_adds(edges)) return edges;
            }
        }
    }
    return edges;
}

}  // namespace quarvel::edges
