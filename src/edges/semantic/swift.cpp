#include "edges/semantic/swift.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// An import of one declaration names its kind first; the module is the word after it. The kind word
// needs white space after it, so "import classic" imports classic.
const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^[ \t]*import[ \t]+(?:(?:class|struct|enum|protocol|func)[ \t]+)?(\w+))");
    return p;
}
const util::Regex& type_declaration_pattern() {
    static const util::Regex p(
        R"((?m)^\s*(?:public|open|internal|private|fileprivate)?\s*(?:final\s+)?(?:class|struct|protocol|enum|actor)\s+([A-Z]\w*))");
    return p;
}
const util::Regex& function_declaration_pattern() {
    static const util::Regex p(
        R"((?m)^\s*(?:public|open|internal|private|fileprivate|static|class)?\s*func\s+([a-zA-Z_]\w*))");
    return p;
}
// The list stops at the first character that cannot continue it: a "{", a generic clause, a "where"
// clause's punctuation. Line ends are cut further in conformance_names.
const util::Regex& conformance_pattern() {
    static const util::Regex p(R"((?:class|struct|enum|actor)\s+\w+\s*:\s*([\w\s,]+))");
    return p;
}
const util::Regex& extension_pattern() {
    static const util::Regex p(R"((?m)^\s*extension\s+([A-Z]\w*))");
    return p;
}
const util::Regex& type_name_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w*)\b)");
    return p;
}

// A conformance list goes on to the next line only after a trailing ",": "class A: B" followed by a line of
// code ends at B.
std::string_view cut_at_line_end(std::string_view list) {
    size_t last_seen = std::string_view::npos;  // the last character that is not white space
    for (size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (c == '\n') {
            if (last_seen == std::string_view::npos || list[last_seen] != ',') return list.substr(0, i);
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
            last_seen = i;
        }
    }
    return list;
}

// The items of each conformance list that begin with an upper-case letter; an item is its first word
// ("B where T" gives B).
StringSet conformance_names(std::string_view text) {
    StringSet out;
    for (const auto& list : collect_capture_group1(conformance_pattern(), text)) {
        std::string_view rest = cut_at_line_end(list);
        while (true) {
            const size_t comma = rest.find(',');
            std::string_view item = trim_unicode_white_space(rest.substr(0, comma));
            item = item.substr(0, item.find_first_of(" \t\r\n\f\v"));
            if (starts_with_uppercase(item)) out.emplace(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// False once the run says stop.
bool link_defined(const DefinedNames& defs, std::string_view name, const FragmentId& src, double w, double r,
                  EdgeDict& edges, ChargingPoll& poll) {
    const auto it = defs.find(unicode_lower(name));
    if (it == defs.end()) return true;
    for (const FragmentId& target : it->second) {
        if (!(target == src)) add_edge_pair(edges, src, target, w, r);
        if (!poll.after_adds(edges)) return false;
    }
    return true;
}

}  // namespace

bool is_swift_path(std::string_view path) { return util::lowercase_dot_extension(path) == ".swift"; }

StringSet swift_imported_modules(std::string_view text) { return capture_group1_set(import_pattern(), text); }

StringSet swift_declared_names(std::string_view text) {
    StringSet out = capture_group1_set(type_declaration_pattern(), text);
    for (auto& name : collect_capture_group1(function_declaration_pattern(), text)) out.insert(std::move(name));
    return out;
}

EdgeDict SwiftEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
    EdgeDict edges;
    std::vector<const Fragment*> swift;
    for (const Fragment& f : fragments)
        if (is_swift_path(f.path())) swift.push_back(&f);
    if (swift.empty()) return edges;

    const double w_import = edge_weight("swift_import").weight;
    const double w_conformance = edge_weight("swift_conformance").weight;
    const double w_extension = edge_weight("swift_extension").weight;
    const double w_type = edge_weight("swift_type").weight;
    const double r = edge_weight("swift_import").reverse_factor;

    const FileIndex index = build_file_index(fragments, root);
    uint64_t polled = 0;
    ChargingPoll poll;
    DefinedNames defs;
    for (const Fragment* f : swift) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        index_defined_names(defs, swift_declared_names(f->content_view()), f->id);
    }

    for (const Fragment* f : swift) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        const StringSet own = swift_declared_names(text);
        for (const auto& module : swift_imported_modules(text)) link_reference(f->id, module, index, edges, w_import, r);
        for (const auto& name : conformance_names(text))
            if (!link_defined(defs, name, f->id, w_conformance, r, edges, poll)) return edges;
        for (const auto& name : capture_group1_set(extension_pattern(), text))
            if (!link_defined(defs, name, f->id, w_extension, r, edges, poll)) return edges;
        bool live = true;
        type_name_pattern().for_each(text, [&](const util::Match& m) {
            const std::string_view name = m.str(text, 1);
            if (!own.contains(name)) live = link_defined(defs, name, f->id, w_type, r, edges, poll);
            return live;
        });
        if (!live) return edges;
    }
    return edges;
}

std::vector<std::string> SwiftEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                  std::span<const std::string> candidates,
                                                                  RepoRoot root,
                                                                  const FileTextCache* file_cache) const {
    StringSet modules;
    bool any = false;
    for (const auto& path : changed) {
        if (!is_swift_path(path)) continue;
        any = true;
        if (const auto text = related_file_text(file_cache, path, root))
            extend_name_set_from_sets(modules, swift_imported_modules(*text), {});
    }
    if (!any) return {};
    return match_candidates_by_names(modules, changed, candidates, root);
}

}  // namespace quarvel::edges
