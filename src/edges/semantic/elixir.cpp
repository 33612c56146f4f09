/*
 * Links Elixir fragments by the modules they name and the functions they call, using regular
 * expressions over the text rather than a parser. define fills two shared indexes in the build
 * context, modules and definitions, and link then looks up what each fragment mentions, so the
 * indexes have to be filled before linking. The function table returned by elixir() hands these
 * steps to the shared script code, which both builder methods call. Module keys are lower-cased on
 * both sides, so the two functions must keep deriving them alike.
 */
#include "edges/semantic/elixir.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


const util::Regex& defmodule_pattern() {
    static const util::Regex p(R"((?m)^\s*defmodule\s+([\w.]+))");
    return p;
}
const util::Regex& alias_pattern() {
    static const util::Regex p(R"((?m)^\s*alias\s+([\w.]+))");
    return p;
}
const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^\s*import\s+([\w.]+))");
    return p;
}
const util::Regex& use_pattern() {
    static const util::Regex p(R"((?m)^\s*use\s+([\w.]+))");
    return p;
}
const util::Regex& require_pattern() {
    static const util::Regex p(R"((?m)^\s*require\s+([\w.]+))");
    return p;
}
const util::Regex& behaviour_pattern() {
    static const util::Regex p(R"((?m)^\s*@behaviour\s+([\w.]+))");
    return p;
}
const util::Regex& definition_pattern() {
    // The name stops at the first non-word character, so `def valid?(x)` yields `valid`.
    static const util::Regex p(R"((?m)^\s*(?:def|defp|defmacro|defmacrop|defguard|defdelegate)\s+([a-z_]\w*))");
    return p;
}
// The dotted parts are taken whole (each ends before a non-word character, where the boundary holds), so a
// chain of any length is read without backtracking state.
const util::Regex& module_reference_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w*(?:\.[A-Z]\w*)*+)\b)");
    return p;
}

bool is_elixir_file(std::string_view path) { return util::path_of(path, {LanguageId::elixir}); }

// Serves both link and file discovery, so a directive added here affects both.
void directive_names(std::string_view text, StringSet& out) {
    for (const auto* p : {&alias_pattern(), &import_pattern(), &use_pattern(), &require_pattern(), &behaviour_pattern()})
        script::add_group(out, *p, text);
}

StringSet defined_names(std::string_view text) { return script::group_set(definition_pattern(), text); }

void define(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    for (const auto& name : script::group_set(defmodule_pattern(), text)) {
        // Each module is listed under its short and its full name: `MyApp.Accounts.User` gives
        // `user` and `myapp.accounts.user`.
        map_slot(ctx.modules, unicode_lower(script::last_segment(name, "."))).push_back(f.id);
        map_slot(ctx.modules, unicode_lower(name)).push_back(f.id);
    }
    index_defined_names(ctx.defs, defined_names(text), f.id);
}

// Kinds: 0 elixir_use, 1 elixir_alias, 2 elixir_behaviour, 3 elixir_fn.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    const StringSet behaviours = script::group_set(behaviour_pattern(), text);
    const StringSet uses = script::group_set(use_pattern(), text);
    StringSet directives;
    directive_names(text, directives);
    for (const auto& name : directives) {
        // One name may stand in several directives but is a single entry in the set, so the order
        // of tests decides: behaviour beats use, and alias, import and require share the remaining
        // weight. With both `use MyApp.Web` and `import MyApp.Web`, the weight is ctx.weight[0].
        const double w = behaviours.contains(name) ? ctx.weight[2] : uses.contains(name) ? ctx.weight[0] : ctx.weight[1];
        ctx.link_listed(ctx.modules, unicode_lower(script::last_segment(name, ".")), f.id, w);
        ctx.link_listed(ctx.modules, unicode_lower(name), f.id, w);
    }
    // The match ends before a lower-case part, so `MyApp.Repo.get(id)` gives `MyApp.Repo` and the
    // key `repo`. Names inside directives match here too and are looked up again with this weight.
    for (const auto& name : script::group_set(module_reference_pattern(), text))
        ctx.link_listed(ctx.modules, unicode_lower(script::last_segment(name, ".")), f.id, ctx.weight[3]);
    for (const auto& ident : f.identifiers) ctx.link_defined_unless_own(f.id, ident, own, ctx.weight[3]);
}

const script::Language& elixir() {
    // The order of kinds must agree with the ctx.weight indexes used in link.
    static const script::Language lang{
        .is_file = is_elixir_file,
        .kinds = {"elixir_use", "elixir_alias", "elixir_behaviour", "elixir_fn"},
        .define = define,
        .link = link,
        .discovery_names = directive_names,
    };
    return lang;
}

}  // namespace

BuiltEdges ElixirEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(elixir(), fragments, root, run);
}

std::vector<DiscoveredPath> ElixirEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                      std::span<const std::string> candidates,
                                                                      RepoRoot root,
                                                                      const FileTextCache* file_cache,
                                                                      StopToken& run, RequestServices& services) const {
    return script::discover_files(elixir(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
