/*
 * Links Erlang fragments to the headers they include, the modules they refer to and the functions
 * they mention, by matching patterns in the text. define records the declared modules and
 * functions of a fragment in the build context, and link later looks names up there, while header
 * paths are resolved against the context's files instead. The shared script code drives both
 * through the table that erlang() returns, for building edges as well as for discovering related
 * files.
 */
#include "edges/semantic/erlang.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


const util::Regex& include_pattern() {
    // The raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote.
    static const util::Regex p(R"re((?m)^-include(?:_lib)?\(\s*"([^"]+)")re");
    return p;
}
const util::Regex& behaviour_pattern() {
    // Accepts both spellings, `-behaviour(` and `-behavior(`.
    static const util::Regex p(R"((?m)^-behaviou?r\((\w+)\))");
    return p;
}
const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^-import\((\w+),)");
    return p;
}
const util::Regex& remote_call_pattern() {
    // In `lists:map(F, L)` the first group is `lists`, the part looked up as a module. A call
    // through a variable, such as `Mod:run(`, does not match because the name must start in lower
    // case.
    static const util::Regex p(R"(\b([a-z]\w*):(\w+)\s*\()");
    return p;
}
const util::Regex& module_pattern() {
    static const util::Regex p(R"((?m)^-module\((\w+)\))");
    return p;
}
const util::Regex& function_definition_pattern() {
    // The name must start in the first column, which keeps indented calls out. Later clauses of
    // the same function match again, but the set holds the name once.
    static const util::Regex p(R"((?m)^([a-z]\w*)\s*\()");
    return p;
}

bool is_erlang_file(std::string_view path) { return util::path_of(path, {LanguageId::erlang}); }

// Puts header paths and module names into one set: `-include("rec.hrl")` and `lists:map(` give
// `rec.hrl` and `lists`. Unqualified function calls add nothing here.
void discovery_names(std::string_view text, StringSet& out) {
    for (const auto* p : {&include_pattern(), &behaviour_pattern(), &import_pattern(), &remote_call_pattern()})
        script::add_group(out, *p, text);
}

// The module index lives in ctx.modules, the function index in ctx.defs.
void define(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    index_defined_names(ctx.modules, script::group_set(module_pattern(), text), f.id);
    index_defined_names(ctx.defs, script::group_set(function_definition_pattern(), text), f.id);
}

// Kinds: 0 erlang_include, 1 erlang_behaviour, 2 erlang_call.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = script::group_set(function_definition_pattern(), text);
    for (const auto& path : collect_capture_group1(include_pattern(), text))
        link_reference(f.id, path, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    // Imports share weight 0 with includes, as there is no separate kind for them. A module that
    // is both imported and called remotely is looked up once for each pattern, with different
    // weights.
    const std::pair<const util::Regex*, double> module_uses[] = {{&behaviour_pattern(), ctx.weight[1]},
                                                                  {&import_pattern(), ctx.weight[0]},
                                                                  {&remote_call_pattern(), ctx.weight[2]}};
    for (const auto& [pattern, w] : module_uses) {
        for (const auto& name : script::group_set(*pattern, text))
            ctx.link_listed(ctx.modules, unicode_lower(name), f.id, w);
    }
    for (const auto& ident : f.identifiers) ctx.link_defined_unless_own(f.id, ident, own, ctx.weight[2]);
}

const script::Language& erlang() {
    // link reads weights 0 to 2, so the first three kinds must keep their order.
    static const script::Language lang{
        .is_file = is_erlang_file,
        .kinds = {"erlang_include", "erlang_behaviour", "erlang_call", ""},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
    };
    return lang;
}

}  // namespace

BuiltEdges ErlangEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(erlang(), fragments, root, run);
}

std::vector<DiscoveredPath> ErlangEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                      std::span<const std::string> candidates,
                                                                      RepoRoot root,
                                                                      const FileTextCache* file_cache,
                                                                      StopToken& run, RequestServices& services) const {
    return script::discover_files(erlang(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
