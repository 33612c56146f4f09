/*
 * Supplies the Nim-specific half of a builder shared by script languages, reading imports,
 * definitions and calls from the text with regular expressions. The table returned by nim()
 * carries the callbacks, and both public methods only pass it on. During a build, define records
 * the routine and type names of a fragment, and link adds edges for its imported modules and for
 * the names it calls. Discovery takes its names from the same imported_modules, so the two agree
 * on what counts as an import.
 */
#include "edges/semantic/nim.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


// Blanks are matched as [ \t] rather than \s, so the list must start on the import line itself;
// the capture ends at a line break or a # comment.
const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^[ \t]*import[ \t]+([^\n#]+))");
    return p;
}
const util::Regex& from_import_pattern() {
    static const util::Regex p(R"((?m)^\s*from\s+([\w/]+)\s+import\s+(.+))");
    return p;
}
const util::Regex& include_pattern() {
    static const util::Regex p(R"((?m)^\s*include\s+([\w/]+))");
    return p;
}
const util::Regex& routine_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:proc|func|method|iterator|converter|template|macro)\s+(\w+))");
    return p;
}
// Needs leading white space, as type definitions sit indented under a type section; the optional *
// is the export mark and stays out of the name.
const util::Regex& type_pattern() {
    static const util::Regex p(R"((?m)^\s+(\w+)\*?\s*=\s*(?:object|ref|enum|distinct|concept))");
    return p;
}
// The square bracket lets generic calls such as newTable[string, int]() count, but it also matches
// plain indexing: items[0] gives items.
const util::Regex& call_pattern() {
    static const util::Regex p(R"(\b(\w+)\s*[\(\[])");
    return p;
}

// Words that can stand before a bracket without being worth a link, as in if (x) or echo(x); link
// skips them.
const StaticStrSet& keywords() {
    static const StaticStrSet words = str_set_from_words(
        "if elif else when case of for while block break continue return result proc func method var let const "
        "type import from include export template macro iterator converter object ref ptr nil true false and or "
        "not xor div mod echo assert doAssert len add del new newSeq ");
    return words;
}

bool is_nim_file(std::string_view path) { return util::path_of(path, {LanguageId::nim}); }

// The pieces of an import list: split at the commas outside square brackets; the last piece is always
// kept, even when empty.
std::vector<std::string_view> split_import_list(std::string_view list) {
    // Depth tracks open brackets, so "ui/[button, menu], log" gives "ui/[button, menu]" and "
    // log". The pieces are untrimmed views into list.
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == '[') ++depth;
        if (list[i] == ']') --depth;
        if (list[i] == ',' && depth == 0) {
            out.push_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(list.substr(start));
    return out;
}

StringSet imported_modules(std::string_view text) {
    StringSet out;
    import_pattern().for_each(text, [&](const util::Match& m) {
        for (std::string_view piece : split_import_list(trim_unicode_white_space(m.str(text, 1)))) {
            // Drops an alias: "utils/log as l" becomes "utils/log". Without one, find gives npos
            // and the whole piece is kept.
            const std::string_view item = trim_unicode_white_space(piece.substr(0, piece.find(" as ")));
            const size_t open = item.find('[');
            if (open == std::string_view::npos) {
                out.emplace(item);
                continue;
            }
            // Expands the bracket form by putting the prefix before each name: ui/[button, menu]
            // becomes ui/button and ui/menu.
            const std::string_view prefix = item.substr(0, open);
            std::string_view list = item.substr(open + 1);
            while (list.ends_with(']')) list.remove_suffix(1);
            while (true) {
                const size_t comma = list.find(',');
                out.emplace(std::string(prefix) + std::string(trim_unicode_white_space(list.substr(0, comma))));
                // The last name has no comma after it, so it must be added before this exit.
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
        return true;
    });
    script::add_group(out, from_import_pattern(), text);
    script::add_group(out, include_pattern(), text);
    // Standard-library and package modules are never files of the repository.
    boost::unordered::erase_if(out, [](const std::string& m) {
        // The empty test matters for a trailing comma: "import a," leaves an empty last piece,
        // which is in the set by now.
        return m.empty() || m.starts_with("std/") || m.starts_with("pkg/");
    });
    return out;
}

StringSet defined_names(std::string_view text) {
    StringSet out = script::group_set(routine_pattern(), text);
    script::add_group(out, type_pattern(), text);
    return out;
}

void discovery_names(std::string_view text, StringSet& out) {
    for (const auto& name : imported_modules(text)) out.insert(name);
}

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 nim_import, 1 nim_type, 2 nim_fn.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    for (const auto& module : imported_modules(text))
        (void)link_relative_import(f.id, module, language(LanguageId::nim).module_suffixes, ctx.files,
                                   ctx.weight[0], ctx.r(), ctx.edges);
    for (const auto& name : script::group_set(call_pattern(), text)) {
        if (own.contains(name) || keywords().contains(name)) continue;
        // The first letter picks the kind: Point( is weighted as nim_type, draw( as nim_fn.
        ctx.link_defined(f.id, name, starts_with_uppercase(name) ? ctx.weight[1] : ctx.weight[2]);
    }
}

// The order of kinds must agree with the weight indexes in link. The suffix list is the one link
// passes for imports, so a change to it reaches both building and discovery.
const script::Language& nim() {
    static const script::Language lang{
        .is_file = is_nim_file,
        .kinds = {"nim_import", "nim_type", "nim_fn", ""},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
        .relative_suffixes = language(LanguageId::nim).module_suffixes,
        .match_names = false,
    };
    return lang;
}

}  // namespace

BuiltEdges NimEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(nim(), fragments, root, run);
}

std::vector<DiscoveredPath> NimEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root, const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    return script::discover_files(nim(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
