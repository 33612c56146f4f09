#include "edges/semantic/swift.hpp"

#include <vector>

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// An import of one declaration names its kind first; the module is the word after it. The kind word
// needs white space after it, so "import classic" imports classic.
const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^[ \t]*import[ \t]+(?:(?:class|struct|enum|protocol|func)[ \t]+)?(\w+))");
    return p;
}
// The indentation is the line's own white space (a run of blank lines is not read again from each of its
// lines) and the white space after a modifier is taken whole, so that a match reads each line once; what it
// captures is what "^\s*(?:modifier)?\s*" captured.
const util::Regex& type_declaration_pattern() {
    static const util::Regex p(
        R"((?m)^[^\S\n]*+(?:(?:public|open|internal|private|fileprivate)\s*+)?(?:final\s+)?(?:class|struct|protocol|enum|actor)\s+([A-Z]\w*))");
    return p;
}
const util::Regex& function_declaration_pattern() {
    static const util::Regex p(
        R"((?m)^[^\S\n]*+(?:(?:public|open|internal|private|fileprivate|static|class)\s*+)?func\s+([a-zA-Z_]\w*))");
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
        } else if (!is_ascii_white_space(c)) {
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

}  // namespace

bool is_swift_path(std::string_view path) { return util::path_of(path, {LanguageId::swift}); }

StringSet swift_imported_modules(std::string_view text) { return capture_group1_set(import_pattern(), text); }

StringSet swift_declared_names(std::string_view text) {
    StringSet out = capture_group1_set(type_declaration_pattern(), text);
    for (auto& name : collect_capture_group1(function_declaration_pattern(), text)) out.insert(std::move(name));
    return out;
}

namespace {

using script::BuildContext;

enum SwiftWeight : size_t { W_IMPORT, W_CONFORMANCE, W_EXTENSION, W_TYPE };

void define(const Fragment& f, BuildContext& ctx) {
    index_defined_names(ctx.defs, swift_declared_names(f.content_view()), f.id);
}

// Imports reach the files named like the module; conformances, extensions and type names (other than the
// fragment's own) reach their declarers.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = swift_declared_names(text);
    for (const auto& module : swift_imported_modules(text))
        link_reference(f.id, module, ctx.files, ctx.edges, ctx.weight[W_IMPORT], ctx.r());
    for (const auto& name : conformance_names(text)) ctx.link_defined(f.id, name, ctx.weight[W_CONFORMANCE]);
    for (const auto& name : capture_group1_set(extension_pattern(), text))
        ctx.link_defined(f.id, name, ctx.weight[W_EXTENSION]);
    type_name_pattern().for_each(text, [&](const util::Match& m) {
        ctx.link_defined_unless_own(f.id, m.str(text, 1), own, ctx.weight[W_TYPE]);
        return !ctx.stopped;
    });
}

const script::Language& swift() {
    static const script::Language lang{
        .is_file = is_swift_path,
        .kinds = {"swift_import", "swift_conformance", "swift_extension", "swift_type"},
        .define = define,
        .link = link,
    };
    return lang;
}

}  // namespace

BuiltEdges SwiftEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(swift(), fragments, root, run);
}

std::vector<DiscoveredPath> SwiftEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    StringSet modules;
    bool any = false;
    for (const auto& path : changed) {
        if (!is_swift_path(path)) continue;
        any = true;
        if (const auto text = related_file_text({run, services}, file_cache, path, root))
            extend_name_set_from_sets(modules, swift_imported_modules(*text), {});
    }
    if (!any) return {};
    return in_path_order(match_candidates_by_names(modules, changed, candidates, root), Evidence::Indirect);
}

}  // namespace quarvel::edges
