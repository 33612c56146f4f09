/*
 * Hands the Zig rules to the shared script machinery: building and discovery both pass it the same
 * static record of callbacks and edge kinds. Names come from regular expressions over the raw
 * text, without parsing, so a match inside a comment or string counts too. The define step records
 * a fragment's functions and types in ctx.defs, and the link step turns its imports, capitalised
 * words and calls into references.
 */
#include "edges/semantic/zig.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

const util::Regex& import_pattern() {
    static const util::Regex p(R"(@import\s*\(\s*['"]([^'"]+)['"])");
    return p;
}
const util::Regex& function_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:pub\s+)?fn\s+(\w+))");
    return p;
}
const util::Regex& type_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:pub\s+)?const\s+(\w+)\s*=\s*(?:struct|union|enum|packed struct))");
    return p;
}
// A possible type use is a word of two or more characters that starts with a capital: Reader
// matches, a lone T does not.
const util::Regex& capitalised_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w+)\b)");
    return p;
}
const util::Regex& call_pattern() {
    static const util::Regex p(R"(\b(\w+)\s*\()");
    return p;
}

// These words can stand before a parenthesis just as a function name does, as in "while (", so
// link drops them from the call matches.
const StaticStrSet& keywords() {
    static const StaticStrSet words = str_set_from_words(
        "if else while for switch return break continue fn pub const var struct enum union error try catch "
        "unreachable undefined null true false comptime inline extern export test defer errdefer ");
    return words;
}

bool is_zig_file(std::string_view path) { return util::path_of(path, {LanguageId::zig}); }

void imported_names(std::string_view text, StringSet& out) { script::add_group(out, import_pattern(), text); }

StringSet defined_names(std::string_view text) {
    StringSet out = script::group_set(function_pattern(), text);
    script::add_group(out, type_pattern(), text);
    return out;
}

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 zig_import, 1 zig_type, 2 zig_fn.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    // Goes along with each name lookup below, because the header "fn parse(" also matches the call
    // pattern and would otherwise read as a use of parse.
    const StringSet own = defined_names(text);
    StringSet imports;
    imported_names(text, imports);
    for (const auto& name : imports) link_reference(f.id, name, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    for (const auto& name : script::group_set(capitalised_pattern(), text))
        ctx.link_defined_unless_own(f.id, name, own, ctx.weight[1]);
    for (const auto& name : script::group_set(call_pattern(), text))
        if (!keywords().contains(name)) ctx.link_defined_unless_own(f.id, name, own, ctx.weight[2]);
}

// The order of kinds must agree with the indices link uses on ctx.weight. Discovery gets import
// strings only, not type or function names.
const script::Language& zig() {
    static const script::Language lang{
        .is_file = is_zig_file,
        .kinds = {"zig_import", "zig_type", "zig_fn", ""},
        .define = define,
        .link = link,
        .discovery_names = imported_names,
    };
    return lang;
}

}  // namespace

BuiltEdges ZigEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(zig(), fragments, root, run);
}

std::vector<DiscoveredPath> ZigEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root, const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    return script::discover_files(zig(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
