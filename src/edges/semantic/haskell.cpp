/*
 * Links Haskell fragments by matching regular expressions against their text, with no parsing. The
 * definition step records which fragments declare each type, class, signature and module name in
 * the shared build context. The link step looks up imports, instance heads and plain word
 * references there, so it finds only what definition has already recorded. Both builder methods
 * pass one static language description to the shared script routines, which take the
 * Haskell-specific parts from it.
 */
#include "edges/semantic/haskell.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^\s*import\s+(?:qualified\s+)?([A-Z][\w.]+))");
    return p;
}
const util::Regex& module_pattern() {
    static const util::Regex p(R"((?m)^\s*module\s+([A-Z][\w.]+))");
    return p;
}
const util::Regex& type_declaration_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:data|newtype|type)\s+([A-Z]\w+))");
    return p;
}
// The optional group skips a superclass context, so "class Eq a => Container f" yields Container,
// not Eq.
const util::Regex& class_pattern() {
    static const util::Regex p(R"((?m)^\s*class\s+(?:.*?=>\s*)?([A-Z]\w+))");
    return p;
}
// No leading whitespace is allowed, so indented signatures, such as those under a where, do not
// count as definitions.
const util::Regex& signature_pattern() {
    static const util::Regex p(R"((?m)^([a-z_]\w*)\s*::)");
    return p;
}
// The lazy prefix steps over a context to the first two adjacent capitalized words: "instance Show
// a => Pretty Tree" yields Pretty and Tree.
const util::Regex& instance_pattern() {
    static const util::Regex p(R"((?m)^\s*instance\s+.*?\b([A-Z]\w+)\s+([A-Z]\w+))");
    return p;
}
const util::Regex& type_reference_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w+)\b)");
    return p;
}
const util::Regex& function_reference_pattern() {
    static const util::Regex p(R"(\b([a-z_]\w+)\b)");
    return p;
}

// Applied only to plain word references: a fragment defining its own filter is still recorded, but
// mentioning filter links nothing. Each literal ends in a space because adjacent literals are
// joined, and without it the last and first words would fuse.
const StaticStrSet& keywords() {
    static const StaticStrSet words = str_set_from_words(
        "module where import qualified as hiding data newtype type class instance deriving if then else case of let "
        "in do return where forall foreign default infixl infixr infix otherwise undefined error show read map "
        "filter foldl foldr head tail null length print putStrLn getLine main IO Maybe Just Nothing Either Left "
        "Right True False Bool Int Integer Float Double Char String ");
    return words;
}

bool is_haskell_file(std::string_view path) { return util::path_of(path, {LanguageId::haskell}); }

StringSet definitions(std::string_view text) {
    StringSet out = script::group_set(type_declaration_pattern(), text);
    script::add_group(out, class_pattern(), text);
    script::add_group(out, signature_pattern(), text);
    return out;
}

// Imports and module headers go into one set, so a file importing Data.Tree and the file declaring
// it share that name.
void discovery_names(std::string_view text, StringSet& out) {
    script::add_group(out, import_pattern(), text);
    script::add_group(out, module_pattern(), text);
}

// Both maps are keyed by the exact name: Haskell names are case-sensitive.
void define(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    for (const auto& name : definitions(text)) map_slot(ctx.defs, name).push_back(f.id);
    for (const auto& name : script::group_set(module_pattern(), text)) map_slot(ctx.modules, name).push_back(f.id);
}

// Kinds: 0 haskell_import, 1 haskell_type, 2 haskell_fn, 3 haskell_instance.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    // Names this fragment declares are left out of the word references below.
    const StringSet own = definitions(text);
    for (const auto& name : script::group_set(import_pattern(), text)) {
        // The same name is tried twice: against fragments holding a matching module header, then
        // against the file index.
        ctx.link_listed(ctx.modules, name, f.id, ctx.weight[0]);
        link_reference(f.id, name, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    }
    instance_pattern().for_each(text, [&](const util::Match& m) {
        ctx.link_listed(ctx.defs, m.str(text, 1), f.id, ctx.weight[3]);
        ctx.link_listed(ctx.defs, m.str(text, 2), f.id, ctx.weight[3]);
        return true;
    });
    const std::pair<const util::Regex*, double> references[] = {{&type_reference_pattern(), ctx.weight[1]},
                                                                 {&function_reference_pattern(), ctx.weight[2]}};
    // The first letter's case separates the two passes, so no word is weighed twice. Both patterns
    // need two characters, which keeps variables like x out.
    for (const auto& [pattern, w] : references) {
        for (const auto& name : script::group_set(*pattern, text))
            if (!keywords().contains(name) && !own.contains(name)) ctx.link_listed(ctx.defs, name, f.id, w);
    }
}

const script::Language& haskell() {
    // The order of kinds must match the weight indexes used in link.
    static const script::Language lang{
        .is_file = is_haskell_file,
        .kinds = {"haskell_import", "haskell_type", "haskell_fn", "haskell_instance"},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
    };
    return lang;
}

}  // namespace

BuiltEdges HaskellEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(haskell(), fragments, root, run);
}

std::vector<DiscoveredPath> HaskellEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                       std::span<const std::string> candidates,
                                                                       RepoRoot root,
                                                                       const FileTextCache* file_cache,
                                                                       StopToken& run, RequestServices& services) const {
    return script::discover_files(haskell(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
