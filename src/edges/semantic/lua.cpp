/*
 * Supplies the Lua-specific half of a builder shared by script languages: regular expressions that
 * find loaded files, defined functions and method-call receivers, plus the callbacks that use
 * them. The table returned by lua() ties these together, and both public methods only pass it on.
 * During a build, define records a fragment's function names in the context's index, and link adds
 * edges for loads, receivers and identifiers.
 */
#include "edges/semantic/lua.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

const util::Regex& require_pattern() {
    static const util::Regex p(R"((?m)require\s*[\(]?\s*['"]([^'"]+)['"])");
    return p;
}
const util::Regex& dofile_pattern() {
    static const util::Regex p(R"((?m)dofile\s*\(\s*['"]([^'"]+)['"])");
    return p;
}
// Captures the whole dotted or colon path, for example M.sub:run; defined_names cuts it down
// afterwards.
const util::Regex& function_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:local\s+)?function\s+([\w.:]+))");
    return p;
}
const util::Regex& local_function_pattern() {
    static const util::Regex p(R"((?m)^\s*local\s+(\w+)\s*=\s*function)");
    return p;
}
// Captures the word just before the last separator: in a.b.c( the attempt at a fails for want of a
// parenthesis after b, so the receiver is b.
const util::Regex& call_pattern() {
    static const util::Regex p(R"(\b(\w+)[:.]\w+\s*\()");
    return p;
}

bool is_lua_file(std::string_view path) { return util::path_of(path, {LanguageId::lua}); }

void loaded_names(std::string_view text, StringSet& out) {
    script::add_group(out, require_pattern(), text);
    script::add_group(out, dofile_pattern(), text);
}

StringSet defined_names(std::string_view text) {
    StringSet out;
    for (const auto& name : script::group_set(function_pattern(), text)) {
        const size_t sep = name.find_last_of(".:");
        // Keeps the part after the last separator, so M.sub:run is stored as run; a plain name is
        // stored whole.
        out.emplace(sep == std::string::npos ? std::string_view(name) : std::string_view(name).substr(sep + 1));
    }
    script::add_group(out, local_function_pattern(), text);
    return out;
}

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 lua_require, 1 lua_fn, 2 lua_method.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    StringSet loaded;
    loaded_names(text, loaded);
    for (const auto& name : loaded) link_reference(f.id, name, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    for (const auto& receiver : script::group_set(call_pattern(), text))
        ctx.link_defined_unless_own(f.id, receiver, own, ctx.weight[2]);
    for (const auto& ident : f.identifiers) ctx.link_defined_unless_own(f.id, ident, own, ctx.weight[1]);
}

// The order of kinds must agree with the weight indexes in link: slot 0 for loads, 1 for
// identifiers, 2 for receivers.
const script::Language& lua() {
    static const script::Language lang{
        .is_file = is_lua_file,
        .kinds = {"lua_require", "lua_fn", "lua_method", ""},
        .define = define,
        .link = link,
        .discovery_names = loaded_names,
    };
    return lang;
}

}  // namespace

BuiltEdges LuaEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(lua(), fragments, root, run);
}

std::vector<DiscoveredPath> LuaEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root, const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    return script::discover_files(lua(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
