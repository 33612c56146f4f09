/*
 * Links schema fragments by what regular expressions read in their text: quoted import paths are
 * resolved through the file index, type names through an index of declared names. The name index
 * is filled from every schema fragment before linking starts, so a type may be declared in a later
 * fragment than its use. Discovery follows import paths only, not type names. A refused poll ends
 * build with the edges found so far.
 */
#include "edges/semantic/protobuf.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// Captures the path between the quotes, with or without `public`: `import public "a/b.proto";`
// gives a/b.proto.
const util::Regex& import_pattern() {
    static const util::Regex pattern(R"((?m)^\s*import\s+(?:public\s+)?["']([^"']+)["'])");
    return pattern;
}
// Leading space is allowed, so nested messages and enums count as declarations too.
const util::Regex& definition_pattern() {
    static const util::Regex pattern(R"((?m)^\s*(?:message|enum|service)\s+(\w+))");
    return pattern;
}
// The captured name must start with a capital, which leaves out scalars such as string and int32.
// For `map<string, Project> projects` the key type is passed over and Project is captured.
const util::Regex& field_type_pattern() {
    static const util::Regex pattern(R"((?m)^\s*(?:repeated\s+|optional\s+|required\s+|map<\w+,\s*)?([A-Z]\w+))");
    return pattern;
}
// One rpc line can match twice: `rpc Get(GetRequest) returns (stream GetReply)` gives GetRequest
// and then GetReply.
const util::Regex& rpc_type_pattern() {
    static const util::Regex pattern(R"((?:returns\s*\(|rpc\s+\w+\s*\()\s*(?:stream\s+)?([A-Z]\w+))");
    return pattern;
}

bool is_schema_file(std::string_view path) { return util::path_of(path, {LanguageId::protobuf}); }

}  // namespace

std::vector<DiscoveredPath> ProtobufEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                        std::span<const std::string> candidates,
                                                                        RepoRoot root,
                                                                        const FileTextCache* file_cache,
                                                                        StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_schema_file(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        // A changed file whose text cannot be had adds no names, and the others still count.
        if (text) extend_name_set_from_sets(names, capture_group1_set(import_pattern(), *text), {});
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges ProtobufEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept;
    for (const Fragment& f : fragments)
        if (is_schema_file(f.path())) kept.push_back(&f);
    if (kept.empty()) return edges;

    const double w_import = edge_weight("proto_import").weight;
    const double w_message = edge_weight("proto_message_ref").weight;
    const double w_rpc = edge_weight("proto_service_rpc").weight;
    // The import's reverse factor serves all three kinds of edge; only the forward weights differ.
    const double r = edge_weight("proto_import").reverse_factor;
    // Built over all fragments, not just the schema ones kept above.
    const FileIndex index = build_file_index(fragments, root, &run);

    uint64_t polled = 0;
    ChargingPoll poll{run};
    DefinedNames definitions;
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        index_defined_names(definitions, capture_group1_set(definition_pattern(), f->content_view()), f->id);
    }

    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        const StringSet own = capture_group1_set(definition_pattern(), text);
        for (const auto& path : capture_group1_set(import_pattern(), text))
            link_reference(f->id, path, index, edges, w_import, r);
        const StringSet rpc_types = capture_group1_set(rpc_type_pattern(), text);
        StringSet referenced = capture_group1_set(field_type_pattern(), text);
        // Merging into one set means a name used both as a field type and in an rpc is visited
        // once.
        for (const auto& name : rpc_types) referenced.insert(name);
        for (const auto& name : referenced) {
            if (own.contains(name)) continue;
            const auto it = definitions.find(unicode_lower(name));
            if (it == definitions.end()) continue;
            // The rpc weight wins for a name found in both roles.
            const double w = rpc_types.contains(name) ? w_rpc : w_message;
            for (const FragmentId& t : it->second) {
                // A name declared in several fragments links to each of them except the fragment
                // itself.
                if (!(t == f->id)) add_edge_pair(edges, f->id, t, w, r);
                if (!poll.after_adds(edges)) return edges;
            }
        }
    }
    return edges;
}

}  // namespace quarvel::edges
