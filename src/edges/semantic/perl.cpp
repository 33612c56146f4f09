/*
 * Finds links between Perl files from the modules they load, the packages they inherit from and
 * the subs and methods they call. The callbacks gathered in perl() are run by the shared script
 * driver, for building edges and for discovery. define() records package and sub names in
 * ctx.defs, and link() looks up parents, methods and identifiers there; loaded modules go to the
 * file index instead. Packages are known by their last segment on both sides, so the two functions
 * have to shorten names in the same way.
 */
#include "edges/semantic/perl.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


const util::Regex& package_pattern() {
    static const util::Regex p(R"((?m)^\s*package\s+([\w:]+))");
    return p;
}
const util::Regex& sub_pattern() {
    static const util::Regex p(R"((?m)^\s*sub\s+(\w+))");
    return p;
}
const util::Regex& use_pattern() {
    static const util::Regex p(R"((?m)^\s*use\s+([\w:]+))");
    return p;
}
// The alternatives fill different groups: a quoted path such as "lib/util.pl" lands in group 1, a
// bare module name such as Foo::Bar in group 2.
const util::Regex& require_pattern() {
    static const util::Regex p(R"((?m)^\s*require\s+(?:['"]([^'"]+)['"]|([\w:]+)))");
    return p;
}
// The lazy ".*?" passes over options to the first quoted name, so "use parent -norequire,
// 'Foo::Base'" gives Foo::Base. Group 1 belongs to the use form, group 2 to @ISA.
const util::Regex& inheritance_pattern() {
    static const util::Regex p(R"((?m)(?:use\s+(?:parent|base)\s+.*?['"]([\w:]+)['"]|@ISA\s*=.*?['"]([\w:]+)['"]))");
    return p;
}
const util::Regex& method_call_pattern() {
    static const util::Regex p(R"(\b(\w+)->(\w+))");
    return p;
}

const StaticStrSet& pragmas() {
    static const StaticStrSet words =
        str_set_from_words("strict warnings utf8 lib constant vars feature Exporter Carp Data::Dumper File::Basename");
    return words;
}

bool is_perl_file(std::string_view path) { return util::path_of(path, {LanguageId::perl}); }

StringSet loaded_modules(std::string_view text) {
    StringSet out;
    use_pattern().for_each(text, [&](const util::Match& m) {
        if (!pragmas().contains(m.str(text, 1))) out.emplace(m.str(text, 1));
        return true;
    });
    script::add_group(out, require_pattern(), text, 1);
    script::add_group(out, require_pattern(), text, 2);
    return out;
}

// Discovery hands a module name such as Foo::Bar on as the path Foo/Bar, which finds lib/Foo/Bar.pm
// through the candidate matcher's path rule; a name without "::" goes as collected.
void discovery_names(std::string_view text, StringSet& out) {
    for (const auto& name : loaded_modules(text)) {
        std::string path;
        std::string_view rest = name;
        // For Foo::Bar::Baz the loop appends "Foo/" and "Bar/", dropping the two colons each time,
        // and leaves Baz for the append after it.
        for (size_t at; (at = rest.find("::")) != std::string_view::npos; rest.remove_prefix(at + 2)) {
            path.append(rest.substr(0, at));
            path.push_back('/');
        }
        path.append(rest);
        out.insert(std::move(path));
    }
}

void define(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    StringSet packages;
    // Foo::Bar is indexed as Bar, the form link() uses for parents. A::Util and B::Util therefore
    // share one entry.
    for (const auto& name : script::group_set(package_pattern(), text)) packages.emplace(script::last_segment(name, "::"));
    index_defined_names(ctx.defs, packages, f.id);
    index_defined_names(ctx.defs, script::group_set(sub_pattern(), text), f.id);
}

void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    // Holds the fragment's subs, not its packages, and so guards the method and identifier links
    // but not those to parents.
    const StringSet own = script::group_set(sub_pattern(), text);
    for (const auto& name : loaded_modules(text))
        link_reference(f.id, script::last_segment(name, "::"), ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    // Collected in a set first, so that a parent named by both "use parent" and @ISA is linked
    // once.
    StringSet parents;
    inheritance_pattern().for_each(text, [&](const util::Match& m) {
        for (size_t g = 1; g <= 2; ++g)
            if (m.has(g)) parents.emplace(script::last_segment(m.str(text, g), "::"));
        return true;
    });
    for (const auto& name : parents) ctx.link_defined(f.id, name, ctx.weight[3]);
    // Group 2 is the method: "$obj->save" looks up save. The variable or class before the arrow is
    // ignored, so a sub of that name matches whatever its package.
    for (const auto& name : script::group_set(method_call_pattern(), text, 2))
        ctx.link_defined_unless_own(f.id, name, own, ctx.weight[2]);
    for (const auto& ident : f.identifiers) ctx.link_defined_unless_own(f.id, ident, own, ctx.weight[1]);
}

const script::Language& perl() {
    // The order of kinds fixes the indexes into ctx.weight that link() uses, from 0 for perl_use
    // to 3 for perl_inheritance; change both together.
    static const script::Language lang{
        .is_file = is_perl_file,
        .kinds = {"perl_use", "perl_fn", "perl_method", "perl_inheritance"},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
    };
    return lang;
}

}  // namespace

BuiltEdges PerlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(perl(), fragments, root, run);
}

std::vector<DiscoveredPath> PerlEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root, const FileTextCache* file_cache,
                                                                    StopToken& run, RequestServices& services) const {
    return script::discover_files(perl(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
