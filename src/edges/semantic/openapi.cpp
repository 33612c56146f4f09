/*
 * Links OpenAPI and Swagger documents through their $ref entries, working on lines and patterns
 * instead of a parsed tree. A YAML or JSON path is taken up only if its text shows a version key
 * near the top. build() first indexes the schema names of the kept fragments, then resolves
 * internal references against that index and external ones against the file index. Discovery uses
 * the external references alone, matching the file names they hold with the candidates.
 */
#include "edges/semantic/openapi.hpp"

#include <array>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// Group 1 is the component section and group 2 the name: "#/components/schemas/User" gives
// "schemas" and "User".
const util::Regex& internal_reference_pattern() {
    static const util::Regex pattern(R"(\$ref:\s*['"]?#/components/(\w+)/(\w+))");
    return pattern;
}
// Captures what stands between the optional quote and the "#":
// './common.yaml#/components/schemas/Error' gives "./common.yaml".
const util::Regex& external_reference_pattern() {
    static const util::Regex pattern(R"(\$ref:\s*['"]?([^#'"]+)#)");
    return pattern;
}

bool is_openapi_path(std::string_view path) {
    return util::path_of(path, {LanguageId::yaml, LanguageId::json});
}

// The path test admits YAML and JSON files of other kinds, so the text has to confirm the format.
// build() asks this of a fragment's own text, discovery of the text it gets for the file.
bool is_openapi_text(std::string_view text) {
    for (std::string_view line : util::first_lines(text, 5))
        if (line.find("openapi:") != std::string_view::npos || line.find("swagger:") != std::string_view::npos)
            return true;
    return false;
}

// The files external references name, as written. A reference to another host (a URL) names no file
// of the repository and is left out.
StringSet openapi_external_files(std::string_view text) {
    StringSet out;
    for (const auto& file : collect_capture_group1(external_reference_pattern(), text)) {
        const std::string_view trimmed = trim_unicode_white_space(file);
        if (trimmed.find("://") != std::string_view::npos) continue;
        out.emplace(trimmed);
    }
    return out;
}

// The schema names a fragment defines: keys alone on their line at indentation 4, under "schemas:" at 2,
// under "components:" at 0, all within the fragment.
StringSet schema_names(std::string_view text) {
    StringSet out;
    bool in_components = false;
    bool in_schemas = false;
    util::LineReader reader(text);
    for (std::string_view line; reader.next(line);) {
        if (line.empty()) continue;
        const std::string_view core = trim_unicode_white_space(line);
        // A line of white space alone has no core to measure from; its whole length becomes the
        // indentation and rest is empty, so it is skipped below and does not end a section.
        const size_t indent = core.empty() ? line.size() : static_cast<size_t>(core.data() - line.data());
        const std::string_view rest = line.substr(indent);
        // Text in the first column starts a new top-level section: "paths:" after "components:"
        // clears both flags.
        if (indent == 0) {
            in_components = line.starts_with("components:");
            in_schemas = false;
        } else if (rest.empty()) {
            continue;
        } else if (indent == 2 && in_components) {
            // A sibling such as "  parameters:" switches schemas off again, so its children at
            // indentation 4 are not taken for schemas.
            in_schemas = rest.starts_with("schemas:");
        } else if (indent == 4 && in_schemas && rest.ends_with(':')) {
            // "    User:" gives User. A property at indentation 6 does not get here, nor does "
            // User: {}", which has text after the colon.
            const std::string_view key = trim_unicode_white_space(rest.substr(0, rest.size() - 1));
            if (!key.empty()) out.emplace(key);
        }
    }
    return out;
}

}  // namespace

std::vector<DiscoveredPath> OpenapiEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                       std::span<const std::string> candidates,
                                                                       RepoRoot root,
                                                                       const FileTextCache* file_cache,
                                                                       StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_openapi_path(p)) kept.push_back(&p);
    // Returns before a file's text is asked for when no changed path can be an OpenAPI document.
    if (kept.empty()) return {};
    // Names from the changed documents are pooled, so a file that several of them refer to is
    // matched once.
    StringSet files;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (text && is_openapi_text(*text)) extend_name_set_from_sets(files, openapi_external_files(*text), {});
    }
    return in_path_order(match_candidates_by_names(files, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges OpenapiEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept;
    for (const Fragment& f : fragments)
        if (is_openapi_path(f.path()) && is_openapi_text(f.content_view())) kept.push_back(&f);
    if (kept.empty()) return edges;

    const double w_internal = edge_weight("openapi_internal_ref").weight;
    const double w_external = edge_weight("openapi_external_ref").weight;
    // This one reverse factor goes with both weights, for internal and external edges alike.
    const double r = edge_weight("openapi_internal_ref").reverse_factor;
    const FileIndex index = build_file_index(fragments, root, &run);

    uint64_t polled = 0;
    ChargingPoll poll{run};
    // Filled completely before the linking loop starts, because a reference may point to a schema
    // in a later fragment.
    DefinedNames schemas;
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        index_defined_names(schemas, schema_names(f->content_view()), f->id);
    }

    // A single empty suffix: an external reference already carries its file extension, so nothing
    // is appended.
    static constexpr std::array<std::string_view, 1> AS_WRITTEN = {""};
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        // Only the component name is kept, not its section, and ten references to User in a
        // fragment lead to one lookup.
        StringSet internal;
        CapturePairs refs(internal_reference_pattern(), text);
        while (auto p = refs.next()) internal.insert(std::move(p->second));
        for (const auto& name : internal) {
            const auto it = schemas.find(unicode_lower(name));
            if (it == schemas.end()) continue;
            for (const FragmentId& t : it->second) {
                // Two documents that define the same schema name are both linked, while a fragment
                // that refers to its own schema gets no edge to itself.
                if (!(t == f->id)) add_edge_pair(edges, f->id, t, w_internal, r);
                // Polled after each definer, since a common name such as Error can add many edges
                // within a single fragment.
                if (!poll.after_adds(edges)) return edges;
            }
        }
        for (const auto& file : openapi_external_files(text)) {
            // The file relative to the document ("./common.yaml", "../shared/errors.yaml"), and every file
            // the reference names by its name or trailing path.
            (void)link_relative_import(f->id, file, AS_WRITTEN, index, w_external, r, edges);
            link_reference(f->id, file, index, edges, w_external, r);
            if (!poll.after_adds(edges)) return edges;
        }
    }
    return edges;
}

}  // namespace quarvel::edges
