#include "edges/semantic/graphql.hpp"

#include <vector>

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

const util::Regex& definition_pattern() {
    static const util::Regex pattern(R"((?m)^\s*(?:type|input|interface|enum|union|scalar)\s+(\w+))");
    return pattern;
}
const util::Regex& extension_pattern() {
    static const util::Regex pattern(R"((?m)^\s*extend\s+(?:type|input|interface|enum|union)\s+(\w+))");
    return pattern;
}
const util::Regex& field_type_pattern() {
    static const util::Regex pattern(R"(:\s*\[?([A-Z]\w+))");
    return pattern;
}
const util::Regex& implements_pattern() {
    static const util::Regex pattern(R"(implements\s+([\w\s&]+))");
    return pattern;
}
const util::Regex& union_pattern() {
    static const util::Regex pattern(R"(union\s+\w+\s*=\s*([\w\s|]+))");
    return pattern;
}

const StringSet& builtin_scalars() {
    static const StringSet names = [] {
        StringSet s;
        for (std::string_view n : {"String", "Int", "Float", "Boolean", "ID"}) s.emplace(n);
        return s;
    }();
    return names;
}

bool is_graphql_file(std::string_view path) {
    const std::string ext = lowercase_dot_extension(path);
    return ext == ".graphql" || ext == ".gql";
}

// The pieces of a name list between `separator`s, trimmed, empty ones dropped. The list ends at its line's
// end: a list written last on a line does not take in the words of the lines after it.
void add_list_pieces(StringSet& out, std::string_view list, char separator) {
    list = list.substr(0, list.find_first_of("\r\n"));
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(separator, pos);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view piece = trim_unicode_white_space(list.substr(pos, end - pos));
        if (!piece.empty()) out.emplace(piece);
        pos = end + 1;
    }
}

StringSet type_references(std::string_view text) {
    StringSet out;
    for (auto& name : collect_capture_group1(field_type_pattern(), text))
        if (!builtin_scalars().contains(name)) out.insert(std::move(name));
    for (const auto& list : collect_capture_group1(implements_pattern(), text)) add_list_pieces(out, list, '&');
    for (const auto& list : collect_capture_group1(union_pattern(), text)) add_list_pieces(out, list, '|');
    return out;
}

}  // namespace

std::vector<std::string> GraphqlEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root,
                                                                    const FileTextCache* file_cache) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_graphql_file(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text(file_cache, *path, root);
        if (!text) continue;
        extend_name_set_from_sets(names, type_references(*text), capture_group1_set(extension_pattern(), *text));
    }
    return match_candidates_by_names(names, changed, candidates, root);
}

EdgeDict GraphqlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept;
    for (const Fragment& f : fragments)
        if (is_graphql_file(f.path())) kept.push_back(&f);
    if (kept.empty()) return edges;

    const double w_ref = edge_weight("graphql_type_ref").weight;
    const double w_extend = edge_weight("graphql_extend").weight;
    const double r = edge_weight("graphql_type_ref").reverse_factor;

    DefinedNames definitions;
    for (const Fragment* f : kept)
        index_defined_names(definitions, capture_group1_set(definition_pattern(), f->content_view()), f->id);

    const auto link_definers = [&](const Fragment& f, const std::string& name, double w) {
        const auto it = definitions.find(unicode_lower(name));
        if (it == definitions.end()) return;
        for (const FragmentId& t : it->second)
            if (!(t == f.id)) add_edge_pair(edges, f.id, t, w, r);
    };
    for (const Fragment* f : kept) {
        const std::string_view text = f->content_view();
        const StringSet own = capture_group1_set(definition_pattern(), text);
        for (const auto& extended : capture_group1_set(extension_pattern(), text))
            link_definers(*f, extended, w_extend);
        for (const auto& ref : type_references(text))
            if (!own.contains(ref)) link_definers(*f, ref, w_ref);
    }
    return edges;
}

}  // namespace quarvel::edges
