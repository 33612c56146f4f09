#include "edges/semantic/dart.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/regex.hpp"
#include "vocabularies.hpp"

namespace quarvel::edges {
namespace {

const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^\s*import\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& export_pattern() {
    static const util::Regex p(R"((?m)^\s*export\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& part_pattern() {
    static const util::Regex p(R"((?m)^\s*part\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& part_of_pattern() {
    static const util::Regex p(R"((?m)^\s*part\s+of\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& class_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:abstract\s+)?class\s+(\w+))");
    return p;
}
const util::Regex& mixin_pattern() {
    static const util::Regex p(R"((?m)^\s*mixin\s+(\w+))");
    return p;
}
const util::Regex& extension_pattern() {
    static const util::Regex p(R"((?m)^\s*extension\s+(\w+))");
    return p;
}
// Functions, methods, constructors, and any line that opens with words and a call.
const util::Regex& declaration_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:\w+\s+)*(\w+)\s*[<(])");
    return p;
}
const util::Regex& type_name_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w+)\b)");
    return p;
}
const util::Regex& called_name_pattern() {
    static const util::Regex p(R"(\b([a-z_]\w+)\s*\()");
    return p;
}

const StaticStrSet& dart_keywords() {
    static const StaticStrSet words = str_set_from_slice(
        {"if",       "else",     "for",     "while",    "do",      "switch",   "case",    "break",  "continue",
         "return",   "var",      "final",   "const",    "void",    "null",     "true",    "false",  "new",
         "this",     "super",    "class",   "extends",  "implements", "with",  "abstract", "import", "export",
         "library",  "part",     "typedef", "enum",     "mixin",   "extension", "async",  "await",  "yield",
         "try",      "catch",    "finally", "throw",    "rethrow", "assert",   "in",      "is",     "as",
         "dynamic",  "Function", "String",  "int",      "double",  "bool",     "List",    "Map",    "Set",
         "Future",   "Stream",   "Iterable", "Object",  "Null",    "Never",    "Type",    "print"});
    return words;
}

void add_group1(StringSet& out, const util::Regex& pattern, std::string_view text, bool drop_keywords) {
    pattern.for_each(text, [&](const util::Match& m) {
        const std::string_view name = m.str(text, 1);
        if (!drop_keywords || !dart_keywords().contains(name)) out.emplace(name);
        return true;
    });
}

StringSet defined_names(std::string_view text) {
    StringSet out;
    add_group1(out, class_pattern(), text, false);
    add_group1(out, mixin_pattern(), text, false);
    add_group1(out, extension_pattern(), text, false);
    add_group1(out, declaration_pattern(), text, true);
    return out;
}

}  // namespace

bool is_dart_path(std::string_view path) { return util::lowercase_dot_extension(path) == ".dart"; }

StringSet dart_directive_uris(std::string_view text) {
    StringSet out;
    add_group1(out, import_pattern(), text, false);
    add_group1(out, export_pattern(), text, false);
    add_group1(out, part_pattern(), text, false);
    add_group1(out, part_of_pattern(), text, false);
    return out;
}

EdgeDict DartEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
    EdgeDict edges;
    std::vector<const Fragment*> dart;
    for (const Fragment& f : fragments)
        if (is_dart_path(f.path())) dart.push_back(&f);
    if (dart.empty()) return edges;

    const double w_import = edge_weight("dart_import").weight;
    const double w_type = edge_weight("dart_type").weight;
    const double w_fn = edge_weight("dart_fn").weight;
    const double w_inheritance = edge_weight("dart_inheritance").weight;
    const double r = edge_weight("dart_import").reverse_factor;

    const FileIndex index = build_file_index(fragments, root);
    uint64_t polled = 0;
    ChargingPoll poll;
    StringMap<std::vector<FragmentId>> definitions;
    FragmentIdMap<StringSet> own_names;
    for (const Fragment* f : dart) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        StringSet names = defined_names(f->content_view());
        for (const auto& name : names) map_slot(definitions, name).push_back(f->id);
        own_names.insert_or_assign(f->id, std::move(names));
    }

    const StringSet no_names;
    for (const Fragment* f : dart) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        const auto own_it = own_names.find(f->id);
        const StringSet& own = own_it == own_names.end() ? no_names : own_it->second;
        for (const auto& uri : dart_directive_uris(text)) link_reference(f->id, uri, index, edges, w_import, r);

        StringSet types;
        add_group1(types, type_name_pattern(), text, true);
        StringSet calls;
        add_group1(calls, called_name_pattern(), text, true);
        const auto link_all = [&](const StringSet& names, double w) {
            for (const auto& name : names) {
                if (own.contains(name)) continue;
                const auto it = definitions.find(name);
                if (it == definitions.end()) continue;
                for (const FragmentId& target : it->second) {
                    if (!(target == f->id)) add_edge_pair(edges, f->id, target, w, r);
                    if (!poll.after_adds(edges)) return false;
                }
            }
            return true;
        };
        if (!link_all(types, w_type) || !link_all(calls, w_fn) || !link_all(f->identifiers, w_inheritance))
            return edges;
    }
    return edges;
}

std::vector<std::string> DartEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                 std::span<const std::string> candidates,
                                                                 RepoRoot root,
                                                                 const FileTextCache* file_cache) const {
    StringSet uris;
    bool any = false;
    for (const auto& path : changed) {
        if (!is_dart_path(path)) continue;
        any = true;
        if (const auto text = related_file_text(file_cache, path, root))
            extend_name_set_from_sets(uris, dart_directive_uris(*text), {});
    }
    if (!any) return {};
    return match_candidates_by_names(uris, changed, candidates, root);
}

}  // namespace quarvel::edges
