/*
 * Links Ruby fragments by their require lines, mixins and constant names, with the shared script
 * driver doing the walk. A static table bundles the file test, edge kinds and hooks for both edge
 * building and file discovery. Definitions, mixins and constants are cut to their last "::" part
 * before they are indexed or looked up, so the two sides meet on the short name whatever the
 * nesting.
 */
#include "edges/semantic/ruby.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


const util::Regex& require_pattern() {
    // The capture holds only the quoted name, not which of the two keywords came before it, so
    // link treats both forms alike.
    static const util::Regex p(R"((?m)^\s*(?:require|require_relative)\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& definition_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:class|module|def)\s+([A-Za-z_]\w*(?:::[A-Za-z_]\w*)*))");
    return p;
}
const util::Regex& mixin_pattern() {
    // The name must start with a capital, so extend self is not taken for a mixin.
    static const util::Regex p(R"((?m)^\s*(?:include|extend|prepend)\s+([A-Z]\w*(?:::[A-Z]\w*)*))");
    return p;
}
// A "::" part is taken only where a boundary follows it, and the parts whole, so a chain of any length is
// read without backtracking state and the name ends where it ended before.
const util::Regex& constant_pattern() {
    // In A::B::C2 the match is A::B: the digit after C fails the lookahead, so that part is
    // refused whole.
    static const util::Regex p(R"(\b([A-Z][A-Za-z_]*(?:::[A-Z][A-Za-z_]*+(?!\w))*+)\b)");
    return p;
}

// The extension is lowercased first, so the case used in a file name does not matter.
bool is_ruby_file(std::string_view path) { return RUBY_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

StringSet defined_names(std::string_view text) {
    StringSet out;
    // class Admin::User is filed as User.
    for (const auto& name : script::group_set(definition_pattern(), text)) out.emplace(script::last_segment(name, "::"));
    return out;
}

void required_names(std::string_view text, StringSet& out) { script::add_group(out, require_pattern(), text); }

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    StringSet required;
    required_names(text, required);
    for (const auto& name : required) {
        // The name is tried as a path relative to this fragment's file first; the general lookup
        // runs only when that reports no link.
        if (!link_relative_import(f.id, name, language(LanguageId::ruby).module_suffixes, ctx.files, ctx.weight[0],
                                  ctx.r(), ctx.edges))
            link_reference(f.id, name, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    }
    StringSet mixins;
    // Cutting before linking makes include A::Util and include B::Util one lookup of Util.
    for (const auto& name : script::group_set(mixin_pattern(), text)) mixins.emplace(script::last_segment(name, "::"));
    for (const auto& name : mixins) ctx.link_defined(f.id, name, ctx.weight[1]);
    // In class Foo < Bar both names match; Foo is in own and is left out, while Bar is looked up.
    for (const auto& name : script::group_set(constant_pattern(), text))
        ctx.link_defined_unless_own(f.id, script::last_segment(name, "::"), own, ctx.weight[2]);
}

const script::Language& ruby() {
    // The suffixes are the same list link passes for relative imports; keep the two in step.
    static const script::Language lang{
        .is_file = is_ruby_file,
        .kinds = {"ruby_require", "ruby_include", "ruby_const", ""},
        .define = define,
        .link = link,
        .discovery_names = required_names,
        .relative_suffixes = language(LanguageId::ruby).module_suffixes,
    };
    return lang;
}

}  // namespace

BuiltEdges RubyEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(ruby(), fragments, root, run);
}

std::vector<DiscoveredPath> RubyEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root, const FileTextCache* file_cache,
                                                                    StopToken& run, RequestServices& services) const {
    return script::discover_files(ruby(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
