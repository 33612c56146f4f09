/*
 * Links Dart fragments by patterns over their text, through two hooks given to the shared script
 * driver: define records the names a fragment declares, and link resolves its directives to files
 * and its used names to the recorded definers. Both work on one context, where define leaves the
 * definers by name and the fragment's own names for link to read, so definitions must be in place
 * first. Discovery takes its own path: it matches the directive URIs of the changed files against
 * the candidates and marks those that belong to the same library.
 */
#include "edges/semantic/dart.hpp"

#include <vector>

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/vocabularies.hpp"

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
// The quote must follow the keyword, so a part-of directive does not match here and is left to the
// next pattern.
const util::Regex& part_pattern() {
    static const util::Regex p(R"((?m)^\s*part\s+['"]([^'"]+)['"])");
    return p;
}
// Only the form with a quoted URI counts; a directive that gives the library's name without quotes
// yields nothing.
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
// Functions, methods, constructors, and any line that opens with words and a call; not a statement that
// calls or builds something ("return Box(3);", "await load(x);").
// At most 24 words before the name (they may run over lines), so that lines of bare words cost each line start
// a bounded read.
const util::Regex& declaration_pattern() {
    static const util::Regex p(
        R"((?m)^\s*(?!(?:return|throw|await|yield|new|const|else|case|assert)\b)(?:\w+\s+){0,24}(\w+)\s*[<(])");
    return p;
}
// Needs at least two characters, so a type parameter such as T is no mention. A name led by an
// underscore does not match either, as there is no word boundary after the underscore.
const util::Regex& type_name_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w+)\b)");
    return p;
}
// Calls of names that begin with a capital are left to the type pattern; "_Box(" does match here,
// since the underscore leads.
const util::Regex& called_name_pattern() {
    static const util::Regex p(R"(\b([a-z_]\w+)\s*\()");
    return p;
}

// Beside the language's words this holds common core types and print, which would otherwise link
// to a fragment that happens to define the same name.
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

// With drop_keywords set, words that the looser patterns pick up by accident are left out.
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
    // This pattern also fits some statements: "if (ready)" yields "if", which the keyword filter
    // drops, while "void main()" yields "main".
    add_group1(out, declaration_pattern(), text, true);
    return out;
}

}  // namespace

bool is_dart_path(std::string_view path) { return util::path_of(path, {LanguageId::dart}); }

// The four kinds of directive share one set, so a URI both imported and exported appears once, and
// which directive it came from is lost.
StringSet dart_directive_uris(std::string_view text) {
    StringSet out;
    add_group1(out, import_pattern(), text, false);
    add_group1(out, export_pattern(), text, false);
    add_group1(out, part_pattern(), text, false);
    add_group1(out, part_of_pattern(), text, false);
    return out;
}

namespace {

using script::BuildContext;

// Indexes into the context's weights; the order must stay that of kinds in dart().
enum DartWeight : size_t { W_IMPORT, W_TYPE, W_FN, W_INHERITANCE };

// Definitions are kept as written (Dart names are case-sensitive).
void define(const Fragment& f, BuildContext& ctx) {
    StringSet names = defined_names(f.content_view());
    // This loop has to come before the next statement, which moves the names away.
    for (const auto& name : names) map_slot(ctx.defs, name).push_back(f.id);
    ctx.own.insert_or_assign(f.id, std::move(names));
}

// Directives reach the files their URIs name; type names, called names and identifiers (other than the
// fragment's own) reach their definers.
void link(const Fragment& f, BuildContext& ctx) {
    // Lets own refer to an empty set, without a copy, when nothing was stored for the fragment.
    static const StringSet no_names;
    const std::string_view text = f.content_view();
    const auto own_it = ctx.own.find(f.id);
    const StringSet& own = own_it == ctx.own.end() ? no_names : own_it->second;
    for (const auto& uri : dart_directive_uris(text))
        link_reference(f.id, uri, ctx.files, ctx.edges, ctx.weight[W_IMPORT], ctx.r());
    StringSet types;
    add_group1(types, type_name_pattern(), text, true);
    StringSet calls;
    add_group1(calls, called_name_pattern(), text, true);
    // A name may pass through more than one of the three calls below: "Box" in "Box(3)" is a type
    // mention, and if it is also among the identifiers it is linked again with that weight.
    const auto link_all = [&](const auto& names, double w) {
        for (const std::string_view name : names)
            if (!own.contains(name)) ctx.link_listed(ctx.defs, name, f.id, w);
    };
    link_all(types, ctx.weight[W_TYPE]);
    link_all(calls, ctx.weight[W_FN]);
    link_all(f.identifiers, ctx.weight[W_INHERITANCE]);
}

const script::Language& dart() {
    // No discovery_names hook is set, because discover_related_files below gathers the URIs
    // itself.
    static const script::Language lang{
        .is_file = is_dart_path,
        .kinds = {"dart_import", "dart_type", "dart_fn", "dart_inheritance"},
        .define = define,
        .link = link,
    };
    return lang;
}

}  // namespace

BuiltEdges DartEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(dart(), fragments, root, run);
}

std::vector<DiscoveredPath> DartEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root,
                                                                    const FileTextCache* file_cache,
                                                                    StopToken& run, RequestServices& services) const {
    StringSet uris;
    StringSet same_library;  // the parts of a changed library, or the library a changed part belongs to
    bool any = false;
    for (const auto& path : changed) {
        if (!is_dart_path(path)) continue;
        // Set before the text is read: a changed Dart file without readable text still counts, and
        // only a change with no Dart file at all ends early.
        any = true;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        if (!text) continue;
        extend_name_set_from_sets(uris, dart_directive_uris(*text), {});
        for (const auto* pattern : {&part_pattern(), &part_of_pattern()})
            pattern->for_each(*text, [&](const util::Match& m) {
                // The URI is resolved from the changed file's own path; one that gives no target
                // is not recorded.
                if (auto target = relative_reference_target(path, m.str(*text, 1)))
                    same_library.insert(std::move(*target));
                return true;
            });
    }
    if (!any) return {};
    std::vector<std::string> found = match_candidates_by_names(uris, changed, candidates, root);
    // The files of a changed file's own library reach its declarations, private ones too, without an import.
    PathSet importers;
    // Only files the name match has already found can be marked; a library file missing from found
    // is not added. Paths are normalized before they are compared with the recorded targets.
    if (!same_library.empty())
        for (const std::string& f : found)
            if (same_library.contains(util::normalize_relative_path(f))) importers.insert(f);
    return in_path_order(std::move(found), Evidence::Indirect, importers);
}

}  // namespace quarvel::edges
